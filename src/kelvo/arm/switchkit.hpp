// The Azure side of switching a VNet's traffic: the VNet's route tables paired with the copies
// the migration made of them, gateway-route propagation on those tables, the VNet's prefixes,
// its subnets moved between the tables, and single-IP SNAT on the spoke gateway.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/ipnet.hpp"
#include "base/value.hpp"
#include "cloud/azure/models.hpp"
#include "cloud/azure/network.hpp"
#include "cloud/azure/resourcegraph.hpp"
#include "kelvo/arm/res/CaseBlindHelper.hpp"
#include "kelvo/arm/res/YamlSettings.hpp"

namespace kelvo::arm {

// A route table of the subscription by its resource group and name: two tables of one name
// in two groups are two tables.
struct RouteTablePlace {
    std::string resourceGroup;
    std::string name;

    // The place a route table's resource id names; base::ValueError for an id without a
    // resource group.
    static RouteTablePlace of(const std::string& id);
    // "<group>/<name>", a key to compare without letter case.
    std::string key() const { return resourceGroup + "/" + name; }
    bool operator==(const RouteTablePlace&) const = default;
};

// One pairing of a VNet's switch: the table a subnet uses before the run and the one it is to
// use after it (forward: pre-migration table -> copy; revert: copy -> pre-migration table).
struct RouteTablePair {
    RouteTablePlace from;
    RouteTablePlace to;
    bool operator==(const RouteTablePair&) const = default;
};

// The pairings of a VNet, by the place of their before-run table (letter case ignored), in the
// order first set.
class RouteTableMap {
public:
    // Replaces a pairing of the same before-run table in place.
    void set(RouteTablePair pair) {
        const std::string key = pair.from.key();
        pairs_.set(key, std::move(pair));
    }
    bool contains(const RouteTablePlace& from) const { return pairs_.contains(from.key()); }
    // nullptr when the table is paired with none.
    const RouteTablePair* find(const RouteTablePlace& from) const;
    std::vector<RouteTablePair> pairs() const;

private:
    res::CaseInsensitiveDict<RouteTablePair> pairs_;
};

// What discoverRoutingTable finds for one VNet.
struct RoutingTableDiscovery {
    // "<name>:<resource group>" of each retained, main and mapped table, in listing order.
    std::vector<std::string> stagedUdrLst;
    // Revert runs only: the place key of each pre-migration table -> the table as listed.
    res::CaseInsensitiveDict<cloud::azure::RouteTable> orgRoutingTableInfo;
};

// The route tables of one subscription, listed at the first need and kept for the run. The
// switch changes which subnets use a table and its propagation, never which tables there are,
// their names, ids or tags; and of a table's subnets a VNet's mapping reads only the VNet's own,
// which change at that VNet's turn alone, after its mapping.
class RouteTableListing {
public:
    // A listed table and what a mapping reads of it, taken once for the run.
    struct Entry {
        cloud::azure::RouteTable table;
        std::string name;
        std::string resourceGroup;
        // A copy (a text vnet tag, the key in lower case, and an Org_RT value, the key in any
        // case): the vnet tag in lower case, and the first Org_RT value's pre-migration name
        // after "org_" (nullopt when the value lacks that prefix).
        std::optional<std::string> copyFor;
        std::optional<std::string> orgName;
    };

    explicit RouteTableListing(cloud::azure::NetworkManagementClient client) : client_(std::move(client)) {}

    // In the order listed; a failing listing reaches the caller and is tried again next time.
    const std::vector<Entry>& tables();
    // The table listed at that place (letter case ignored); nullptr when there is none.
    const Entry* find(const RouteTablePlace& place);

private:
    cloud::azure::NetworkManagementClient client_;
    std::optional<std::vector<Entry>> tables_;
    res::CaseInsensitiveDict<std::size_t> byPlace_;  // index into tables_
};

// A peering as the revert record keeps it: the SDK's attribute names in the record, an
// absent flag as null.
struct PeeringSnapshot {
    std::string id;
    std::string name;
    std::optional<bool> allow_virtual_network_access;
    std::optional<bool> allow_forwarded_traffic;
    std::optional<bool> allow_gateway_transit;
    std::optional<bool> use_remote_gateways;
    std::string remoteVnetId;

