// Moving a VNet's subnets between its pre-migration route tables and their copies.
#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "cloud/azure/errors.hpp"
#include "kelvo/arm/commonkit.hpp"
#include "kelvo/arm/discoverykit.hpp"
#include "kelvo/arm/res/YamlSettings.hpp"
#include "kelvo/arm/switchkit.hpp"
#include "kelvo/arm/switchkit_detail.hpp"
#include "kelvo/arm/terraform.hpp"

namespace kelvo::arm {

using base::Dict;
using cloud::azure::RouteTable;
using cloud::azure::Subnet;
using namespace switchkit_detail;

namespace {

// What one subnet's step decided.
struct Move {
    // Skip leaves the subnet as it is and the walk goes on, Commit becomes a Step, and Stop ends
    // the planning but keeps the steps already worked out.
    enum class Kind { Skip, Commit, Stop } kind = Kind::Skip;
    std::optional<RouteTable> target;  // none with Commit: off any route table
    std::optional<Dict> record;        // the association record, once the update is accepted
};

Move skip() { return {}; }
Move stop() { return {Move::Kind::Stop, std::nullopt, std::nullopt}; }
// A target of nullopt is a real move, one that takes the subnet off its route table, so it must
// not be read as "nothing to do".
Move commit(std::optional<RouteTable> target, std::optional<Dict> record = std::nullopt) {
    return {Move::Kind::Commit, std::move(target), std::move(record)};
}

// The walk's moves, worked out from reads alone before any is made.
struct Step {
    // The subnet as listed from Azure, held by value because apply sets the new table on it and
    // sends the entire object back.
    Subnet subnet;
    Move move;
};
struct Plan {
    std::vector<Step> steps;
    bool complete = true;  // false: an unreadable main table ended the walk after these steps
};

// Accepts an object keyed by name or an array of strings. Anything else, null included, lists
// nothing, and letter case counts.
bool listsName(const Dict& collection, const std::string& name) {
    if (collection.is_object()) return collection.contains(name);
    if (!collection.is_array()) return false;
    return std::any_of(collection.begin(), collection.end(),
                       [&](const Dict& entry) { return entry.is_string() && entry.get<std::string>() == name; });
}

std::string dotsAsUnderscores(std::string text) {
    std::replace(text.begin(), text.end(), '.', '_');
    return text;
}

// Plans moves from reads, then applies them. One object serves one walk, since the default table
// and the main-table counter stay set after plan. The constructor arguments, apart from quiet, are
// held by reference and must outlive it.
class SubnetWalk {
public:
    // quiet: plan without a line, for the checks before a run's first change.
    SubnetWalk(const Dict& yaml, const cloud::azure::NetworkManagementClient& client,
               const cloud::azure::VirtualNetwork& vnet, const RouteTableMap& map,
               const res::CaseInsensitiveDict<RouteTable>& orgInfo,
               const std::function<void(const Dict&)>& writer, bool quiet = false)
        : yaml_(yaml),
          client_(client),
          vnet_(vnet),
          map_(map),
          orgInfo_(orgInfo),
          writer_(writer),
          quiet_(quiet),
          vnetName_(vnet.name().value_or("")),
          rgName_(resourceGroupOf(vnet.id().value_or(""))) {}

    // Reads only: the moves of every subnet in Azure's order, each target table read.
    Plan plan(bool revert) {
        Plan planned;
        // Listed outside any try block, so a failure here leaves plan as an exception before a
        // single move is made.
        auto subnets = client_.subnets().list(rgName_, vnetName_).all();
        if (!readDefaultTable()) {
            planned.complete = false;
            return planned;
        }
        // The value is dropped here, and recordFor reads the key again for the alias. If the
        // lookup throws, it does so before the first subnet is looked at.
        base::at(yaml_, "subscriptionInfo");
        // Must be set before the loop: toMainTable builds table names from it, and backward
        // recognises main tables by it.
        prefix_ = mainTablePrefix(vnetName_);
        for (auto& subnet : subnets) {
            const std::string name = subnet.name().value_or("");
            // Tested ahead of forward and backward, so such a subnet does not use up a turn in the
            // alternation between the two main tables.
            if (Common::AZURE_SUBNET.contains(name)) {
                note(base::log::INFO, fmt::format("  found Azure {} -- skipped ", name));
                continue;
            }
            Move move = revert ? backward(subnet) : forward(subnet);
            if (move.kind == Move::Kind::Stop) {
                planned.complete = false;
                break;
            }
            // The subnet is moved from only here, after forward or backward has finished reading
            // it. A Skip adds no step.
            if (move.kind == Move::Kind::Commit) planned.steps.push_back({std::move(subnet), std::move(move)});
        }
        return planned;
    }

