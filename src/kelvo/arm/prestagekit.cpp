// The pre-stage library: the default route table of a VNet and its subnet associations.
#include "kelvo/arm/prestagekit.hpp"

#include <fmt/format.h>

#include <exception>
#include <optional>

#include "base/log/log.hpp"
#include "kelvo/arm/commonkit.hpp"
#include "kelvo/arm/discoverykit.hpp"
#include "kelvo/arm/lib/arm_utils.hpp"
#include "kelvo/arm/res/CaseBlindHelper.hpp"

namespace kelvo::arm {
namespace {

using base::Dict;
using cloud::azure::NetworkManagementClient;
using cloud::azure::ResourceId;
using cloud::azure::RouteTable;
using cloud::azure::Subnet;
using cloud::azure::VirtualNetwork;

// Builds or removes a VNet's default route table and moves its subnets on or off that table. Both
// public operations read the table through lookUp first and stop when the read fails. Writes
// happen only outside dry run, while the log lines are printed either way. Going forward,
// createRoutingTable has to run before updateSubnetAssociation, because the walk looks the table
// up and never creates it. On revert the subnets come off first, since a table that still serves a
// subnet is kept.
base::log::Logger& logger() { return base::log::getLogger("kelvo.arm.prestagekit"); }

// The group comes from the VNet's own id, so the table is looked for, created and deleted beside
// its VNet.
std::string resourceGroupOf(const VirtualNetwork& vnet) {
    return ResourceId(vnet.id().value_or("")).at(DiscoveryKit::RG_I);
}

// The default table as Azure has it; nullopt when it is not there. A read that fails otherwise
// leaves the VNet alone: the table may be there, and creating it would replace its routes.
struct Read {
    // False means nothing is known about the table, and table is then empty too. Test this first,
    // or a failed read looks like a missing table.
    bool readable = true;
    std::optional<RouteTable> table;
};

Read lookUp(const NetworkManagementClient& client, const std::string& rg, const std::string& name,
            const VirtualNetwork& vnet) {
    try {
        // An exception from the read ends here as an error line and an unreadable result, so it
        // does not travel up to the caller.
        return {true, lib::existingTable(client, rg, name)};
    } catch (const std::exception& e) {
        logger().error(fmt::format("  **Error** cannot read route table {} in {}: {} -- {} left alone", name, rg,
                                   e.what(), vnet.name().value_or("")));
        return {false, std::nullopt};
    }
}

RouteTable defaultTableBody(const VirtualNetwork& vnet, const std::string& name) {
    RouteTable table;
    // Azure lets a subnet use only a route table of its own region, so the table takes the VNet's.
    table.set("location", Dict(vnet.location().value_or("")));
    // The property is a negative: false keeps propagation on, so routes learned by a gateway still
    // reach the subnets.
    table.set("disable_bgp_route_propagation", Dict(false));
    Dict tags = Dict::object();
    tags["name"] = name;
    // This tag marks the table as the migration's own. Without it a failed create would not be
    // written again and revert would leave the table in place.
    tags[lib::kCreatedTag] = lib::kCreatedTagValue;
    table.set("tags", tags);
    return table;
}

// A table whose last write ended Failed is written again as it reads (after a create that
// ended so, that is the create's body), when the migration made it.
void rewriteIfFailed(const NetworkManagementClient& client, const std::string& rg, const std::string& name,
                     const RouteTable& table) {
    if (table.provisioningFailed() && lib::madeByMigration(table)) {
        logger().info(fmt::format("- Create {} again: its last update failed", name));
        if (PreStage::DryRun) return;
        // The table goes back as it was read, not as defaultTableBody, so routes it holds are
        // kept. result() waits for the long-running operation to end.
        client.route_tables().begin_create_or_update(rg, name, table).result();
        return;
    }
    logger().info("- Found " + name);
    if (table.provisioningFailed()) {
        logger().warning(fmt::format("  **Alert** {} reads Failed and carries no {} tag: not made by the migration -- "
                                     "left as it is",
                                     name, lib::kCreatedTag));
    }
}

void createDefaultTable(const NetworkManagementClient& client, const VirtualNetwork& vnet, const std::string& rg,
                        const std::string& name) {
    const Read read = lookUp(client, rg, name, vnet);
    if (!read.readable) return;
    // An existing table is never given the default body; at most it is written again unchanged.
    if (read.table) {
        rewriteIfFailed(client, rg, name, *read.table);
        return;
    }
    logger().info("- Create " + name);
    const RouteTable body = defaultTableBody(vnet, name);
    if (PreStage::DryRun) return;
    client.route_tables().begin_create_or_update(rg, name, body).result();
}

// A subnet's table is the VNet's default one by its whole id, compared as Azure compares ids
// (without regard to case): the same name in another resource group is somebody else's table.
bool isDefaultTableOf(const std::string& tableId, const VirtualNetwork& vnet, const std::string& name) {
    const ResourceId table(tableId);
    const ResourceId own(vnet.id().value_or(""));
    // For a VNet in group rg1, a table Main in RG1 of the same subscription matches the name main,
    // while main in rg2 does not. All three parts have to agree.
    return res::case_insensitive_equal(table.last(), name) &&
           res::case_insensitive_equal(table.at(DiscoveryKit::RG_I), own.at(DiscoveryKit::RG_I)) &&
           res::case_insensitive_equal(table.at(DiscoveryKit::SUB_I), own.at(DiscoveryKit::SUB_I));
}

// One pass over the subnets of one VNet, in either direction. It keeps references to the client,
// the VNet and the table name, so it must not outlive them; updateSubnetAssociation uses it as a
// temporary within one statement.
class AssociationWalk {
public:
    AssociationWalk(const NetworkManagementClient& client, const VirtualNetwork& vnet, const std::string& name)
        : client_(client), vnet_(vnet), name_(name), rg_(resourceGroupOf(vnet)), vnetName_(vnet.name().value_or("")) {}