    // base::ValueError when the peering has no id, name or remote VNet.
    static PeeringSnapshot fromArm(const cloud::azure::VirtualNetworkPeering& peering);
    // The seven keys, in the record's order.
    base::Dict toRevertJson() const;
    // base::KeyError for a missing key, base::TypeError for a value of the wrong type.
    static PeeringSnapshot fromRevertJson(const base::Dict& record);
    // The peering to create: Azure's member names under "properties", absent flags left out.
    cloud::azure::VirtualNetworkPeering toArmBody() const;
};

// The far end of a peering, as getRemotePeering finds it.
struct RemotePeering {
    std::string resourceGroup;  // as spelled in the remote VNet's id
    std::string vnetName;       // likewise
    std::string peeringName;
    cloud::azure::VirtualNetworkPeering peering;
};

// A transit gateway's subscription and VNet; both empty when they could not be found.
struct TransitVnet {
    std::optional<res::AzureCredential> cred;
    std::optional<cloud::azure::VirtualNetwork> vnet;
};

// The subscription's revert record, as Globals holds it, and how to save it: what a changing
// operation is about to change goes into the record and is saved before the change is sent.
struct RevertSink {
    base::Dict& record;
    std::function<void(const base::Dict&)> save;
    // The VNets (ids in lower case) whose locks were lifted into the record and are not back
    // yet: each is listed once per VNet's steps.
    std::set<std::string> lifted = {};
};

// What a revert's give-back did with the tables it owed (ids as the record holds them): given
// back, or found as recorded; or left as they are for a switched VNet (by id) whose subnet
// uses them. A table that could not be read or changed is in neither.
struct PropagationGiveBack {
    std::vector<std::string> settled;
    std::vector<std::pair<std::string, std::string>> left;  // table id, VNet id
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
    // One pass over the subscription's route tables as listed for the run. Stages the retained
    // tables (retain_rts of Globals::yaml, letter case ignored), the main tables and the copies
    // tagged for this VNet (vnet = <name>, Org_RT = "org_<pre-migration name>") that are in
    // play: forward, a copy whose pre-migration table is in use in the VNet, mapped
    // pre-migration -> copy; revert, a copy in use in the VNet, mapped copy -> pre-migration,
    // with the pre-migration record of every copy tagged for the VNet. A copy stands for the
    // table of its name in the copy's own resource group, where discovery declares it. Entries
    // already in the map stay. Changes nothing.
    static RoutingTableDiscovery discoverRoutingTable(RouteTableListing& routeTables, bool revert,
                                                      const cloud::azure::VirtualNetwork& vnet,
                                                      RouteTableMap& rtb_target_rtb_map);

    // ---- Route propagation -------------------------------------------------------------------
    // Sets disable_bgp_route_propagation of the table to disableFlag and waits for the update.
    // The record {vnet, resource_group (the table's), route_table_name,
    // disable_bgp_route_propagation: !disableFlag} when the flag differed (in a dry run too);
    // nullopt when it did not, or after the error line of a failure. With a revert record, the
    // flag as it was before the run first changed the table goes under "rtb_prop" (by VNet id,
    // then table id; a table some VNet of the record holds already is not recorded again) and
    // is saved before the update is sent, and stays there also when the update fails. With
    // switchedOther, a table that a subnet of a VNet it names (by name) uses stays as it is,
    // with a line: that VNet's switch still counts on it.
    static std::optional<base::Dict> setDisableRoutingTablePropagation(
        const cloud::azure::NetworkManagementClient& network_client, const cloud::azure::VirtualNetwork& vnet,
        const RouteTablePlace& table, bool disableFlag, RevertSink* record = nullptr,
        const std::function<bool(const std::string&)>& switchedOther = {});
    // The staged main tables (in the VNet's resource group), then the copy of each pairing
    // (forward: the after-run table; revert: the before-run one), each where the listing has
    // it. revert is the command's --revert.
    static std::vector<base::Dict> setDisableAllRoutingTablePropagationInVnet(
        bool revert, const cloud::azure::NetworkManagementClient& network_client,
        const cloud::azure::VirtualNetwork& vnet, const std::vector<std::string>& stagedUdrLst,
        const RouteTableMap& rtb_target_rtb_map, bool disableFlag, RevertSink* record = nullptr,
        const std::function<bool(const std::string&)>& switchedOther = {});
    // A revert at the VNet's close: each table of the record's "rtb_prop" (under whichever VNet
    // recorded it first) that the VNet's steps used (recorded under the VNet, or one of
    // `copies`) gets its recorded flag back where it differs, awaited; not while a subnet of a
    // VNet that stillSwitched (by name) uses it, so the last VNet on a shared copy gives it
    // back. A failure is an error line and the next table follows. Changes nothing in the
    // record: what it returns says what may leave it.
    static PropagationGiveBack giveBackRoutingTablePropagation(
        const cloud::azure::NetworkManagementClient& network_client, const cloud::azure::VirtualNetwork& vnet,
        const base::Dict& record, const std::vector<RouteTablePlace>& copies,
        const std::function<bool(const std::string&)>& stillSwitched);
    // The record's "rtb_prop" once the VNet of that give-back is back: each table given back
    // leaves it, each one left for a switched VNet moves under that VNet (with the value
    // recorded first), so that VNet's revert gives it back; a VNet left without a table goes.
    static void forgetGivenBackPropagation(base::Dict& record, const PropagationGiveBack& done);
    // Propagation back on for each table of the records (resource_group, route_table_name).
    static void restoreRoutingTablePropagationInVnet(const cloud::azure::NetworkManagementClient& network_client,
                                                     const std::vector<base::Dict>& rtbPropList);