    // False when the walk ended early (an unreadable main or default table): no closing report
    // then. A failing read stops the walk before any subnet is moved.
    bool run(bool revert) {
        // The complete plan comes first, so an exception from a read reaches the caller with no
        // subnet changed. After a Stop, the steps planned before it are still applied.
        Plan planned = plan(revert);
        for (Step& step : planned.steps) apply(step.subnet, step.move);
        return planned.complete;
    }

private:
    void note(int level, const std::string& text) const {
        // Quiet drops error lines too, so an early end of a quiet plan shows only in
        // Plan::complete.
        if (!quiet_) logger().log(level, text);
    }

    // A VNet without its staged default table is walked without it; any other failure to
    // read it stops the walk (false), as subnets would otherwise move on a guess.
    bool readDefaultTable() {
        const Dict& suffix = base::at(yaml_, "default_route_table");
        // With a null setting the name stays empty, which turns off the default-table checks in
        // forward and backward.
        if (suffix.is_null()) return true;
        // The name is set before the read and stays set when the table is missing. For VNet "net1"
        // and suffix "default" it is "net1-default", and forward still sends subnets on a table of
        // that name to the main tables.
        defaultRtbName_ = vnetName_ + "-" + base::textForm(suffix);
        const auto notFound = [&](const cloud::azure::ResourceNotFoundError& e) {
            note(base::log::INFO, fmt::format("  **Alert** {} not found", *defaultRtbName_));
            note(base::log::DEBUG, fmt::format("  **Alert** {}", e.what()));
        };
        try {
            defaultRtbObj_ = cloud::azure::readIfPresent(
                [&] { return client_.route_tables().get(rgName_, *defaultRtbName_); }, notFound);
        } catch (const std::exception& e) {
            note(base::log::ERROR, fmt::format("  **Error** {} could not be read - {}", *defaultRtbName_, e.what()));
            return false;
        }
        return true;
    }

    // ---- Forward
    Move forward(const Subnet& subnet) {
        const auto tableId = subnet.route_table_id();
        // Only the last segment of the id is compared, with letter case. Since this comes before
        // the gateway check, that check applies just to subnets on some other table.
        if (!tableId || (defaultRtbName_ && lastSegment(*tableId) == *defaultRtbName_)) return toMainTable(subnet);
        const std::string name = subnet.name().value_or("");
        if (DiscoveryKit::isSpokeGwSubnetName(name)) {
            note(base::log::INFO, fmt::format("  spoke gw subnet {} -- skipped", name));
            return skip();
        }
        const RouteTablePlace current = RouteTablePlace::of(*tableId);
        // Going forward, the map leads from the pre-migration table to its copy. A subnet whose
        // table has no copy keeps its table.
        const RouteTablePair* pair = map_.find(current);
        if (!pair) {
            note(base::log::WARNING,
                 fmt::format("  **Alert** {} associated to {} not copied -- skipped", name, current.name));
            return skip();
        }
        RouteTablePlace copy = pair->to;
        if (replicationOn()) {
            const auto replica = replicatedTable(name, current.name);
            // An absent value and an empty one differ: nullopt skips the subnet, while "" keeps
            // the copy named by the pairing.
            if (!replica) return skip();
            // A replicated copy lies beside the copy it replicates.
            if (!replica->empty()) copy.name = *replica;
        }
        // Not caught here, unlike the read in toMainTable: a failure leaves plan as an exception,
        // and run has applied nothing yet.
        RouteTable target = client_.route_tables().get(copy.resourceGroup, copy.name);
        note(base::log::INFO, fmt::format("  switch {} from {} to {}", name, current.name, copy.name));
        // The module may be another VNet's. With a copy "rt-a" tagged "hub", the walk of "spoke"
        // gives module.hub.azurerm_route_table_norvalis_managed["rt-a"].id.
        const std::string ref = fmt::format("module.{}.azurerm_route_table_norvalis_managed[\"{}\"].id",
                                            declaringModule(target), copy.name);
        return commit(target, recordFor(subnet, target, ref));
    }

