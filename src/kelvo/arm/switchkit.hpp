// The Azure side of switching a VNet's traffic: the VNet's route tables paired with the copies
// the migration made of them, gateway-route propagation on those tables, the VNet's prefixes,
// its subnets moved between the tables, and single-IP SNAT on the spoke gateway.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/ipnet.hpp"
#include "base/value.hpp"
#include "cloud/azure/models.hpp"
#include "cloud/azure/network.hpp"
#include "kelvo/arm/res/CaseBlindHelper.hpp"

namespace kelvo::arm {

// Before-run table name -> after-run table name (case-blind keys).
using RouteTableMap = res::CaseInsensitiveDict<std::string>;

// What discoverRoutingTable finds for one VNet.
struct RoutingTableDiscovery {
    // "<name>:<resource group>" of each retained, main and mapped table, in listing order.
    std::vector<std::string> stagedUdrLst;
    // Revert runs only: pre-migration table name -> the table as listed.
    res::CaseInsensitiveDict<cloud::azure::RouteTable> orgRoutingTableInfo;
};

// Never instantiated. Operations that change Azure or the controller log their step, then
// leave the change out while DryRun is set; the reading ones ignore it, so a dry run
// computes the same mapping and lists as a real one.
class SwitchTraffic {
public:
    SwitchTraffic() = delete;

    // ---- Frame -------------------------------------------------------------------------------
    static inline bool DryRun = false;
    // Gateway types as Azure spells a virtual network gateway's gatewayType.
    static inline const std::string VPN = "Vpn";
    static inline const std::string ER = "ExpressRoute";
    // Azure region -> the short code put into gateway names; at() fails for any other region.
    static inline const base::Dict region = {
        {"eastus", "use"},      {"centralus", "usc"},       {"westus", "usw"},  {"westus2", "usw2"},
        {"northeurope", "eun"}, {"westeurope", "euw"},      {"southeastasia", "asse"},
        {"japaneast", "jae"},   {"chinaeast2", "che2"},     {"chinanorth2", "chn2"}};

    // From now on changing calls are left out; nothing sets it back.
    static void setDryRun();
    // Tests only: back to the state at start-up.
    static void resetForTest();
    // Tests only: where the forward walk's association records go (empty: the Terraform
    // writer, Terraform::createSubnetAssociationTf).
    static void setAssociationWriterForTest(std::function<void(const base::Dict&)> writer);

    // ---- VNet prefixes and subnets -------------------------------------------------------------
    // True when the prefix (strict form; a bare address is one address) lies wholly inside one
    // of the networks. A network of the other address family never contains it.
    // base::ValueError for a prefix that is no network in strict form.
    static bool isExpectedVpcPrefix(const std::string& ip, const std::vector<base::ipnet::Network>& prefixes);
    // The VNet's address prefixes, as Azure wrote them and in its order, that lie inside one
    // of allowVnetCidrs (the run option allow_vnet_cidrs).
    static std::vector<std::string> discoverVpcCidr(const cloud::azure::VirtualNetwork& vnet,
                                                    const std::vector<base::ipnet::Network>& allowVnetCidrs);
    // Logs the VNet's subnets and the route table each one uses, as Azure holds them now.
    static void discoverSubnets(const cloud::azure::NetworkManagementClient& network_client,
                                const cloud::azure::VirtualNetwork& vnet);
    // Appends the table's subnet references ({"id": ...}) to assocs, in order.
    static void discoverSubnetAssociation(const cloud::azure::RouteTable& rtb, std::vector<base::Dict>& assocs);

    // ---- Route tables ------------------------------------------------------------------------
    // One of the VNet's two main tables, "<prefix>-main-1" or "-main-2" (the prefix from
    // Common::getMainTablePrefix, else the VNet's name), in the VNet's resource group (both
    // compared with letter case).
    static bool isMainRtb(const cloud::azure::VirtualNetwork& vnet, const cloud::azure::RouteTable& rtb);
    // One pass over the subscription's route tables. Stages the retained tables (retain_rts
    // of Globals::yaml, letter case ignored), the main tables and the copies tagged for this
    // VNet (vnet = <name>, Org_RT = "org_<pre-migration name>") that are in play: forward,
    // a copy whose pre-migration table is in use in the VNet, mapped pre-migration -> copy;
    // revert, a copy in use in the VNet, mapped copy -> pre-migration, with the pre-migration
    // record. Entries already in the map stay. Changes nothing.
    static RoutingTableDiscovery discoverRoutingTable(const cloud::azure::NetworkManagementClient& network_client,
                                                      bool revert, const cloud::azure::VirtualNetwork& vnet,
                                                      RouteTableMap& rtb_target_rtb_map);

    // ---- Route propagation -------------------------------------------------------------------
    // Sets disable_bgp_route_propagation of the table (in the VNet's resource group) to
    // disableFlag and waits for the update. The record {vnet, resource_group,
    // route_table_name, disable_bgp_route_propagation: !disableFlag} when the flag differed
    // (in a dry run too); nullopt when it did not, or after the error line of a failure.
    static std::optional<base::Dict> setDisableRoutingTablePropagation(
        const cloud::azure::NetworkManagementClient& network_client, const cloud::azure::VirtualNetwork& vnet,
        const std::string& rtbName, bool disableFlag);
    // The staged main tables, then the copy of each map entry (forward: the value; revert:
    // the key as the map iterates it, in lower case). revert is the command's --revert.
    static std::vector<base::Dict> setDisableAllRoutingTablePropagationInVnet(
        bool revert, const cloud::azure::NetworkManagementClient& network_client,
        const cloud::azure::VirtualNetwork& vnet, const std::vector<std::string>& stagedUdrLst,
        const RouteTableMap& rtb_target_rtb_map, bool disableFlag);
    // Propagation back on for each table of the records (resource_group, route_table_name).
    static void restoreRoutingTablePropagationInVnet(const cloud::azure::NetworkManagementClient& network_client,
                                                     const std::vector<base::Dict>& rtbPropList);

    // ---- Subnet re-association ---------------------------------------------------------------
    // Forward: each subnet from its pre-migration table to the copy (or its replicated copy
    // in discovery.json), subnets without a table of their own onto the main tables in turn,
    // each accepted move recorded for Terraform; revert: copies back to the pre-migration
    // tables, main-table subnets to the staged default table or off any table. Ends with the
    // discoverSubnets report. yaml: the VNet's options.
    static void updateSubnetAssociation(const base::Dict& yaml, bool revert,
                                        const cloud::azure::NetworkManagementClient& network_client,
                                        const cloud::azure::VirtualNetwork& vnet,
                                        const RouteTableMap& rtb_target_rtb_map,
                                        const res::CaseInsensitiveDict<cloud::azure::RouteTable>& orgRoutingTableInfo);

    // ---- SNAT on the spoke gateway (through Norvalis; failures become error lines) ---------------
    static void enableSingleIPSnat(const std::string& api_endpoint_url = "", const std::string& CID = "",
                                   const std::string& gw_name = "");
    static void disableSnat(const std::string& api_endpoint_url = "", const std::string& CID = "",
                            const std::string& gw_name = "");

    // ---- Gateway names, gateway detection, locks, peerings, transit VNet, domains -------------
    // (their own share of the library, in switchkit files of their own)

private:
    static inline std::function<void(const base::Dict&)> associationWriter_;
};

}  // namespace kelvo::arm