    // ---- Subnet re-association ---------------------------------------------------------------
    // Forward: each subnet from its pre-migration table to the copy (or its replicated copy
    // in discovery.json), subnets without a table of their own onto the main tables in turn,
    // each accepted move recorded for Terraform; revert: copies back to the pre-migration
    // tables, main-table subnets to the staged default table or off any table; a subnet on a
    // pre-migration table or the default table already is left there with an info line. Ends
    // with the discoverSubnets report. yaml: the VNet's options.
    static void updateSubnetAssociation(const base::Dict& yaml, bool revert,
                                        const cloud::azure::NetworkManagementClient& network_client,
                                        const cloud::azure::VirtualNetwork& vnet,
                                        const RouteTableMap& rtb_target_rtb_map,
                                        const res::CaseInsensitiveDict<cloud::azure::RouteTable>& orgRoutingTableInfo);
    // The association records the forward walk of the VNet would hand the Terraform writer, in
    // its order, from the same reads and without a line; changes nothing. Read failures reach
    // the caller as in the walk.
    static std::vector<base::Dict> plannedSubnetAssociations(const base::Dict& yaml,
                                                             const cloud::azure::NetworkManagementClient& network_client,
                                                             const cloud::azure::VirtualNetwork& vnet,
                                                             const RouteTableMap& rtb_target_rtb_map);

    // ---- SNAT on the spoke gateway (through Norvalis; failures become error lines) ---------------
    static void enableSingleIPSnat(const std::string& api_endpoint_url = "", const std::string& CID = "",
                                   const std::string& gw_name = "");
    static void disableSnat(const std::string& api_endpoint_url = "", const std::string& CID = "",
                            const std::string& gw_name = "");

    // ---- Gateway names, gateway detection, locks, peerings, transit VNet, domains -------------
    // The map's value under "<vpcId>-<accountId>" unchanged, else "<vpcName>-<accountId>-gw"
    // (a text as it is, an integer in decimal).
    static base::Dict deduceGwName(const base::Dict& vpcAid2GwNameMap, const base::Dict& vpcId,
                                   const base::Dict& vpcName, const base::Dict& accountId);
    // "azu-<region code>-<first four address fields in hex>-gw"; the prefix length and the
    // host bits are not looked at. base::KeyError for a region outside the table (checked
    // first), base::ValueError for a missing or non-decimal field.
    static std::string deduceGwNameWithSubnetCidr(const std::string& regionId, const std::string& cidr);
    // "azu-<region code>-transit-gw"; base::KeyError for a region outside the table.
    static std::string deduceTransitNameWithRegion(const std::string& regionId);

    // One Resource Graph request over the credential's subscription, rows as maps.
    static cloud::azure::QueryResponse getResources(const std::string& strQuery, const res::AzureCredential& cred);
    // The query for the gateways whose IP configurations lie in the VNet's GatewaySubnet.
    static std::string vngQuery(const cloud::azure::VirtualNetwork& vnet);
    // Whether a gateway of that type (VPN or ER, exact text) sits in the VNet's GatewaySubnet;
    // one line tells the finding. Query errors reach the caller.
    static bool isVnetWithVng(const res::AzureCredential& cred, const cloud::azure::VirtualNetwork& vnet,
                              const std::string& vngType);