    void run(bool revert) {
        logger().info(revert ? "- Re-associate subnet without UDR to None"
                             : "- Associate subnet without UDR to default route table " + name_);
        // The list is read before any subnet is written, so each decision rests on the state found
        // at the start.
        auto subnets = client_.subnets().list(rg_, vnetName_).all();
        const Read read = lookUp(client_, rg_, name_, vnet_);
        if (!read.readable) return;
        const auto& table = read.table;
        if (!table) {
            // A dry run goes on without the table, because its create step wrote nothing and the
            // lines for the subnets are still wanted. Revert goes on too: taking a subnet off
            // needs only the table id the subnet carries.
            if (!revert && !PreStage::DryRun) {
                // Nothing could be associated: saying "Associate" for each would mislead.
                logger().error(fmt::format("  **Error** failed to locate route table {} in {}", name_, rg_));
                return;
            }
            logger().warning(fmt::format("  **Alert** failed to locate route table {} in {}", name_, rg_));
        }
        for (auto& subnet : subnets) {
            const std::string name = subnet.name().value_or("");
            // Tested before the subnet's table or state, so Azure's reserved subnets are passed
            // over in both directions, even when they read Failed.
            if (Common::AZURE_SUBNET.contains(name)) {
                logger().info(fmt::format("  Found Azure {} -- skipped", name));
                continue;
            }
            if (revert) {
                takeOff(subnet, name);
            } else {
                putOn(subnet, name, table);
            }
        }
    }

private:
    // A subnet whose last update ended Failed reads as that update asked: where that is what
    // this walk writes, it is written again as it reads; elsewhere it is left, with an alert.
    void putOn(Subnet& subnet, const std::string& name, const std::optional<RouteTable>& table) {
        const auto tableId = subnet.route_table_id();
        if (tableId) {
            // A subnet that has a table and did not fail is left without a line, whichever table
            // it is. This also makes a second forward run harmless to subnets already associated.
            if (!subnet.provisioningFailed()) return;
            if (isDefaultTableOf(*tableId, vnet_, name_)) {
                logger().info(fmt::format("  Associate {} to {} again: its last update failed", name, name_));
                send(subnet, name);
            } else {
                leaveFailed(name, *tableId);
            }
            return;
        }
        logger().info(fmt::format("  Associate {} to {}", name, name_));
        // Only a dry run gets here without a table, as run returns earlier otherwise. The line
        // above is then the whole result.
        if (!table) return;
        subnet.set_route_table(table->id());
        send(subnet, name);
    }

