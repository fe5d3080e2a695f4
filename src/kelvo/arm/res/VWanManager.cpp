// Virtual-WAN hub connections of a VNet.
#include "kelvo/arm/res/VWanManager.hpp"

#include <fmt/format.h>

#include <regex>

#include "base/error.hpp"
#include "base/log/log.hpp"
#include "base/text.hpp"
#include "kelvo/arm/commonkit.hpp"

namespace kelvo::arm::res {
namespace {

using base::Dict;
using cloud::azure::HubVirtualNetworkConnection;
using cloud::azure::NetworkManagementClient;
using cloud::azure::ResourceId;
using cloud::azure::VirtualNetwork;

// Finds the virtual-hub connections behind a VNet's peerings, deletes them and puts them back from
// their serialised form. deleteVHubConnection first has lookUp walk the peerings: a hub is
// recognised by its VNet name, its resource group comes from the settings or a Resource Graph
// query, and the matching connection is listed from the hub. Deletes start once that walk has
// ended without an error. restoreVhcConnection works from recorded entries instead, taking hub,
// group and subscription from each entry's id and using isConnectionInPlace to leave existing
// connections alone. Credentials and the dry-run flag come from the shared YamlSettings context.
base::log::Logger& logger() { return base::log::getLogger("kelvo.arm.res.VWanManager"); }

// Takes positions counted from the front: PEER_I (-1) would turn into a huge index in the cast. In
// "/subscriptions/s1/resourceGroups/rg1/providers/Microsoft.Network/virtualNetworks/v1", position
// 2 is s1, 4 is rg1 and 8 is v1.
const std::string& part(const ResourceId& id, int position) { return id.at(static_cast<std::size_t>(position)); }

NetworkManagementClient networkClient(const AzureCredential& cred) {
    return NetworkManagementClient(*cred.getCSC(), cred.getSubId());
}

// Being [[noreturn]], it lets callers dereference an optional right after the check that called
// it.
[[noreturn]] void stop(const std::string& line) {
    logger().error(line);
    throw base::Exit{1};
}

// What the "vwan" settings and the VNet's id give before any peering is looked at.
struct HubSettings {
    std::string vnetSubscription, vnetResourceGroup, hubSubscription;
    std::optional<std::string> hubResourceGroup, yamlHub;
};

// The key has to be there; a null or empty value under it becomes nullopt, so callers test for one
// kind of absence.
std::optional<std::string> textOrNone(const Dict& settings, const char* key) {
    const Dict& value = base::at(settings, key);
    if (!base::truthy(value)) return std::nullopt;
    return base::textForm(value);
}

HubSettings hubSettingsOf(const VirtualNetwork& vnet, const Dict& context) {
    const ResourceId id(vnet.id().value_or(""));
    // Until the settings say otherwise, the hub is taken to live in the VNet's own subscription.
    HubSettings s{part(id, VWanManager::SUB_I), part(id, VWanManager::RG_I), part(id, VWanManager::SUB_I), {}, {}};
    const Dict& vwan = base::at(context, "vwan");
    if (!base::truthy(vwan)) return s;
    if (!vwan.is_object()) {
        throw base::TypeError("vwan: expected empty or a mapping of subscription_id, resource_group and vhub, got " +
                              base::textForm(vwan));
    }
    const Dict& subscription = base::at(vwan, "subscription_id");
    // Checked before use because this text selects the credential and the client for the requests
    // that follow.
    if (!subscription.is_string() || subscription.get<std::string>().empty()) {
        throw base::ValueError("vwan: subscription_id must name the hub's subscription, got " +
                               base::textForm(subscription));
    }
    s.hubSubscription = subscription.get<std::string>();
    s.hubResourceGroup = textOrNone(vwan, "resource_group");
    s.yamlHub = textOrNone(vwan, "vhub");
    return s;
}

// The name alone could match a VNet of another resource group, so the group is compared too. A
// remote id too short to hold a VNet name raises an error rather than counting as a mismatch.
bool connectsVnet(const HubVirtualNetworkConnection& connection, const VirtualNetwork& vnet) {
    const ResourceId remote(connection.remote_virtual_network_id().value_or(""));
    const ResourceId local(vnet.id().value_or(""));
    return vnet.name().value_or("") == part(remote, VWanManager::VNET_I) &&
           part(local, VWanManager::RG_I) == part(remote, VWanManager::RG_I);
}

// The hub name is kept beside the connection because the delete call needs it as an argument of
// its own.
struct Found {
    HubVirtualNetworkConnection connection;
    std::string hub;
};

// Carries the credential along so that the deletes run in the same hub subscription as the search.
struct Lookup {
    HubSettings settings;
    AzureCredential credential;
    std::vector<Found> found;
};

// Sorts each peering one of three ways: not a hub's, so skipped; a hub's with its connection
// found, so kept; or an error that abandons the whole lookup. The result is therefore complete
// whenever it is returned.
Lookup lookUp(const VirtualNetwork& vnet, const Dict& context) {
    const HubSettings s = hubSettingsOf(vnet, context);
    // The credential is for the hub's subscription, not the VNet's, since the connections are
    // resources of the hub.
    Lookup lookup{s, YamlSettings().generateAzureCredential(s.hubSubscription), {}};
    const auto nc = networkClient(lookup.credential);
    const std::string vnetName = vnet.name().value_or("");
    logger().info(fmt::format("- Lookup virtual HUB connection to vnet {} ({} in {})", vnetName, s.vnetResourceGroup,
                              s.vnetSubscription));
    for (const auto& peering : vnet.virtual_network_peerings()) {
        std::optional<std::string> hub;
        std::optional<HubVirtualNetworkConnection> connection;
        try {
            hub = VWanManager::getVHubNameFromPeering(peering.remote_virtual_network_id().value_or(""));
            // An ordinary VNet-to-VNet peering has no hub name and is left out of the result.
            if (!hub) continue;
            if (s.yamlHub && *hub != *s.yamlHub) {
                stop(fmt::format("  **Error** vnet {} is connected to {}, not {} given in YAML", vnetName, *hub,
                                 *s.yamlHub));
            }
            // The configured resource group counts only together with a configured vhub. With
            // resource_group set but vhub empty, nullopt is passed and the group is looked up by
            // query.
            const auto resourceGroup = s.yamlHub ? s.hubResourceGroup : std::nullopt;
            connection = VWanManager::getVHubConnection(nc, lookup.credential, *hub, resourceGroup, vnet);
        } catch (const std::exception& e) {
            // What cannot be read cannot be recorded: none of the VNet's connections goes.
            throw VWanManager::LookupFailed(e.what());
        }
        // The peering shows that a hub is attached, so finding no connection means the record
        // would be incomplete; the command ends instead of going on to delete.
        if (!connection) {
            stop(fmt::format("  **Error** connected to {}, but cannot find the connection in {}", *hub,
                             s.hubSubscription));
        }
        lookup.found.push_back({std::move(*connection), *hub});
    }
    if (lookup.found.empty()) logger().info("  no virtual HUB connection found");
    return lookup;
}

// Drops the hub names, keeping peering order; a serialised connection already names its hub in its
// id.
std::vector<HubVirtualNetworkConnection> connectionsOf(const std::vector<Found>& found) {
    std::vector<HubVirtualNetworkConnection> out;
    for (const auto& f : found) out.push_back(f.connection);
    return out;
}

}  // namespace

std::optional<std::string> VWanManager::getVHubNameFromPeering(const std::string& vnetId) {
    // The greedy group runs up to the last underscore that still leaves an 8-4-4-4-12 tail, so
    // HV_a_b_12345678-1234-1234-1234-123456789abc gives "a_b". The dots check lengths only, not
    // hexadecimal digits.
    static const std::regex hubVnet("HV_(.+)_.{8}-.{4}-.{4}-.{4}-.{12}");
    const ResourceId id(vnetId);
    const std::string& name = part(id, Common::VNET_I);
    std::smatch match;
    // regex_match needs the whole name to fit, so text before HV_ or after the identifier makes it
    // no hub.
    if (!std::regex_match(name, match, hubVnet)) return std::nullopt;
    return match[1].str();
}

std::string VWanManager::hubResourceGroupQuery(const std::string& hubName) {
    // The operator "contains" matches substrings in any letter case, so a search for hub1 also
    // returns the group of hub10. The caller then lists each returned group under the exact hub
    // name.
    return "Resources | where type =~ 'microsoft.network/virtualhubs' and name contains '" + lib::queryLiteralText(hubName) +
           "' | project resourceGroup";
}

std::optional<HubVirtualNetworkConnection> VWanManager::getVHubConnection(const NetworkManagementClient& nc,
                                                                          const AzureCredential& cred,
                                                                          const std::string& hubName,
                                                                          const std::optional<std::string>& vhubRG,
                                                                          const VirtualNetwork& vnet) {
    // Stops at the first match: later connections, pages and resource groups are not fetched.
    const auto firstMatchIn = [&](const std::string& resourceGroup) -> std::optional<HubVirtualNetworkConnection> {
        for (const auto& connection : nc.hub_virtual_network_connections().list(resourceGroup, hubName)) {
            if (connectsVnet(connection, vnet)) return connection;
        }
        return std::nullopt;
    };
    // A known group is the only one searched: finding nothing there does not fall back to the
    // query.
    if (vhubRG && !vhubRG->empty()) return firstMatchIn(*vhubRG);
    const auto response = _getResources(hubResourceGroupQuery(hubName), cred);
    if (response.total_records() == 0) return std::nullopt;
    for (const auto& row : response.data()) {
        if (auto connection = firstMatchIn(base::textForm(base::at(row, "resourceGroup")))) return connection;
    }
    return std::nullopt;
}

cloud::azure::QueryResponse VWanManager::_getResources(const std::string& strQuery, const AzureCredential& cred) {
    const cloud::azure::ResourceGraphClient client(*cred.getCSC());
    cloud::azure::QueryRequestOptions options;
    // With objectArray each row is a map keyed by column, which getVHubConnection relies on when
    // it reads "resourceGroup".
    options.result_format = "objectArray";
    return client.resources(cloud::azure::QueryRequest{{cred.getSubId()}, strQuery, options});
}

Dict VWanManager::getSerialize(const std::vector<HubVirtualNetworkConnection>& vhcList) {
    // Starting from an array makes no connections an empty list, which restoreVhcConnection takes
    // as nothing to do.
    Dict out = Dict::array();
    for (const auto& connection : vhcList) out.push_back(connection.serialize());
    return out;
}

std::vector<HubVirtualNetworkConnection> VWanManager::deleteVHubConnection(const VirtualNetwork& vnet,
                                                                           const Dict& context,
                                                                           const BeforeDelete& beforeDelete) {
    // Must stay ahead of the loop: its errors have to surface while every connection still exists.
    const Lookup lookup = lookUp(vnet, context);
    const auto nc = networkClient(lookup.credential);
    const bool dryRun = YamlSettings().isDryRun();
    for (const auto& [connection, hub] : lookup.found) {
        // Stands outside the try so that an exception from the callback leaves this method instead
        // of being logged as a failed delete. Connections handled in earlier rounds are already
        // deleted by then.
        if (!dryRun && beforeDelete) beforeDelete(connection);
        try {
            // The group comes from the connection's own id because the settings may name none.
            const std::string resourceGroup = part(ResourceId(connection.id().value_or("")), RG_I);
            const std::string name = connection.name().value_or("");
            logger().info(fmt::format("  delete connection {} in {} ({} in {})", name, hub, resourceGroup,
                                      lookup.settings.hubSubscription));
            // Waiting on result() keeps the deletes one after another and brings a failure of the
            // operation itself into this try.
            if (!dryRun) nc.hub_virtual_network_connections().begin_delete(resourceGroup, hub, name).result();
        } catch (const std::exception& e) {
            logger().error(std::string("  **Error** ") + e.what());
        }
    }
    // Returns the lookup's full list, so a dry run gives the same result as a real one.
    return connectionsOf(lookup.found);
}

std::optional<bool> VWanManager::isConnectionInPlace(const NetworkManagementClient& nc, const Dict& recorded) {
    const ResourceId id(base::textForm(base::at(recorded, "id")));
    const HubVirtualNetworkConnection wanted(recorded);
    const std::string name = base::text::lower(wanted.name().value_or(""));
    const std::string vnetId = base::text::lower(wanted.remote_virtual_network_id().value_or(""));
    // The part calls for the group and hub are inside the try as well, so a recorded id too short
    // for them also gives nullopt.
    try {
        for (const HubVirtualNetworkConnection& listed :
             nc.hub_virtual_network_connections().list(part(id, RG_I), part(id, VHUB_I))) {
            // The first connection with the recorded name settles the answer. If it leads to
            // another VNet the result is false, and later ones are not looked at.
            if (base::text::lower(listed.name().value_or("")) != name) continue;
            return base::text::lower(listed.remote_virtual_network_id().value_or("")) == vnetId &&
                   listed.get("provisioning_state") != Dict("Deleting") && !listed.provisioningFailed();
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // The listing was read to its end without the name, so this is a known absence, unlike the
    // nullopt above.
    return false;
}

void VWanManager::restoreVhcConnection(const VirtualNetwork& vnet, const Dict& context, const Dict& vhcList) {
    (void)context;  // each entry names its own hub
    if (!base::truthy(vhcList)) return;
    const ResourceId vnetId(vnet.id().value_or(""));
    logger().info(fmt::format("- Restore virtual HUB connection to vnet {} ({} in {})", vnet.name().value_or(""),
                              part(vnetId, RG_I), part(vnetId, SUB_I)));
    const bool dryRun = YamlSettings().isDryRun();
    for (const auto& entry : vhcList) {
        // Reading the entry and making its credential happen outside the try below, so a malformed
        // entry or a missing credential ends the restore rather than moving on to the next entry.
        const ResourceId id(base::textForm(base::at(entry, "id")));
        const std::string& hubSubscription = part(id, SUB_I);
        const std::string& resourceGroup = part(id, RG_I);
        const std::string& hub = part(id, VHUB_I);
        const std::string name = base::textForm(base::at(entry, "name"));
        // Made anew for each entry, because recorded hubs may lie in different subscriptions.
        const auto nc = networkClient(YamlSettings().generateAzureCredential(hubSubscription));
        // Not known (a failed listing) is no connection: the create that follows tells.
        const bool inPlace = isConnectionInPlace(nc, entry).value_or(false);
        logger().info(fmt::format("  create connection {} to {} ({} in {}){}", name, hub, resourceGroup,
                                  hubSubscription,
                                  dryRun && !inPlace ? " -- dry run: a real run creates it" : ""));
        if (inPlace) {
            logger().info(fmt::format("  connection {} already as recorded -- skipped", name));
            continue;
        }
        // Comes after the listing, so a dry run still reads the hub and can tell existing
        // connections from those a real run would create.
        if (dryRun) continue;
        try {
            // Sends the whole recorded entry back under its old name, and waits so that a late
            // failure is logged here.
            nc.hub_virtual_network_connections()
                .begin_create_or_update(resourceGroup, hub, name, HubVirtualNetworkConnection(entry))
                .result();
        } catch (const std::exception& e) {
            logger().error(std::string("  **Error** ") + e.what());
        }
    }
}

}  // namespace kelvo::arm::res