    // The first VNet of the client's subscription with exactly that name.
    static std::optional<cloud::azure::VirtualNetwork> getVnet(const std::string& vnetName,
                                                               const cloud::azure::NetworkManagementClient& network_client);
    // Lifts every lock set on the VNet itself, each one put under "vnet_locks" of the revert
    // record and saved before it is deleted (nothing recorded or deleted in dry run). Lines
    // are indented by `indent` blanks; Azure errors become one error line. Without a credential
    // or a VNet, or for a VNet lifted already and not put back since, it does nothing.
    static void deleteVnetLock(const std::optional<res::AzureCredential>& cred,
                               const std::optional<cloud::azure::VirtualNetwork>& vnet, RevertSink& revert,
                               int indent = 0);
    // Puts back every lock the revert record holds (in the subscription of each VNet), each
    // taken out of the record once it is back; a failure is an error line and the lock stays
    // recorded.
    static void restoreVnetLocks(RevertSink& revert, int indent = 0);

    // The far end of a peering: the remote VNet's peering that points back at the local VNet
    // (subscription, resource group and name compared without letter case). nullopt, after
    // an info line, when there is none; listing errors reach the caller.
    static std::optional<RemotePeering> getRemotePeering(const res::AzureCredential& cred,
                                                         const std::string& remotePeeringVnetId,
                                                         const std::string& localPeerId);
    // Removes the VNet's native peerings at both ends (not those named with `exclude`, not hub
    // connections; with delete_peering other than "all" not those whose remote end refuses
    // gateway transit). Each pair is recorded under "peerings" and saved before its locks are
    // lifted and its ends deleted. Returns the pair records, in the VNet's peering order.
    static std::vector<base::Dict> deletePeerings(
        const base::Dict& YAML, const std::string& subscriptionId, const cloud::azure::VirtualNetwork& vnet,
        RevertSink& revert, const std::optional<cloud::azure::NetworkManagementClient>& local_network_client = std::nullopt,
        const std::optional<std::string>& exclude = std::nullopt);
    // Re-creates both ends of each pair record, local then remote, each awaited; a failed
    // create is an error line and the next one follows. An end that Azure holds as recorded
    // (connected or waiting for its far end, to the recorded VNet, with the recorded access,
    // forwarding and gateway-transit flags) is left as it is, with an info line. With a lock
    // record, the locks of each end's VNet are lifted into it before its create (restoreVnetLocks
    // puts them back).
    static void addPeerings(const std::vector<base::Dict>& peeringPairList, RevertSink* lockRecord = nullptr);
    // Turns use_remote_gateways off in the VNet's peerings that have it on (not those named
    // with `exclude`, not hub connections), each change recorded under "peering_prop" and saved
    // before it is sent, then awaited. Returns the peering-property records of the changes
    // made; a failed change is an error line and its record stays (Azure may have made it).
    static std::vector<base::Dict> disableUseRemoteGwInPeering(const std::string& subscriptionId,
                                                               const cloud::azure::NetworkManagementClient& local_network_client,
                                                               const cloud::azure::VirtualNetwork& vnet,
                                                               RevertSink& revert,
                                                               const std::optional<std::string>& exclude = std::nullopt);
    // Sets use_remote_gateways of each recorded peering back to the recorded value, awaited
    // (a peering that has it already, its last write not Failed: an info line); a failure is an
    // error line.
    static void restoreUseRemoteGwInPeering(const cloud::azure::NetworkManagementClient& local_network_client,
                                            const std::vector<base::Dict>& peeringPropList);

    // The transit gateway's subscription credential and VNet, through the controller's
    // gateway and account lists; both nullopt after one error line when they cannot be found.
    static TransitVnet getTransitVnet(const std::string& api_endpoint_url = "", const std::string& CID = "",
                                      const std::string& gw_name = "");
    // Associates the spoke attachment with the VNet's security domain (attach) or removes the
    // association, from Globals (yaml, CID, api_ep_url, dry run). A refused association is an
    // error line, unless its reason says the spoke is already in the domain: that counts as
    // accepted. A refused removal stays the client's warning, and its reason is handed back for
    // the caller to judge (nullopt for an accepted request, or none sent).
    static std::optional<std::string> attach_spoke_domain(bool attach);

private:
    static inline std::function<void(const base::Dict&)> associationWriter_;
};

}  // namespace kelvo::arm