    void takeOff(Subnet& subnet, const std::string& name) {
        const auto tableId = subnet.route_table_id();
        if (!tableId) {
            // No table plus Failed may be an earlier revert that did not complete, so the same
            // state is sent again. This comes before the spoke gateway test and so covers those
            // subnets as well.
            if (subnet.provisioningFailed()) {
                logger().info(fmt::format("  Re-associate {} to None again: its last update failed", name));
                send(subnet, name);
                return;
            }
            logger().warning(
                fmt::format("  **Alert** Subnet {} without route table detected during revert -- skipped", name));
            return;
        }
        // Tested before the table is compared, so a spoke gateway subnet keeps its table even when
        // that is the default one.
        if (DiscoveryKit::isSpokeGwSubnetName(name)) {
            logger().info(fmt::format("  Spoke gw subnet {} -- skipped", name));
            return;
        }
        if (!isDefaultTableOf(*tableId, vnet_, name_)) {
            // A subnet on another table is not touched; only a failed one gets a line.
            if (subnet.provisioningFailed()) leaveFailed(name, *tableId);
            return;
        }
        logger().info(fmt::format("  Re-associate {} from {} to None", name, ResourceId(*tableId).last()));
        subnet.set_route_table(std::nullopt);
        send(subnet, name);
    }

    static void leaveFailed(const std::string& name, const std::string& tableId) {
        logger().warning(fmt::format("  **Alert** subnet {} on {} reads Failed, from an update this command does not "
                                     "make -- left as it is",
                                     name, ResourceId(tableId).last()));
    }

    void send(const Subnet& subnet, const std::string& name) {
        // The one dry-run gate for subnet writes. Callers log first and then call this, so a dry
        // run prints the same lines.
        if (PreStage::DryRun) return;
        // The update replaces the whole subnet, so the object sent is the one that was read, with
        // at most its route table changed. A body holding only the table would lose the other
        // settings.
        client_.subnets().begin_create_or_update(rg_, vnetName_, name, subnet).result();
    }

    const NetworkManagementClient& client_;
    const VirtualNetwork& vnet_;
    const std::string& name_;
    const std::string rg_;
    const std::string vnetName_;
};

}  // namespace

void PreStage::setDryRun() { DryRun = true; }

void PreStage::resetForTest() { DryRun = false; }

void PreStage::createRoutingTable(const Dict& yaml, bool revert, const NetworkManagementClient& network_client,
                                  const VirtualNetwork& vnet, const std::string& defaultRtbName) {
    (void)yaml;  // the VNet's table needs none of the run's options
    const std::string rg = resourceGroupOf(vnet);
    if (revert) {
        const Read read = lookUp(network_client, rg, defaultRtbName, vnet);
        // The table already read is passed on, possibly empty, along with DryRun, so the deletion
        // obeys the dry run as well.
        if (read.readable) lib::deleteMigrationRouteTable(network_client, rg, defaultRtbName, read.table, logger(), DryRun);
    } else {
        createDefaultTable(network_client, vnet, rg, defaultRtbName);
    }
}

void PreStage::updateSubnetAssociation(const Dict& yaml, bool revert, const NetworkManagementClient& network_client,
                                       const VirtualNetwork& vnet, const std::string& defaultRtbName) {
    (void)yaml;
    AssociationWalk(network_client, vnet, defaultRtbName).run(revert);
}

}  // namespace kelvo::arm