    Move toMainTable(const Subnet& subnet) {
        const std::string name = subnet.name().value_or("");
        // Only an explicit boolean false leaves these subnets alone. Null or a value of another
        // type lets them move.
        if (const Dict& migrate = base::at(yaml_, "migrate_non_associated_subnet");
            migrate.is_boolean() && !migrate.get<bool>()) {
            note(base::log::INFO, fmt::format("  subnet {} without route table association -- skipped", name));
            return skip();
        }
        // Alternates in listing order: the first subnet gets index 0 and "-main-1", the second
        // index 1 and "-main-2", the third "-main-1" again. Skipped subnets do not advance the
        // counter.
        const int index = num_ % 2;
        ++num_;
        const std::string newRtbName = fmt::format("{}-main-{}", prefix_, index + 1);
        RouteTable target;
        try {
            target = client_.route_tables().get(rgName_, newRtbName);
        } catch (const std::exception& e) {
            note(base::log::ERROR, fmt::format("  **Error** {}", e.what()));
            // Stop rather than skip: the subnets after this one are not planned at all.
            return stop();
        }
        note(base::log::INFO, fmt::format("  associate {} to {}", name, newRtbName));
        // The Terraform index counts from 0 while the table name counts from 1, so "-main-2" is
        // referred to as [1].
        const std::string ref =
            fmt::format("module.{}.azurerm_route_table_norvalis_managed_main[{}].id", vnetName_, index);
        return commit(target, recordFor(subnet, target, ref));
    }

    // The module that declares the copy: this VNet's, unless the copy's vnet tag names another
    // VNet (a table the subnets of two VNets share is copied once, by the first of them).
    std::string declaringModule(const RouteTable& copy) const {
        const auto tags = copy.get("tags");
        const Dict tag = tags && tags->is_object() ? base::get(*tags, "vnet") : Dict();
        // A tag that differs from the VNet's name only in letter case yields the VNet's own
        // spelling. Another VNet's name is returned as the tag spells it.
        if (!tag.is_string() || tag.get<std::string>().empty() ||
            res::case_insensitive_equal(tag.get<std::string>(), vnetName_))
            return vnetName_;
        return tag.get<std::string>();
    }

    bool replicationOn() const {
        const Dict value = res::YamlSettings().getGlobalContext("configure_shared_route_table_replication");
        // Only a number above zero turns replication on; null, a boolean or a string means off.
        return value.is_number() && value.get<double>() > 0;
    }

    // The replicated copy that discovery.json assigns to the subnet ("" when it assigns
    // none); nullopt after the error line when the record does not know the VNet.
    std::optional<std::string> replicatedTable(const std::string& name, const std::string& rtbName) const {
        const Dict info = Terraform::readDiscoveryInfo();
        const Dict& groups = base::at(info, "rtbSubnetGwGroupInfos");
        const std::string vnetId = vnet_.id().value_or("");
        if (!groups.is_object() || !groups.contains(vnetId)) {
            note(base::log::ERROR,
                 fmt::format("  fail to reassociate {} - no {} info found in discovery.json", name, vnetId));
            return std::nullopt;
        }
        // rtbName is the pre-migration table's name, not the copy's. The "subnetId" field is
        // compared with the subnet's name, and the first match wins.
        for (const auto& entry : base::at(base::at(groups, vnetId), rtbName)) {
            if (base::get(entry, "subnetId") == Dict(name)) return base::textForm(base::at(entry, "rtbName"));
        }
        return std::string();
    }

