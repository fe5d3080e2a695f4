// The Azure traffic-switch library: native peerings of a VNet, removed at both ends and
// re-created from their records, and the use of remote gateways switched off and back on.
#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "base/error.hpp"
#include "base/text.hpp"
#include "kelvo/arm/discoverykit.hpp"
#include "kelvo/arm/res/VWanManager.hpp"
#include "kelvo/arm/switchkit.hpp"
#include "kelvo/arm/switchkit_detail.hpp"

namespace kelvo::arm {

using base::Dict;
using cloud::azure::NetworkManagementClient;
using cloud::azure::ResourceId;
using cloud::azure::VirtualNetwork;
using cloud::azure::VirtualNetworkPeering;
using switchkit_detail::logger;

namespace {

// A negative position stands for the last segment of the id. The result is a reference, so callers
// keep the ResourceId in a named variable or copy the text within the same expression.
const std::string& fieldOf(const ResourceId& id, int position) {
    return position < 0 ? id.last() : id.at(static_cast<std::size_t>(position));
}

// Null keeps "Azure did not say" apart from false in the record; flagFrom turns it back into
// nullopt.
Dict flagJson(const std::optional<bool>& flag) { return flag ? Dict(*flag) : Dict(nullptr); }

// The reverse of flagJson. A value that is neither null nor boolean, such as the text "true",
// throws instead of being converted, so a damaged record does not turn into a wrong flag in Azure.
std::optional<bool> flagFrom(const Dict& record, const char* key) {
    const Dict& value = base::at(record, key);
    if (value.is_null()) return std::nullopt;
    if (!value.is_boolean()) throw base::TypeError(std::string("peering flag ") + key + " is not a boolean");
    return value.get<bool>();
}

// Throws on a value that is not a string, so a damaged record stops before its content is used as
// a name or id in an Azure call.
std::string textFrom(const Dict& record, const char* key) {
    const Dict& value = base::at(record, key);
    if (!value.is_string()) throw base::TypeError(std::string("peering ") + key + " is not a text");
    return value.get<std::string>();
}

NetworkManagementClient networkClient(const res::AzureCredential& cred) { return {*cred.getCSC(), cred.getSubId()}; }

// A client works within one subscription, and the far end of a peering may be in another, so a
// client is built from the subscription id where that is all the caller has.
NetworkManagementClient networkClientOf(const std::string& subscriptionId) {
    return networkClient(res::YamlSettings().generateAzureCredential(subscriptionId));
}

// Peerings the controller made (named with the prefix) or that lead to a virtual hub are not
// the library's to change; logs why one is passed over.
bool isPassedOver(const VirtualNetworkPeering& listed, const std::optional<std::string>& exclude) {
    const std::string name = listed.name().value_or("");
    // rfind with position 0 is a starts-with test: prefix "av-" matches "av-hub" but not
    // "my-av-hub". Without a prefix the name is not tested.
    if (exclude && name.rfind(*exclude, 0) == 0) {
        logger().info("  controller created peering " + name + " -- skipped");
        return true;
    }
    // The hub is recognised from the remote VNet's id, not from the peering's name. A peering
    // without a remote id is looked up with an empty text.
    const auto hub = res::VWanManager::getVHubNameFromPeering(listed.remote_virtual_network_id().value_or(""));
    if (hub && !hub->empty()) {
        logger().info("  virtual hub connection " + name + " -- skipped");
        return true;
    }
    return false;
}

// A forward step over the VNet's peerings: where they live, the revert record's key for
// them ("<subscription>:<vnet name>") and the peerings as listed with the VNet.
struct PeeringWalk {
    std::string rgName, vnetName, key;
    // Taken from the VNet object the caller passed in, so it may be older than Azure's present
    // state. The walks use it for names and for isPassedOver, and read a peering again before they
    // record or change it.
    std::vector<VirtualNetworkPeering> listed;
};

// Called outside the callers' try blocks, so an exception here, for instance over the VNet's id,
// ends the whole step and not just one peering.
PeeringWalk startWalk(const std::string& header, const std::string& subscriptionId, const VirtualNetwork& vnet) {
    // The key is left empty at first because it is built from walk.vnetName, which exists only
    // after this initialisation.
    PeeringWalk walk{fieldOf(ResourceId(vnet.id().value_or("")), DiscoveryKit::RG_I), vnet.name().value_or(""), "",
                     vnet.virtual_network_peerings()};
    walk.key = subscriptionId + ":" + walk.vnetName;
    logger().info(header);
    if (walk.listed.empty()) logger().info("  No peering found");
    return walk;
}

// The record's list for that VNet ("<subscription>:<vnet name>"), made when missing.
Dict& recordList(Dict& record, const char* section, const std::string& key) {
    // A section that is there but is not an object is replaced by an empty one, as the lookups
    // below need an object. The reference returned points into the record, so an entry pushed to
    // it is in what recordEntry saves.
    if (!record.contains(section) || !record[section].is_object()) record[section] = Dict::object();
    Dict& lists = record[section];
    if (!lists.contains(key)) lists[key] = Dict::array();
    return lists[key];
}

// Puts the entry in (in place of an earlier one for the same peering: a run that stopped
// after saving finds its entry again) and saves the record.
void recordEntry(RevertSink& revert, const char* section, const std::string& key, const Dict& entry) {
    Dict& list = recordList(revert.record, section, key);
    // The peering name alone is enough to tell entries apart, because the list is already that of
    // one subscription and one VNet.
    auto same = std::find_if(list.begin(), list.end(),
                             [&](const Dict& e) { return e["localPeeringName"] == entry["localPeeringName"]; });
    if (same == list.end()) {
        list.push_back(entry);
    } else {
        *same = entry;
    }
    // Saved for each entry and not once at the end: both callers record before they change the
    // peering, so a run that stops midway leaves the entry needed to undo its last change.
    revert.save(revert.record);
}

// Lifts the locks of a peering's VNet; its failures are lines, as the peering changes that
// follow tell whether they were in the way.
void liftLocks(const res::AzureCredential& cred, const NetworkManagementClient& client, const std::string& rg,
               const std::string& vnetName, RevertSink& revert) {
    try {
        // By resource group and name: a VNet of that name elsewhere in the subscription keeps
        // its locks.
        const VirtualNetwork vnet = client.virtual_networks().get(rg, vnetName);
        // The VNet is remembered in revert.lifted, so a second peering to the same VNet does not
        // list and delete its locks again. Lock failures are logged in there; the catch below is
        // chiefly for the VNet read.
        SwitchTraffic::deleteVnetLock(cred, vnet, revert, 2);
    } catch (const std::exception& e) {
        logger().error("    **Error** " + std::string(e.what()));
    }
}

// Logs a failure and returns normally, so that deletePeerings still tries the other end when the
// first could not be deleted.
void deleteEnd(const NetworkManagementClient& client, const std::string& rg, const std::string& vnetName,
               const std::string& peeringName) {
    logger().info("  delete peering " + peeringName);
    if (SwitchTraffic::DryRun) return;
    try {
        // begin_delete starts a long-running operation; result() waits for it and throws if it
        // failed, which is what brings that failure to the catch.
        client.virtual_network_peerings().begin_delete(rg, vnetName, peeringName).result();
    } catch (const std::exception& e) {
        logger().error("  **Error** Failed to delete peering " + peeringName + " -" + e.what());
    }
}

// Lets exceptions out, unlike deleteEnd: addPeerings catches them and logs the end it was adding.
void createEnd(const NetworkManagementClient& client, const std::string& rg, const std::string& vnetName,
               const std::string& peeringName, const PeeringSnapshot& recorded) {
    if (SwitchTraffic::DryRun) return;
    client.virtual_network_peerings().begin_create_or_update(rg, vnetName, peeringName, recorded.toArmBody()).result();
}

// Whether Azure holds the end as recorded: to the recorded VNet, not disconnected from its far
// end, with the recorded flags, and its last write not Failed. use_remote_gateways is left out:
// the record holds it as the switch left it just before the delete, and the remote-gateway step
// gives back the value from before the switch. A read that fails is no such end: the create
// that follows tells.
bool isAsRecorded(const NetworkManagementClient& client, const std::string& rg, const std::string& vnetName,
                  const std::string& peeringName, const PeeringSnapshot& recorded) {
    // Declared outside the try so that the catch covers the read alone and the comparison below
    // can use the result.
    VirtualNetworkPeering live;
    try {
        live = client.virtual_network_peerings().get(rg, vnetName, peeringName);
    } catch (const std::exception&) {
        return false;
    }
    // The ids are compared in lower case, as Azure's resource ids ignore case. The flags are
    // compared as optionals, so a recorded null against a live false counts as different and the
    // end is written again. A peering without a peering_state passes that test, and so does one
    // that is still "Initiated" because its far end is not there yet.
    return !live.provisioningFailed() && live.get("peering_state") != std::optional<Dict>(Dict("Disconnected")) &&
           base::text::lower(live.remote_virtual_network_id().value_or("")) == base::text::lower(recorded.remoteVnetId) &&
           live.allow_virtual_network_access() == recorded.allow_virtual_network_access &&
           live.allow_forwarded_traffic() == recorded.allow_forwarded_traffic &&
           live.allow_gateway_transit() == recorded.allow_gateway_transit;
}

// Sets use_remote_gateways of the peering as Azure holds it now and waits for the update.
void setUseRemoteGateways(const NetworkManagementClient& client, VirtualNetworkPeering& fetched, const std::string& rg,
                          const std::string& vnetName, const std::string& peeringName, bool value) {
    // The update sends the whole peering back, so the caller must pass one it has just read: its
    // other properties are written as they stand in fetched. In a dry run only this local object
    // changes.
    fetched.set("use_remote_gateways", Dict(value));
    if (SwitchTraffic::DryRun) return;
    client.virtual_network_peerings().begin_create_or_update(rg, vnetName, peeringName, fetched).result();
}

}  // namespace

// Turns a live peering into the form that is kept for the restore. The flags may be unset and stay
// so; the three texts may not be.
PeeringSnapshot PeeringSnapshot::fromArm(const VirtualNetworkPeering& peering) {
    const auto id = peering.id();
    const auto name = peering.name();
    const auto remote = peering.remote_virtual_network_id();
    // Refused here, before a change is made, because fromRevertJson insists on these three as
    // texts and the end could not be re-created without them. The message names the peering by its
    // name, else its id, else "?".
    if (!id || !name || !remote)
        throw base::ValueError("peering " + name.value_or(id.value_or("?")) + " has no id, name or remote VNet");
    return {*id,
            *name,
            peering.allow_virtual_network_access(),
            peering.allow_forwarded_traffic(),
            peering.allow_gateway_transit(),
            peering.use_remote_gateways(),
            *remote};
}

// These keys are the format of saved records: fromRevertJson reads them, and
// restoreUseRemoteGwInPeering reads use_remote_gateways directly. A key renamed here alone would
// leave earlier records unreadable.
Dict PeeringSnapshot::toRevertJson() const {
    return {{"id", id},
            {"name", name},
            {"allow_virtual_network_access", flagJson(allow_virtual_network_access)},
            {"allow_forwarded_traffic", flagJson(allow_forwarded_traffic)},
            {"allow_gateway_transit", flagJson(allow_gateway_transit)},
            {"use_remote_gateways", flagJson(use_remote_gateways)},
            {"remote_virtual_network", {{"id", remoteVnetId}}}};
}

// The reverse of toRevertJson. The braces fill the members by position, so this order has to
// follow the order of the struct's fields, as in fromArm.
PeeringSnapshot PeeringSnapshot::fromRevertJson(const Dict& record) {
    return {textFrom(record, "id"),
            textFrom(record, "name"),
            flagFrom(record, "allow_virtual_network_access"),
            flagFrom(record, "allow_forwarded_traffic"),
            flagFrom(record, "allow_gateway_transit"),
            flagFrom(record, "use_remote_gateways"),
            textFrom(base::at(record, "remote_virtual_network"), "id")};
}

// Uses the camelCase names of Azure's REST body under "properties", where the saved record has
// snake_case names at its top level; the two forms are not interchangeable.
VirtualNetworkPeering PeeringSnapshot::toArmBody() const {
    Dict properties = Dict::object();
    const std::pair<const char*, const std::optional<bool>*> flags[] = {
        {"allowVirtualNetworkAccess", &allow_virtual_network_access},
        {"allowForwardedTraffic", &allow_forwarded_traffic},
        {"allowGatewayTransit", &allow_gateway_transit},
        {"useRemoteGateways", &use_remote_gateways}};
    // Tests whether the flag is set, not whether it is true, so false is sent and an unset flag is
    // left out. Flags recorded as true, null, false and null send allowVirtualNetworkAccess true
    // and allowGatewayTransit false, and leave the other two to Azure.
    for (const auto& [member, flag] : flags)
        if (*flag) properties[member] = **flag;
    properties["remoteVirtualNetwork"] = {{"id", remoteVnetId}};
    return VirtualNetworkPeering(Dict{{"id", id}, {"name", name}, {"properties", properties}});
}

// The two ends of a peering are separate resources whose names need not agree, so the far end is
// found by listing the remote VNet's peerings and taking the first that points back to the local
// VNet.
std::optional<RemotePeering> SwitchTraffic::getRemotePeering(const res::AzureCredential&,
                                                             const std::string& remotePeeringVnetId,
                                                             const std::string& localPeerId) {
    const ResourceId local(localPeerId);
    const std::string& localSub = fieldOf(local, DiscoveryKit::SUB_I);
    const std::string& localRg = fieldOf(local, DiscoveryKit::RG_I);
    const std::string& localVnet = fieldOf(local, DiscoveryKit::VNET_I);
    const std::string& localPeering = fieldOf(local, DiscoveryKit::PEER_I);
    logger().debug("  local subscription id: " + localSub);
    logger().debug("  local resource group: " + localRg);
    logger().debug("  local vnet name: " + localVnet);
    logger().debug("  local peering name: " + localPeering);
    const ResourceId remote(remotePeeringVnetId);
    const std::string& remoteRg = fieldOf(remote, DiscoveryKit::RG_I);
    const std::string& remoteVnet = fieldOf(remote, DiscoveryKit::VNET_I);
    const std::string& remoteSub = fieldOf(remote, DiscoveryKit::SUB_I);
    logger().debug("  expected remote subscription id: " + remoteSub);
    logger().debug("  expected remote resource group: " + remoteRg);
    logger().debug("  expected remote vnet name: " + remoteVnet);
    // Listed with a client for the subscription named in the remote VNet's id, which need not be
    // the local one. An exception here goes to deletePeerings, which logs it and leaves that
    // peering alone.
    const auto peerings = networkClientOf(remoteSub).virtual_network_peerings().list(remoteRg, remoteVnet).all();
    for (const VirtualNetworkPeering& peering : peerings) {
        // Held in a variable of its own because the comparisons below read references obtained
        // from it.
        const ResourceId back(peering.remote_virtual_network_id().value_or(""));
        // A VNet of the same resource group and name in another subscription is not this one.
        if (base::text::lower(fieldOf(back, DiscoveryKit::RG_I)) != base::text::lower(localRg) ||
            base::text::lower(fieldOf(back, DiscoveryKit::VNET_I)) != base::text::lower(localVnet) ||
            base::text::lower(fieldOf(back, DiscoveryKit::SUB_I)) != base::text::lower(localSub)) {
            continue;
        }
        logger().debug("  remote peering name: " + peering.name().value_or(""));
        return RemotePeering{remoteRg, remoteVnet, peering.name().value_or(""), peering};
    }
    // An info line only: whether a missing far end is an error is for the caller to say, and
    // deletePeerings then keeps both ends.
    logger().info("  failed to found remote peering info for " + localPeering);
    return std::nullopt;
}

// Handles the peerings one at a time: reads both ends, records the pair, lifts the far VNet's
// locks if asked, then deletes both ends. A failure while reading skips that peering alone. The
// returned list holds the pairs chosen for deletion, including those of a dry run and those whose
// delete failed.
std::vector<Dict> SwitchTraffic::deletePeerings(const Dict& YAML, const std::string& subscriptionId,
                                                const VirtualNetwork& vnet, RevertSink& revert,
                                                const std::optional<NetworkManagementClient>& local_network_client,
                                                const std::optional<std::string>& exclude) {
    const NetworkManagementClient localClient =
        local_network_client ? *local_network_client : networkClientOf(subscriptionId);
    std::vector<Dict> result;
    // With "all", a peering goes even when its far end offers no gateway transit; otherwise that
    // flag decides further down.
    const bool deleteAll = base::get(YAML, "delete_peering") == "all";
    // Covers the VNets at the far ends; the locks of the VNet passed in are not lifted here.
    const bool liftVnetLocks = base::isTrue(base::get(YAML, "delete_vnet_lock"));
    const PeeringWalk walk = startWalk("- Delete peerings", subscriptionId, vnet);
    const std::string& rgName = walk.rgName;
    const std::string& vnetName = walk.vnetName;
    const std::string& key = walk.key;
    for (const VirtualNetworkPeering& peering : walk.listed) {
        if (isPassedOver(peering, exclude)) continue;
        const std::string peeringName = peering.name().value_or("");
        Dict pair;
        // These outlive the try block because the deletes after it need the far end's credential
        // and location. Past the try both are set, as each way of missing one ends in continue.
        std::optional<res::AzureCredential> remoteCred;
        std::optional<RemotePeering> remote;
        try {
            // Read again because the listed copy may be stale, for instance after
            // disableUseRemoteGwInPeering changed the flag, and the snapshot is what a restore
            // writes back.
            const auto localEnd = localClient.virtual_network_peerings().get(rgName, vnetName, peeringName);
            const auto remoteVnetId = localEnd.remote_virtual_network_id().value_or("");
            const std::string remoteSub = fieldOf(ResourceId(remoteVnetId), DiscoveryKit::SUB_I);
            remoteCred = res::YamlSettings().generateAzureCredential(remoteSub);
            remote = getRemotePeering(*remoteCred, remoteVnetId, localEnd.id().value_or(""));
            if (!remote) {
                // Deleting one end alone would leave the other disconnected, with nothing to
                // re-create it from.
                logger().error("  **Error** No remote end of peering " + peeringName + " in " + remoteVnetId +
                               " -- both ends kept");
                continue;
            }
            // Both snapshots are made before anything is recorded or deleted, so an end that
            // cannot be recorded keeps the whole pair in place.
            const PeeringSnapshot localSnapshot = PeeringSnapshot::fromArm(localEnd);
            const PeeringSnapshot remoteSnapshot = PeeringSnapshot::fromArm(remote->peering);
            // The comparison is with an optional, so just an explicit false skips the pair: true
            // goes on to deletion, and so does a flag Azure did not report.
            if (!deleteAll && remoteSnapshot.allow_gateway_transit == false) {
                logger().info("  peering between " + peeringName + " and " + remote->peeringName +
                              " -- skipped, as remote peer's allow-gateway-transit flag is False");
                continue;
            }
            // addPeerings reads these keys by name, five for the local end and five for the remote
            // one, so the pair alone is enough to re-create both ends.
            pair = {{"localSubscriptionId", subscriptionId},
                    {"localRgName", rgName},
                    {"localVnetName", vnetName},
                    {"localPeeringName", peeringName},
                    {"localPeering", localSnapshot.toRevertJson()},
                    {"remoteSubscriptionId", remoteSub},
                    {"remoteRgName", remote->resourceGroup},
                    {"remoteVnetName", remote->vnetName},
                    {"remotePeeringName", remote->peeringName},
                    {"remotePeering", remoteSnapshot.toRevertJson()}};
        } catch (const std::exception& e) {
            logger().error(std::string("  **Error** ") + e.what());
            continue;
        }
        result.push_back(pair);
        // Must come before the deletes: once an end is gone, its settings can no longer be read
        // from Azure. It is also outside the try, so a save that throws stops the run with this
        // pair still in place.
        if (!DryRun) recordEntry(revert, "peerings", key, pair);
        const NetworkManagementClient remoteClient = networkClient(*remoteCred);
        if (liftVnetLocks) liftLocks(*remoteCred, remoteClient, remote->resourceGroup, remote->vnetName, revert);
        deleteEnd(localClient, rgName, vnetName, peeringName);
        deleteEnd(remoteClient, remote->resourceGroup, remote->vnetName, remote->peeringName);
    }
    return result;
}

// Locks are lifted only when lockRecord is given, and are recorded in it so that restoreVnetLocks
// can put them back later; with nullptr the VNets' locks are left as they are.
void SwitchTraffic::addPeerings(const std::vector<Dict>& peeringPairList, RevertSink* lockRecord) {
    logger().info("- Restore peerings");
    if (peeringPairList.empty()) logger().info("  no peering found");
    // One routine for both ends, with the record's key names as parameters. The name and
    // credential lookups are outside its try, so an exception from them ends the whole restore,
    // while a failure inside it is logged and the next end is still tried.
    const auto addEnd = [&](const Dict& pair, const std::string& side, const char* subKey, const char* rgKey,
                            const char* vnetKey, const char* nameKey, const char* snapshotKey) {
        const std::string name = textFrom(pair, nameKey);
        const auto announce = [&] {
            logger().info("  add " + side + " peering " + name + " to " + textFrom(pair, vnetKey));
        };
        // The remote end is announced before its credential is looked up, the local one after.
        const bool local = side == "local";
        if (!local) announce();
        const auto cred = res::YamlSettings().generateAzureCredential(textFrom(pair, subKey));
        if (local) announce();
        const auto client = networkClient(cred);
        try {
            const std::string rg = textFrom(pair, rgKey), vnetName = textFrom(pair, vnetKey);
            const PeeringSnapshot recorded = PeeringSnapshot::fromRevertJson(base::at(pair, snapshotKey));
            // Lets a restore be repeated after a partial run: ends already back are not written
            // again. The test comes before the locks are lifted, so a VNet with nothing to write
            // keeps its locks.
            if (isAsRecorded(client, rg, vnetName, name, recorded)) {
                logger().info("  " + side + " peering " + name + " already as recorded -- skipped");
                return;
            }
            if (lockRecord) liftLocks(cred, client, rg, vnetName, *lockRecord);
            createEnd(client, rg, vnetName, name, recorded);
        } catch (const std::exception& e) {
            logger().error("  **Error** Failed to add peering " + name + " -" + e.what());
        }
    };
    // Both ends are needed, as Azure shows a peering as connected only once each VNet has one to
    // the other. A local end that fails inside the try does not keep the remote one from being
    // added.
    for (const Dict& pair : peeringPairList) {
        addEnd(pair, "local", "localSubscriptionId", "localRgName", "localVnetName", "localPeeringName", "localPeering");
        addEnd(pair, "remote", "remoteSubscriptionId", "remoteRgName", "remoteVnetName", "remotePeeringName",
               "remotePeering");
    }
}

// Returns the entries whose update went through, or would be made in a dry run. The saved record
// can hold more, as it also keeps those whose update failed.
std::vector<Dict> SwitchTraffic::disableUseRemoteGwInPeering(const std::string& subscriptionId,
                                                             const NetworkManagementClient& local_network_client,
                                                             const VirtualNetwork& vnet, RevertSink& revert,
                                                             const std::optional<std::string>& exclude) {
    std::vector<Dict> result;
    const PeeringWalk walk = startWalk("- Disable use_remote_gateways in peerings", subscriptionId, vnet);
    const std::string& rgName = walk.rgName;
    const std::string& vnetName = walk.vnetName;
    const std::string& key = walk.key;
    for (const VirtualNetworkPeering& peering : walk.listed) {
        if (isPassedOver(peering, exclude)) continue;
        const std::string peeringName = peering.name().value_or("");
        try {
            auto fetched = local_network_client.virtual_network_peerings().get(rgName, vnetName, peeringName);
            // An unset flag is passed over like false. This also protects a repeated run: a
            // peering already switched off is not recorded again, so the earlier entry with the
            // value true stays.
            if (fetched.use_remote_gateways() != true) continue;
            logger().info("  disable use_remote_gateways in peering " + peeringName);
            // The snapshot has to be taken before setUseRemoteGateways, which alters fetched;
            // taken after it, the entry would hold false and the restore would have nothing to
            // give back.
            const Dict entry = {{"localSubscriptionId", subscriptionId},
                                {"localRgName", rgName},
                                {"localVnetName", vnetName},
                                {"localPeeringName", peeringName},
                                {"localPeering", PeeringSnapshot::fromArm(fetched).toRevertJson()}};
            // Kept whatever the update's fate: a refusal or a failed wait may come after Azure
            // made the change, and the restore passes over a peering that holds the value.
            if (!DryRun) recordEntry(revert, "peering_prop", key, entry);
            setUseRemoteGateways(local_network_client, fetched, rgName, vnetName, peeringName, false);
            // Not reached when the update throws, so the caller's list leaves out a peering that
            // the saved record still has.
            result.push_back(entry);
        } catch (const std::exception& e) {
            logger().error(std::string("  **Error** ") + e.what());
        }
    }
    return result;
}

// Works through the one client for the whole list and does not look at localSubscriptionId, so the
// entries must belong to that client's subscription. A peering that was deleted has to be
// re-created first; otherwise its read fails and is logged.
void SwitchTraffic::restoreUseRemoteGwInPeering(const NetworkManagementClient& local_network_client,
                                                const std::vector<Dict>& peeringPropList) {
    logger().info("- Restore use_remote_gateways in peering");
    if (peeringPropList.empty()) {
        logger().info("  no peering needs to be restored");
        return;
    }
    for (const Dict& entry : peeringPropList) {
        const std::string rg = textFrom(entry, "localRgName");
        const std::string peeringName = textFrom(entry, "localPeeringName");
        const std::string vnetName = textFrom(entry, "localVnetName");
        // Null is refused here although a snapshot may hold it, because the update needs a
        // definite value. Entries made by disableUseRemoteGwInPeering have true. The exception is
        // thrown outside the try and so ends the restore.
        const Dict& value = base::at(base::at(entry, "localPeering"), "use_remote_gateways");
        if (!value.is_boolean()) throw base::TypeError("use_remote_gateways of " + peeringName + " is not a boolean");
        if (DryRun) {
            // The peering may be one the dry run did not re-create just before: nothing to read.
            logger().info("  set use_remote_gateways to " + base::textForm(value) + " in " + peeringName);
            continue;
        }
        try {
            // The live peering is read and only this flag changed in it, so the other recorded
            // flags are not written over what Azure has now.
            auto fetched = local_network_client.virtual_network_peerings().get(rg, vnetName, peeringName);
            // A peering whose last write Failed is written again, whatever it reads.
            if (fetched.use_remote_gateways() == value.get<bool>() && !fetched.provisioningFailed()) {
                logger().info("  use_remote_gateways " + base::textForm(value) + " in " + peeringName +
                              " already as recorded -- skipped");
                continue;
            }
            logger().info("  set use_remote_gateways to " + base::textForm(value) + " in " + peeringName);
            setUseRemoteGateways(local_network_client, fetched, rg, vnetName, peeringName, value.get<bool>());
        } catch (const std::exception& e) {
            // One failed peering does not stop the rest of the list.
            logger().error(std::string("  **Error** ") + e.what());
        }
    }
}

}  // namespace kelvo::arm
