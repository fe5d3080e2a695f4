// Clean-up frame (modes, loggers, the shape of one deletion), pre-migration route tables and
// VPC CIDR removal.
#include "kelvo/cleanupkit.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/ipnet.hpp"
#include "kelvo/arm/norvalis.hpp"
#include "kelvo/core/ErrorFlagHandler.hpp"

namespace kelvo {

using base::Dict;

void CleanUp::setDryRun() { DryRun = true; }

void CleanUp::setReportOnly() { ReportOnly = true; }

void CleanUp::resetForTest() {
    DryRun = false;
    ReportOnly = false;
    DEL_VIF = NOT_YET;
}

base::log::Logger& CleanUp::library() { return base::log::getLogger(kLoggerName); }

base::log::Logger& CleanUp::resourceLog() { return base::log::getLogger(kResourceLoggerName); }

void CleanUp::deleteOne(const std::string& itemLine, const std::string& record, const std::string& id,
                        const std::function<void()>& deleteCall, const std::string& goneCode) {
    library().info(itemLine);
    if (DryRun) return;
    if (!ReportOnly) {
        try {
            deleteCall();
        } catch (const cloud::aws::ClientError& e) {
            if (goneCode.empty() || e.code() != goneCode) throw;
            // Its resource-log line is the one of the run or try that deleted it.
            library().info("  " + id + " is already deleted");
            return;
        }
    }
    resourceLog().info(record + id);
}

bool CleanUp::hasKeyword(const Dict& cResources, const std::string& keyword) {
    if (!cResources.is_array()) return false;
    return std::find(cResources.begin(), cResources.end(), Dict(keyword)) != cResources.end();
}

// --- pre-migration route tables ---

namespace {

constexpr std::string_view kOrgPrefix = "org_";

// The pre-migration table an Org_RT value names: "org_<id>", optionally "_<suffix>" after the
// id; nullopt for any other value, "org_" alone included (it names no table).
std::optional<std::string> originOf(const std::string& value) {
    if (!value.starts_with(kOrgPrefix)) return std::nullopt;
    std::string id = value.substr(kOrgPrefix.size());
    id = id.substr(0, id.find('_'));
    if (id.empty()) return std::nullopt;
    return id;
}

// The value of the first tag keyed exactly "Org_RT"; nullopt when there is none.
std::optional<std::string> orgTag(const Dict& tags) {
    if (!tags.is_array()) return std::nullopt;
    for (const Dict& tag : tags)
        if (base::get(tag, "Key") == "Org_RT") return base::textForm(base::get(tag, "Value", ""));
    return std::nullopt;
}

}  // namespace

void CleanUp::lookupOrgRoutingTable(cloud::aws::resources::Vpc& vpc, Dict& rtb_target_rtb_map) {
    for (auto& table : vpc.routeTables()) {
        const auto value = orgTag(table.attribute("Tags"));
        if (!value) continue;
        if (const auto origin = originOf(*value)) {
            rtb_target_rtb_map[*origin] = table.id();
            continue;
        }
        library().warning(
            "  **Alert** cannot find org_<routingTableId> in the Org_RT tag of new route table " + table.id());
    }
}

void CleanUp::deleteRoutingTable(cloud::aws::Client& ec2_client, const std::string& rtbId) {
    try {
        deleteOne("  Delete route table " + rtbId, "  deleted rt: ", rtbId,
                  [&] { ec2_client.call("DeleteRouteTable", {{"RouteTableId", rtbId}}); },
                  "InvalidRouteTableID.NotFound");
    } catch (const std::exception& e) {
        library().error(std::string("  **Error** ") + e.what());
    }
}

// --- VPC CIDR blocks ---

namespace {

// The listed networks, strictly parsed (none for null); ValueError for a text that is no IPv4
// network.
std::vector<base::ipnet::Network> listedNetworks(const Dict& vpc_cidrs) {
    if (vpc_cidrs.is_null()) return {};
    if (!vpc_cidrs.is_array()) throw base::ValueError("cleanup vpc_cidrs must be a list of CIDRs");
    std::vector<base::ipnet::Network> networks;
    for (const Dict& text : vpc_cidrs) {
        auto network = base::ipnet::Network::parse(base::textForm(text));
        if (network.version() != 4)
            throw base::ValueError(fmt::format("{} is not an IPv4 network", network.text()));
        networks.push_back(network);
    }
    return networks;
}

struct CidrBlock {
    std::string cidr;
    std::string associationId;
    bool primary = false;
    bool handled = false;
};

// The associated IPv4 blocks of the VPC, in the order of the answer; one request.
std::vector<CidrBlock> associatedBlocks(cloud::aws::Client& ec2, const std::string& vpcId) {
    const Dict reply = ec2.call(
        "DescribeVpcs", {{"Filters", Dict::array({{{"Name", "vpc-id"}, {"Values", Dict::array({vpcId})}}})}});
    std::vector<CidrBlock> blocks;
    for (const Dict& vpc : base::get(reply, "Vpcs", Dict::array())) {
        const Dict primary = base::get(vpc, "CidrBlock");
        for (const Dict& entry : base::get(vpc, "CidrBlockAssociationSet", Dict::array())) {
            if (base::get(base::get(entry, "CidrBlockState", Dict::object()), "State") != "associated") continue;
            const Dict cidr = base::at(entry, "CidrBlock");
            blocks.push_back({cidr.get<std::string>(), base::at(entry, "AssociationId").get<std::string>(),
                              cidr == primary});
        }
    }
    return blocks;
}

}  // namespace

bool CleanUp::deleteVpcCidr(cloud::aws::Client& ec2_client, const cloud::aws::resources::Vpc& vpc,
                            const Dict& vpc_cidrs, const std::string& api_endpoint_url, const std::string& CID,
                            const std::string& gw_name, bool refreshOwed,
                            const std::function<void()>& beforeRemoval) {
    if (vpc_cidrs.is_null() && !refreshOwed) return false;
    const auto networks = listedNetworks(vpc_cidrs);
    auto blocks = vpc_cidrs.is_null() ? std::vector<CidrBlock>{} : associatedBlocks(ec2_client, vpc.id());
    bool refresh = refreshOwed;
    bool noted = false;
    for (const auto& network : networks) {
        for (auto& block : blocks) {
            if (block.handled || !base::ipnet::Network::parse(block.cidr, false).subnetOf(network)) continue;
            block.handled = true;
            if (block.primary) {
                library().warning(fmt::format("  **Alert** {} is the primary CIDR of {} and cannot be removed",
                                              block.cidr, vpc.id()));
                continue;
            }
            refresh = true;
            try {
                deleteOne("- Delete CIDR " + network.text() + " associated with VPC", "  deleted VPC cidr: ",
                          network.text(), [&] {
                              if (beforeRemoval && !noted) beforeRemoval();
                              noted = true;
                              ec2_client.call("DisassociateVpcCidrBlock", {{"AssociationId", block.associationId}});
                          });
            } catch (const std::exception& e) {
                library().error(std::string("  **Error** ") + e.what());
            }
        }
    }
    if (!refresh) return false;
    library().info("- Refresh spoke " + gw_name + " CIDRs");
    // Report-only changes nothing, so the spoke gateway has nothing to learn either.
    if (DryRun || ReportOnly) return true;
    // The client reports a refusal as its error line only.
    const core::ErrorLines refusals;
    arm::Norvalis::updateSpoke(api_endpoint_url, CID, gw_name);
    return refusals.count() != 0;
}

}  // namespace kelvo