    std::optional<Dict> recordFor(const Subnet& subnet, const RouteTable& target, const std::string& ref) const {
        const std::string name = subnet.name().value_or("");
        // A subnet listed here is still moved; it just gets no association record.
        if (listsName(base::at(yaml_, "subnet_in_subnet_grouping"), name)) return std::nullopt;
        // For VNet "hub.a", subnet "web.1" and table "rt.x", subnet_ref is
        // "azurerm_subnet.hub_a_web_1.id" and rname is "hub_a_web_1_rt.x" with its last dot
        // replaced too, "hub_a_web_1_rt_x". The ids and route_table_ref keep their dots.
        return Dict{{"import_resources", base::at(yaml_, "import_resources")},
                    {"vnet_name", vnetName_},
                    {"subnet_id", subnet.id().value_or("")},
                    {"subnet_ref", "azurerm_subnet." + dotsAsUnderscores(vnetName_ + "_" + name) + ".id"},
                    {"route_table_id", target.id().value_or("")},
                    {"route_table_ref", ref},
                    {"rname", dotsAsUnderscores(vnetName_ + "_" + name + "_" + target.name().value_or(""))},
                    {"provider", base::at(base::at(yaml_, "subscriptionInfo"), "alias")}};
    }

    // ---- Revert
    Move backward(const Subnet& subnet) {
        const std::string name = subnet.name().value_or("");
        const auto tableId = subnet.route_table_id();
        if (!tableId) {
            // One whose move off a main table ended Failed is moved again.
            if (subnet.provisioningFailed()) {
                note(base::log::INFO, fmt::format("  re-associate {} to None again: its last update failed", name));
                return commit(std::nullopt);
            }
            note(base::log::WARNING,
                 fmt::format("  **Alert** Subnet {} without route table detected during revert traffic -- skipped",
                             name));
            return skip();
        }
        if (DiscoveryKit::isSpokeGwSubnetName(name)) {
            note(base::log::INFO, fmt::format("  spoke gw subnet {} -- skipped", name));
            return skip();
        }
        const RouteTablePlace current = RouteTablePlace::of(*tableId);
        const std::string& rtbName = current.name;
        // Tested before the map, as a main table without a pairing would otherwise be reported as
        // not copied. Letter case is ignored, and whatever follows "-main-" is accepted.
        if (res::case_insensitive_startswith(rtbName, prefix_ + "-main-")) return offMainTable(name, rtbName);
        // On revert the map runs the other way, from the copy in use to the pre-migration table.
        const RouteTablePair* pair = map_.find(current);
        // Where the revert puts it: back before, in a revert run again after a stop. A move
        // there whose operation ended Failed is made again.
        if (!pair && orgInfo_.contains(current.key())) return backAlready(subnet, rtbName, orgInfo_[current.key()]);
        // offMainTable puts subnets on the default table, so a repeated revert finds them there
        // and must not report them as uncopied.
        if (!pair && defaultRtbObj_ && rtbName == *defaultRtbName_) return backAlready(subnet, rtbName, *defaultRtbObj_);
        if (!pair) {
            note(base::log::WARNING,
                 fmt::format("  **Alert** {} is using a route table {} that has not been copied -- skipped", name,
                             rtbName));
            return skip();
        }
        RouteTable target;
        try {
            // Only the presence of the record matters here; the table itself is read again below
            // for its current state.
            if (!orgInfo_.contains(pair->to.key())) {
                note(base::log::WARNING, fmt::format("  **Alert** {} region info not found -- skipped", rtbName));
                return skip();
            }
            target = client_.route_tables().get(pair->to.resourceGroup, pair->to.name);
        } catch (const std::exception& e) {
            note(base::log::ERROR, fmt::format("  **Error** {}", e.what()));
            // Skip, not stop: one unreadable table holds back only the subnets bound for it.
            return skip();
        }
        note(base::log::INFO, fmt::format("  switch {} from {} to {}", name, rtbName, pair->to.name));
        // No revert move carries a record, so apply does not call the writer on a revert.
        return commit(target);
    }

