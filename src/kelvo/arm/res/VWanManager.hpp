// Virtual-WAN hub connections of a VNet: recognising a hub's own VNet behind a peering,
// finding the connection behind it, and removing and re-creating such connections.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/value.hpp"
#include "cloud/azure/models.hpp"
#include "cloud/azure/network.hpp"
#include "cloud/azure/resourcegraph.hpp"
#include "kelvo/arm/res/YamlSettings.hpp"

namespace kelvo::arm::res {

class VWanManager {
public:
    VWanManager() = delete;

    // Positions in a resource id split on "/" (the leading "/" gives an empty element 0);
    // PEER_I counts from the end.
    static constexpr int SUB_I = 2;
    static constexpr int RG_I = 4;
    static constexpr int NSG_I = 8;
    static constexpr int RT_I = 8;
    static constexpr int PEER_I = -1;
    static constexpr int VNET_I = 8;
    static constexpr int SUBNET_I = 10;
    static constexpr int VHUB_I = 8;

    // The hub name when the VNet of that id is a virtual hub's own VNet
    // ("HV_<hub>_<8-4-4-4-12 identifier>", letter case counting); nullopt otherwise.
    // base::ValueError for an id without a VNet-name element.
    static std::optional<std::string> getVHubNameFromPeering(const std::string& vnetId);

    // The first connection of hub hubName whose remote VNet has vnet's name and resource group
    // (exact text; the subscription is not compared). Without vhubRG (nullopt or empty) the
    // hub's resource groups come from a Resource Graph query over cred's subscription.
    // Listing and query errors reach the caller.
    static std::optional<cloud::azure::HubVirtualNetworkConnection> getVHubConnection(
        const cloud::azure::NetworkManagementClient& nc, const AzureCredential& cred, const std::string& hubName,
        const std::optional<std::string>& vhubRG, const cloud::azure::VirtualNetwork& vnet);

    // One Resource Graph request (rows as maps), no further page.
    static cloud::azure::QueryResponse _getResources(const std::string& strQuery, const AzureCredential& cred);

    // The Resource Graph query for the resource groups of the hubs whose name contains hubName;
    // a quote or backslash in the name is escaped for the query language.
    static std::string hubResourceGroupQuery(const std::string& hubName);

    // Each connection's serialize(), in order: the list the revert record keeps.
    static base::Dict getSerialize(const std::vector<cloud::azure::HubVirtualNetworkConnection>& vhcList);

    // A hub peering whose connection could not be read (a listing or a query refused, an id
    // without a VNet name); its text is the error's.
    class LookupFailed : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // Called with a connection just before its delete is sent; what it throws ends the walk
    // there, before that delete.
    using BeforeDelete = std::function<void(const cloud::azure::HubVirtualNetworkConnection&)>;

    // The connections behind the VNet's hub peerings, in peering order, checked against
    // context's "vwan" settings (null, false or empty: no hub named; else a map of
    // subscription_id, resource_group and vhub; other settings are a base::TypeError,
    // ValueError or KeyError before any request), then each deleted and waited for (not in dry
    // run), one at a time. Every peering is checked before the first delete: a hub other than
    // the named one, or a hub peering without a connection, logs an error line and ends the
    // command (base::Exit 1); a connection that cannot be read is LookupFailed. Either way
    // nothing has been deleted then. A connection whose delete failed (an error line) stays in
    // the result, so a revert re-creates it.
    static std::vector<cloud::azure::HubVirtualNetworkConnection> deleteVHubConnection(
        const cloud::azure::VirtualNetwork& vnet, const base::Dict& context, const BeforeDelete& beforeDelete = {});

    // The one test of "a hub connection is in place", for a serialised connection (getSerialize):
    // its hub, as the recorded id names it, lists a connection of the recorded name (any letter
    // case) to the same remote VNet (the id in any letter case) that is not being deleted and
    // whose last write did not end Failed (a re-create that failed is put again). nc is
    // a client of the hub's subscription. nullopt when the listing fails: not known, which never
    // counts as in place.
    static std::optional<bool> isConnectionInPlace(const cloud::azure::NetworkManagementClient& nc,
                                                   const base::Dict& recorded);

    // Re-creates each serialised connection (getSerialize) with its own hub subscription's
    // credential, one at a time (in dry run only told, its line saying so); a failed
    // create-or-update is an error line and the next entry follows. A connection the hub holds already (same name, same VNet) is
    // left as it is, with an info line. context is not read.
    static void restoreVhcConnection(const cloud::azure::VirtualNetwork& vnet, const base::Dict& context,
                                     const base::Dict& vhcList);
};

}  // namespace kelvo::arm::res
