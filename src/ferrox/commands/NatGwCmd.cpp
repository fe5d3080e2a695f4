// Deleting a NAT gateway whose Elastic IP a spoke gateway takes over, and re-creating it.
#include "ferrox/commands/NatGwCmd.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "ferrox/core/AwsClientManager.hpp"
#include "ferrox/core/Globals.hpp"
#include "ferrox/core/NorvalisRollbackException.hpp"
#include "ferrox/lib/jsonfile.hpp"
#include "ferrox/lib/natgw.hpp"
#include "kelvo/res/Globals.hpp"

namespace ferrox::commands {
namespace {

using base::Dict;

// Removes a NAT gateway and can put an equivalent one back on the same Elastic IP allocation.
// delete_() reads what stands in the subnet, captures ids, address and tags in a NatGwMemento,
// writes them to a backup file, runs record, and then deletes and waits. restore() works from
// those attributes alone and looks for a gateway already using the allocation before it creates
// one. Saving has to precede deletion, because the re-creation needs the allocation and tags as
// they were before it.
base::log::Logger& logger() { return base::log::getLogger("ferrox.commands.NatGwCmd"); }

std::string text(const Dict& d, const char* key) { return base::at(d, key).get<std::string>(); }

// The first address entry that carries an Elastic IP.
Dict elasticAddress(const Dict& natgw) {
    // Both fields are required, since a private NAT gateway has address entries without an
    // allocation. The null returned when none qualifies makes delete_() stop.
    for (const Dict& address : base::get(natgw, "NatGatewayAddresses", Dict::array()))
        if (base::get(address, "AllocationId").is_string() && base::get(address, "PublicIp").is_string())
            return address;
    return nullptr;
}

// Looks through the whole address list, as a NAT gateway can carry secondary addresses beside its
// first.
bool usesAllocation(const Dict& natgw, const std::string& allocationId) {
    for (const Dict& address : base::get(natgw, "NatGatewayAddresses", Dict::array()))
        if (base::get(address, "AllocationId") == allocationId) return true;
    return false;
}

}  // namespace

NatGwMemento::NatGwMemento(Dict attributes) : attributes_(std::move(attributes)) {
    // Checks the required keys at construction, before an undo depends on them. "tags" is left out
    // because restore() takes a missing list as empty.
    for (const char* key : {"vpc_id", "subnet_id", "nat_gw_id", "allocation_id", "public_ip"})
        base::at(attributes_, key);
}

// A NAT gateway made by an earlier undo whose answer or wait was lost may still be pending:
// it is the one to wait for, not one to make twice, and it counts only once it is available.
void NatGwMemento::restore() {
    const std::string subnet = text(attributes_, "subnet_id");
    const std::string allocation = text(attributes_, "allocation_id");
    // The memento holds plain data and no client, so aws_client_manager must be set before an undo
    // runs.
    cloud::aws::Client ec2 = core::Globals::aws_client_manager->getEc2Client();
    for (const Dict& natgw : lib::get_natgw_by_subnet(ec2, subnet, text(attributes_, "vpc_id"))) {
        // A gateway on another allocation does not count as the undo done, even in the same
        // subnet.
        if (!usesAllocation(natgw, allocation)) continue;
        const std::string id = text(natgw, "NatGatewayId");
        if (natgw["State"] == "available") {
            logger().info(fmt::format("  {} already stands in {} with {}", id, subnet, text(attributes_, "public_ip")));
            return;
        }
        logger().info(fmt::format("  {} with {} is still {} in {}", id, text(attributes_, "public_ip"),
                                  base::textForm(natgw["State"]), subnet));
        waitUntilAvailable(ec2, id);
        return;
    }
    logger().info(fmt::format("- Re-create the NAT gateway of {} in {} with {}", text(attributes_, "nat_gw_id"),
                              subnet, text(attributes_, "public_ip")));
    if (core::Globals::dry_run) return;
    // The connectivity must be public, as a private NAT gateway cannot take an Elastic IP.
    Dict params = {{"SubnetId", subnet}, {"AllocationId", allocation}, {"ConnectivityType", "public"}};
    const Dict tags = base::get(attributes_, "tags", Dict::array());
    // Sent only when there are tags, so that EC2 gets no empty specification.
    if (!tags.empty()) params["TagSpecifications"] = Dict::array({{{"ResourceType", "natgateway"}, {"Tags", tags}}});
    // EC2 answers while the new gateway is still pending, hence the wait that follows. If that
    // wait fails, a repeated restore() can find this gateway by its allocation and need not create
    // a second.
    const Dict created = ec2.call("CreateNatGateway", params);
    waitUntilAvailable(ec2, text(base::at(created, "NatGateway"), "NatGatewayId"));
}

void NatGwMemento::waitUntilAvailable(cloud::aws::Client& ec2, const std::string& id) {
    // restore() can arrive here in a dry run when it finds a pending gateway, so the check is
    // needed here as well.
    if (core::Globals::dry_run) return;
    try {
        ec2.wait("NatGatewayAvailable", {{"NatGatewayIds", Dict::array({id})}});
    } catch (const cloud::aws::WaiterError& e) {
        throw std::runtime_error(fmt::format("{} is not available: {}", id, e.what()));
    }
    logger().info(fmt::format("  {} available", id));
}

NatGwCmd::NatGwCmd(cloud::aws::Client ec2_client, std::string vpc_id, std::string folder, std::string version)
    : ec2_(std::move(ec2_client)),
      vpc_id_(std::move(vpc_id)),
      folder_(std::move(folder)),
      version_(std::move(version)) {}

// Only subnet_id is read from natgw_info. The gateway is looked up afresh, so an id or address
// gathered earlier cannot direct the deletion at something since replaced.
std::unique_ptr<NatGwMemento> NatGwCmd::delete_(const Dict& natgw_info, const Record& record) {
    const std::string subnet = text(natgw_info, "subnet_id");
    const Dict standing = lib::get_natgw_by_subnet(ec2_, subnet, vpc_id_);
    const Dict address = standing.empty() ? Dict() : elasticAddress(standing[0]);
    // Stops before the file, the record and the deletion, so there is nothing to undo.
    if (address.is_null())
        throw std::runtime_error(fmt::format("no NAT gateway with an Elastic IP stands in {}", subnet));
    const std::string id = text(standing[0], "NatGatewayId");
    // Id, address and tags come from the same entry, standing[0], so the undo describes one
    // gateway.
    auto memento = std::make_unique<NatGwMemento>(Dict{{"vpc_id", vpc_id_},
                                                       {"subnet_id", subnet},
                                                       {"nat_gw_id", id},
                                                       {"allocation_id", address["AllocationId"]},
                                                       {"public_ip", address["PublicIp"]},
                                                       {"tags", base::get(standing[0], "Tags", Dict::array())}});
    const std::string name = "natgw_" + subnet + ".json";
    // The name contains the caller's subnet id, so it is checked before being joined to the
    // folder, in a dry run too.
    kelvo::res::Globals::checkPlainName("NAT-gateway backup", name);
    logger().info(fmt::format("- Delete NAT gateway {} in {}, keeping {}", id, subnet, text(address, "PublicIp")));
    // The backup holds the same attributes as the undo, under "natgw" beside the version, and is
    // written while the gateway still stands.
    if (!core::Globals::dry_run)
        lib::writeJsonFile(folder_ + "/" + name, Dict{{"version", version_}, {"natgw", memento->toDict()}});
    // Last step before the deletion: a throw from record leaves the gateway in place.
    if (record) record(*memento);
    if (core::Globals::dry_run) return memento;
    try {
        ec2_.call("DeleteNatGateway", {{"NatGatewayId", id}});
    } catch (const cloud::aws::ClientError& e) {
        throw core::NorvalisRollbackException(fmt::format("{} was not deleted: {}", id, e.what()));
    }
    // DeleteNatGateway returns before the gateway is gone, and its Elastic IP stays tied up until
    // then. Returning without the wait could let the next step claim an address still in use.
    try {
        ec2_.wait("NatGatewayDeleted", {{"NatGatewayIds", Dict::array({id})}});
    } catch (const cloud::aws::WaiterError& e) {
        // A plain runtime_error, unlike the refusal above: the deletion was accepted, so the
        // gateway can no longer be taken to stand as before.
        throw std::runtime_error(fmt::format("{} is not gone yet: {}", id, e.what()));
    }
    logger().info(fmt::format("  {} deleted", id));
    return memento;
}

}  // namespace ferrox::commands
