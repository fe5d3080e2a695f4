// kelvo.arm.switch_traffic: the spoke gateway's steps at the controller: its advertised CIDRs
// (given back on revert), the transit attachment, subnet groups and their import lines, and the
// peer transit gateway's received-CIDR check.
#include "kelvo/arm/_cutover_run_detail.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "base/ipnet.hpp"
#include "kelvo/arm/lib/subnet_grouping.hpp"
#include "kelvo/arm/norvalis.hpp"
#include "kelvo/arm/switchkit.hpp"
#include "kelvo/arm/terraform.hpp"

namespace kelvo::arm::_cutover_run::detail {

using base::Dict;

// Acts only on a revert of a VNet with a transit gateway. The CIDRs go back as one comma-joined
// text, so recorded entries A and B are sent as "A,B". An exception from the controller call
// becomes an error line here, and the caller's steps go on.
void CutoverRun::revertAdvertisedCidrs(const Subscription& sub, const VnetTurn& turn) {
    if (!revert() || !turn.transit_name) return;
    // The CIDRs are set after the VNet file is flipped: a VNet the forward run did not flip
    // (it stopped before) still advertises what it did.
    if (!Terraform::isFileSizeStored(turn.name + ".tf", sub.revertInfo)) {
        logger().info("- " + turn.name + " was not switched, " + turn.gw_name + " keeps its advertized cidrs");
        return;
    }
    // A gateway without an entry yields an empty array: recordAdvertisedCidrs writes none for a
    // gateway that advertised nothing. The joined text is then empty, and that empty text is what
    // the call below sends.
    const Dict recorded = base::get(base::at(sub.revertInfo, "gw_adv_cidr"), turn.gw_name, Dict::array());
    std::vector<std::string> cidrs;
    for (const Dict& cidr : recorded) cidrs.push_back(base::textForm(cidr));
    const std::string vnet_cidrs_str = joined(cidrs);
    logger().info("- Revert " + turn.gw_name + " advertized cidrs to " +
                  (vnet_cidrs_str.empty() ? std::string("NO advertized cidr") : vnet_cidrs_str));
    // Placed after the log line, so a dry run still shows what would be given back. With subnet
    // grouping the forward run sets no CIDRs (setsAdvertisedCidrs is false), so there are none to
    // give back.
    if (flag("dry_run") || base::truthy(base::get(turn.vnetYaml, "configure_subnet_grouping"))) return;
    try {
        Norvalis::edit_gw_adv_cidr(controller_.api_ep_url + "api", controller_.CID, turn.gw_name, vnet_cidrs_str);
    } catch (const std::exception& e) {
        logger().error("  **Error** Failed to configure " + turn.gw_name + " with advertized cidrs -" + e.what());
    }
}

// A forward run attaches whenever a transit gateway is named; a revert does so only with
// configure_staging_attachment. In a forward run isUndone lets a refusal through, so the domain
// step still follows; in a revert a refusal it does not accept as done ends the method before that
// step.
void CutoverRun::attachToTransit(const VnetTurn& turn) {
    const Dict& options = turn.vnetYaml;
    if (!turn.transit_name || (revert() && !base::truthy(base::get(options, "configure_staging_attachment")))) return;
    // In a dry run the && below stops before sendAttach, so nothing is sent, yet
    // attach_spoke_domain is still called.
    logger().info("- Attach " + turn.gw_name + " to " + *turn.transit_name);
    // A revert's re-attach that is refused leaves the spoke out of its domain too.
    if (!flag("dry_run") && !isUndone(Norvalis::refusalOf(sendAttach(turn)), Norvalis::Undo::Attach, *turn.transit_name,
                                      turn.gw_name + " is not attached to " + *turn.transit_name))
        return;
    SwitchTraffic::attach_spoke_domain(true);
}

// Picks one of three forms of the attach request and returns the raw response; judging a refusal
// is left to attachToTransit. With subnet grouping the request carries no route table list.
cloud::http::Response CutoverRun::sendAttach(const VnetTurn& turn) {
    const Dict& options = turn.vnetYaml;
    const std::string url = controller_.api_ep_url + "api";
    if (base::truthy(base::get(options, "configure_subnet_grouping")))
        return Norvalis::attach_spoke_to_transit_gw(url, controller_.CID, turn.gw_name, *turn.transit_name);
    const std::string route_table_list = joined(turn.routeTables.stagedUdrLst);
    const Dict max_fzm_performance = base::get(options, "max_fzm_performance");
    // The comparison is with the text "false"; a missing option or another value takes the last
    // call, without the extra "true" argument.
    if (max_fzm_performance == Dict("false")) {
        logger().info("  with max_fzm_performance False");
        return Norvalis::attach_spoke_to_transit_gw(url, controller_.CID, turn.gw_name, *turn.transit_name,
                                                    route_table_list, "true");
    }
    return Norvalis::attach_spoke_to_transit_gw(url, controller_.CID, turn.gw_name, *turn.transit_name,
                                                route_table_list);
}

// The subnet groups are configured for each VNet with a transit gateway, while the import lines
// are written only without configure_staging_attachment. The domain association names the gateway
// as its attachment, and is left out when the YAML gives no domain.
void CutoverRun::configureGroupsAndImports(VnetTurn& turn) {
    if (!turn.transit_name) return;
    lib::SubnetGrouping::configure(turn.vnet, turn.vnetYaml, turn.gw_name, *turn.transit_name, controller_.api_ep_url,
                                   controller_.CID);
    if (base::truthy(base::get(turn.vnetYaml, "configure_staging_attachment"))) return;
    Terraform::createImportAttachment(
        {{"vnet_name", turn.name}, {"spoke_gw_name", turn.gw_name}, {"transit_gw_name", *turn.transit_name}});
    const Dict domain = base::get(turn.vnetYaml, "domain");
    if (base::truthy(domain))
        Terraform::createDomainAssociation({{"vnet_name", turn.name}, {"attachment_name", turn.gw_name}, {"domain", domain}});
}

// The one condition shared by the check, the recording and the change of the CIDRs, so that the
// VNets whose CIDRs are changed are the same ones that were checked and recorded. Alter it here
// rather than in one of its callers.
bool CutoverRun::setsAdvertisedCidrs(const VnetTurn& turn) const {
    return !revert() && turn.transit_name && !base::truthy(base::get(turn.vnetYaml, "configure_subnet_grouping"));
}

// Null stands for "no list given", unlike an empty object, which means the controller listed no
// spokes. Only SpokesUnlisted is turned into null; other exceptions reach the caller.
Dict CutoverRun::readAdvertisedCidrs() {
    try {
        return Norvalis::get_spoke_gw_adv_cidr(controller_.api_ep_url + "api", controller_.CID);
    } catch (const SpokesUnlisted& e) {
        spokesUnlisted_ = e.what();
        return nullptr;
    }
}

bool CutoverRun::canRecordAdvertisedCidrs(const VnetTurn& turn) const {
    // The order matters: a run that sets no CIDRs returns before the list is looked at. For the
    // others the list must have been fetched already, since the optional is dereferenced
    // unchecked.
    if (!setsAdvertisedCidrs(turn) || !spoke_gw_adv_cidr_->is_null()) return true;
    logger().error("**Error** " + turn.name + " not switched: " + spokesUnlisted_);
    return false;
}

bool CutoverRun::isKnownToController(const VnetTurn& turn) const {
    const Dict& known = *spoke_gw_adv_cidr_;
    // The is_object test comes first because the list may be null; a gateway then counts as
    // unknown.
    return known.is_object() && known.contains(turn.gw_name);
}

void CutoverRun::recordAdvertisedCidrs(Subscription& sub, const VnetTurn& turn) {
    // Into the record before the VNet's first change, and on disk with the save before its
    // file is flipped: a revert gives the CIDRs back only for a flipped file.
    if (!setsAdvertisedCidrs(turn) || !isKnownToController(turn)) return;
    const Dict& org_vnet_cidrs = spoke_gw_adv_cidr_->at(turn.gw_name);
    // An empty list needs no entry, as revertAdvertisedCidrs reads a missing one as empty.
    if (org_vnet_cidrs.empty()) return;
    sub.revertInfo["gw_adv_cidr"][turn.gw_name] = org_vnet_cidrs;
}

// The list is built from the VNet's CIDRs as discovered with the allowed ranges, plus nrvs_cidr.
// An unknown gateway gets an alert instead of the change, and a failed change an error line; the
// transit check follows in both cases.
void CutoverRun::advertiseCidrs(const Subscription& sub, const VnetTurn& turn) {
    if (!setsAdvertisedCidrs(turn)) return;
    std::vector<base::ipnet::Network> allowed;
    for (const Dict& range : base::at(turn.vnetYaml, "allow_vnet_cidrs"))
        allowed.push_back(base::ipnet::Network::parse(base::textForm(range)));
    std::vector<std::string> vnet_cidrs = SwitchTraffic::discoverVpcCidr(turn.vnet, allowed);
    const std::string nrvs_cidr = base::textForm(base::at(base::at(sub.vnetsInYaml, turn.name), "nrvs_cidr"));
    // Duplicates are found by exact text, so the same range written differently would be added a
    // second time.
    if (!nrvs_cidr.empty() && std::find(vnet_cidrs.begin(), vnet_cidrs.end(), nrvs_cidr) == vnet_cidrs.end())
        vnet_cidrs.push_back(nrvs_cidr);
    if (!isKnownToController(turn)) {
        logger().warning("  **Alert** " + turn.gw_name + " not found in controller");
    } else {
        std::string vnet_cidrs_str = joined(vnet_cidrs);
        const Dict spoke_advertisement = base::get(turn.vnetYaml, "spoke_advertisement");
        // A non-empty text replaces the whole computed list in the request rather than adding to
        // it; an empty or non-text value leaves the computed one.
        if (spoke_advertisement.is_string() && !spoke_advertisement.get<std::string>().empty())
            vnet_cidrs_str = spoke_advertisement.get<std::string>();
        logger().info("- Configure " + turn.gw_name + " with advertized cidrs " + vnet_cidrs_str);
        if (!flag("dry_run")) {
            try {
                Norvalis::edit_gw_adv_cidr(controller_.api_ep_url + "api", controller_.CID, turn.gw_name,
                                           vnet_cidrs_str);
            } catch (const std::exception& e) {
                logger().error("  **Error** Failed to configure " + turn.gw_name + " with advertized cidrs -" +
                               e.what());
            }
        }
    }
    checkTransitReceived(turn, vnet_cidrs);
}

// The map leads from the VNet's transit gateway to its peer; without an entry there is nothing to
// check. transit_name is dereferenced unchecked, which holds because advertiseCidrs has already
// returned for a VNet without one.
void CutoverRun::checkTransitReceived(const VnetTurn& turn, const std::vector<std::string>& vnet_cidrs) {
    const Dict peers = base::get(turn.vnetYaml, "transitPeeringMap", Dict::object());
    if (!peers.is_object() || !peers.contains(*turn.transit_name)) return;
    const std::string peerTransitGw = base::textForm(peers.at(*turn.transit_name));
    for (const std::string& cidr : vnet_cidrs) {
        logger().info("- Check " + peerTransitGw + " for spoke adv. cidr " + cidr);
        // Skips only the call, so a dry run still lists each check.
        if (flag("dry_run")) continue;
        // Caught per CIDR, so one that did not arrive gets its error line and the rest are still
        // checked.
        try {
            Norvalis::check_transit_received_cidr(controller_.api_ep_url + "api", controller_.CID, peerTransitGw, cidr);
        } catch (const std::exception& e) {
            logger().error("  **Error** " + peerTransitGw + " did not receive spoke adv. cidr " + cidr + " -" + e.what());
        }
    }
}

}  // namespace kelvo::arm::_cutover_run::detail