    Move backAlready(const Subnet& subnet, const std::string& rtbName, const RouteTable& table) const {
        const std::string name = subnet.name().value_or("");
        if (subnet.provisioningFailed()) {
            note(base::log::INFO, fmt::format("  switch {} to {} again: its last update failed", name, rtbName));
            return commit(table);
        }
        note(base::log::INFO, fmt::format("  {} on {} already as recorded -- skipped", name, rtbName));
        return skip();
    }

    Move offMainTable(const std::string& name, const std::string& rtbName) {
        // Empty when no default table is configured or it was not found; the subnet then ends up
        // without a table.
        if (defaultRtbObj_) {
            note(base::log::INFO, fmt::format("  re-associate {} from {} to {}", name, rtbName, *defaultRtbName_));
            return commit(defaultRtbObj_);
        }
        note(base::log::INFO, fmt::format("  re-associate {} from {} to None", name, rtbName));
        return commit(std::nullopt);
    }

    // ---- Commit: the record follows the accepted update, so Terraform never claims an
    // association Azure refused.
    void apply(Subnet& subnet, const Move& move) {
        // Only the table reference changes on the listed subnet, so its other properties go back
        // as they were read.
        subnet.set_route_table(move.target ? move.target->id() : std::nullopt);
        if (!SwitchTraffic::DryRun) {
            // Waits for the operation. A failure throws, so this move's record is not written and
            // later steps do not run, while earlier moves stay made.
            client_.subnets().begin_create_or_update(rgName_, vnetName_, subnet.name().value_or(""), subnet).result();
        }
        // Outside the dry-run test, so a dry run writes the records too.
        if (move.record) writer_(*move.record);
    }

    const Dict& yaml_;
    const cloud::azure::NetworkManagementClient& client_;
    const cloud::azure::VirtualNetwork& vnet_;
    const RouteTableMap& map_;
    const res::CaseInsensitiveDict<RouteTable>& orgInfo_;
    const std::function<void(const Dict&)>& writer_;
    const bool quiet_;
    const std::string vnetName_;
    const std::string rgName_;
    std::string prefix_;
    std::optional<std::string> defaultRtbName_;
    std::optional<RouteTable> defaultRtbObj_;
    // Counts subnets sent to the main tables and is not reset by plan, so a second plan on the
    // same object would go on from where the first ended.
    int num_ = 0;
};

}  // namespace

void SwitchTraffic::updateSubnetAssociation(const Dict& yaml, bool revert,
                                            const cloud::azure::NetworkManagementClient& network_client,
                                            const cloud::azure::VirtualNetwork& vnet,
                                            const RouteTableMap& rtb_target_rtb_map,
                                            const res::CaseInsensitiveDict<RouteTable>& orgRoutingTableInfo) {
    logger().info("- Switch subnet to route-table association");
    // A named local, because SubnetWalk keeps only a reference to the function.
    const std::function<void(const Dict&)> writer =
        associationWriter_ ? associationWriter_ : std::function<void(const Dict&)>(Terraform::createSubnetAssociationTf);
    SubnetWalk walk(yaml, network_client, vnet, rtb_target_rtb_map, orgRoutingTableInfo, writer);
    // Subnets are discovered again only after a complete walk.
    if (walk.run(revert)) discoverSubnets(network_client, vnet);
}

std::vector<Dict> SwitchTraffic::plannedSubnetAssociations(const Dict& yaml,
                                                           const cloud::azure::NetworkManagementClient& network_client,
                                                           const cloud::azure::VirtualNetwork& vnet,
                                                           const RouteTableMap& rtb_target_rtb_map) {
    const res::CaseInsensitiveDict<RouteTable> noPreMigrationTables;
    const std::function<void(const Dict&)> noWriter;
    SubnetWalk walk(yaml, network_client, vnet, rtb_target_rtb_map, noPreMigrationTables, noWriter, true);
    std::vector<Dict> records;
    // Binding the loop to a member of the returned Plan keeps that temporary alive until the loop
    // ends.
    for (const Step& step : walk.plan(false).steps)
        if (step.move.record) records.push_back(*step.move.record);
    return records;
}

}  // namespace kelvo::arm
