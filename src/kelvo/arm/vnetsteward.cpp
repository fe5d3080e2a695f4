// The VNet address-space manager.
#include "kelvo/arm/vnetsteward.hpp"

#include <algorithm>
#include <array>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/interrupt.hpp"
#include "base/ipnet.hpp"
#include "base/log/log.hpp"
#include "base/text.hpp"
#include "cloud/azure/arm.hpp"
#include "cloud/azure/errors.hpp"
#include "cloud/azure/lro.hpp"
#include "kelvo/arm/commonkit.hpp"
#include "kelvo/arm/discoverykit.hpp"
#include "kelvo/arm/res/CaseBlindHelper.hpp"
#include "kelvo/arm/res/VWanManager.hpp"

namespace kelvo::arm {
namespace {

using base::Dict;
using cloud::azure::NetworkManagementClient;
using cloud::azure::VirtualNetwork;
using cloud::azure::VirtualNetworkPeering;

constexpr const char* kApiVersion = cloud::azure::kNetworkApiVersion;
// How long the update waits for a written VNet to leave "Updating" before the peerings and
// hub connections are touched: Azure refuses changes that depend on a VNet still updating.
constexpr int kUpdatingPolls = 40;
// With 40 reads and a wait only between two reads, there are 39 waits of 15 seconds, so the code
// gives up after 585 seconds. Changing either constant also changes the figure in updatingTooLong,
// which is computed from both.
constexpr base::clock::Seconds kUpdatingPollWait{15};

base::log::Logger& logger() { return base::log::getLogger("kelvo.arm.vnetsteward"); }

void logError(const std::string& text) { logger().error("  **Error** " + text); }

// ---- REST

std::string vnetPath(const res::AzureCredential& cred, const std::string& rgName, const std::string& vnetName) {
    return cloud::azure::armPath("/subscriptions/{}/resourceGroups/{}/providers/Microsoft.Network/virtualNetworks/{}",
                                 {cred.getSubId(), rgName, vnetName});
}

std::string hubPath(const std::string& subscription, const std::string& rgName, const std::string& hubName) {
    return cloud::azure::armPath("/subscriptions/{}/resourceGroups/{}/providers/Microsoft.Network/virtualHubs/{}",
                                 {subscription, rgName, hubName});
}

// One request with the service-principal credential's token; the error an answer carries is
// logged here.
Dict sendOnce(const res::AzureCredential& cred, cloud::azure::RawRequest request) {
    // An answer with an error member comes back as an ordinary body, so whoever calls this must
    // test it with isErrorAnswer before using any property. The message is logged here already,
    // and those callers return without logging it again.
    const Dict body = cloud::azure::ArmClient(*cred.getSPC()).sendRaw(request);
    if (base::has(body, "error")) logError(base::textForm(base::at(base::at(body, "error"), "message")));
    return body;
}

bool isErrorAnswer(const Dict& body) { return base::has(body, "error"); }

// ---- peering records

Dict optionalValue(const std::optional<bool>& v) { return v ? Dict(*v) : Dict(); }
Dict optionalValue(const std::optional<std::string>& v) { return v ? Dict(*v) : Dict(); }

Dict peeringProperties(const VirtualNetworkPeering& p) {
    // A value the service left out is stored as null rather than dropped, so the keys are the same
    // for every peering and a reader of the pair records need not test for them.
    return {{"id", optionalValue(p.id())},
            {"name", optionalValue(p.name())},
            {"allow_virtual_network_access", optionalValue(p.allow_virtual_network_access())},
            {"allow_forwarded_traffic", optionalValue(p.allow_forwarded_traffic())},
            {"allow_gateway_transit", optionalValue(p.allow_gateway_transit())},
            {"use_remote_gateways", optionalValue(p.use_remote_gateways())},
            {"remote_virtual_network", {{"id", optionalValue(p.remote_virtual_network_id())}}}};
}

std::string remoteVnetIdOf(const VirtualNetworkPeering& p) {
    // Callers cut this id into segments, so a peering without one stops here with an error that
    // names the peering instead of failing later on an empty id.
    if (const auto id = p.remote_virtual_network_id()) return *id;
    throw base::ValueError(fmt::format("peering {} names no remote VNet", p.name().value_or("")));
}

// ---- CIDRs

struct Cidr {
    std::string text;  // as written in the list
    base::ipnet::Network network;
};

// Every item of the comma-separated list, exactly as written: a blank, an empty item, host
// bits or an IPv6 network refuse the whole list.
std::vector<Cidr> parseCidrList(const std::string& cidrStrList) {
    // The text is kept beside the parsed network because a delete finds its prefix by comparing
    // texts, while the containment test needs the network. The list is returned only once every
    // item has passed, so one bad item at the end still stops the items before it from being
    // applied.
    std::vector<Cidr> out;
    for (const auto item : base::text::split(cidrStrList, ',')) {
        auto network = base::ipnet::Network::parse(std::string(item));
        if (network.version() != 4)
            throw base::ValueError(fmt::format("{} is not an IPv4 network: a VNet takes IPv4 CIDRs only", item));
        out.push_back({std::string(item), network});
    }
    return out;
}

std::vector<base::ipnet::Network> parsePrefixes(const Dict& prefixes) {
    std::vector<base::ipnet::Network> out;
    for (const auto& prefix : prefixes) out.push_back(base::ipnet::Network::parse(prefix.get<std::string>()));
    return out;
}

Dict vnetPrefixTexts(const VirtualNetwork& vnet) { return addressPrefixesOf(vnet.document()); }

// Inside or equal to one of the IPv4 prefixes (the others take no part).
bool isCidrInVnet(const base::ipnet::Network& cidr, const std::vector<base::ipnet::Network>& prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](const base::ipnet::Network& prefix) {
        return prefix.version() == 4 && cidr.subnetOf(prefix);
    });
}

// What a CIDR that changes nothing is told with.
struct Unchanged {
    int level;
    std::string line;
};

// The one rule of the change test and of the update: nullopt when the CIDR changes the prefix
// list as it now reads. Held already (inside or equal to a prefix, or named in the list) is no
// add; outside every prefix is no delete, and so is inside one without being one, as only a
// whole prefix can go.
std::optional<Unchanged> unchangedBy(bool deleteMode, const std::string& cidr, bool inVnet, const Dict& prefixes,
                                     const std::string& vnetName) {
    const bool listed = std::find(prefixes.begin(), prefixes.end(), Dict(cidr)) != prefixes.end();
    if (!deleteMode && (inVnet || listed)) return Unchanged{base::log::INFO, fmt::format("  {} already existed in {}", cidr, vnetName)};
    if (deleteMode && !inVnet) return Unchanged{base::log::INFO, fmt::format("  {} not found in {}", cidr, vnetName)};
    if (deleteMode && !listed) {
        return Unchanged{base::log::ERROR, fmt::format("  **Error** {} lies inside an address prefix of {} but is none "
                                                       "of them: not removed",
                                                       cidr, vnetName)};
    }
    return std::nullopt;
}

// The one walk of the change test and of the guard: each CIDR of the list in order, parsed as it
// is reached, with what leaves it unchanged (nullopt: it changes the prefixes as listed); the walk
// ends where `visit` returns false, and the CIDRs after it are not parsed.
template <typename Visit>
void forEachCidr(bool deleteMode, const std::string& cidrStrList, const VirtualNetwork& vnet, const Visit& visit) {
    // Every CIDR is judged against the prefixes as the VNet object carries them, and no CIDR sees
    // the effect of an earlier one. The same new CIDR given twice is thus reported as a change
    // twice here, while updateAddressSpace, which edits its list as it goes, counts it once.
    const Dict texts = vnetPrefixTexts(vnet);
    const auto prefixes = parsePrefixes(texts);
    const std::string vnetName = vnet.name().value_or("");
    for (const auto item : base::text::split(cidrStrList, ',')) {
        const std::string text(item);
        const auto cidr = base::ipnet::Network::parse(text);
        if (!visit(text, unchangedBy(deleteMode, text, isCidrInVnet(cidr, prefixes), texts, vnetName))) return;
    }
}

// Edits the prefix list for one CIDR that changes it.
void applyCidr(bool deleteMode, const std::string& cidr, Dict& prefixes) {
    if (deleteMode) {
        logger().info("- to remove cidr " + cidr);
        // Erasing needs a valid position, so call this for a delete only after unchangedBy has
        // returned nullopt for the same text and the same list. That result proves the text is
        // present. One matching item is removed.
        prefixes.erase(std::find(prefixes.begin(), prefixes.end(), Dict(cidr)));
        return;
    }
    logger().info("- to add cidr " + cidr);
    prefixes.push_back(cidr);
}

bool isUpdating(const cloud::azure::Model& resource) {
    // A resource without a provisioning state does not count as updating, so the waiting loop ends
    // at once for it.
    return resource.get("provisioning_state") == Dict("Updating");
}

std::string updatingTooLong() {
    // The first read happens before any wait, hence one wait fewer than there are reads: (40 - 1)
    // * 15 gives "is still Updating after 585 seconds". The text has no subject, because callers
    // put the VNet or peering in front of it.
    return fmt::format("is still Updating after {:.0f} seconds", (kUpdatingPolls - 1) * kUpdatingPollWait.count());
}

// The resource as read once it is no longer "Updating" (Azure has applied a write to it), or
// as the last of kUpdatingPolls reads found it; nullopt once it is gone.
template <typename Read>
auto readSettled(const Read& read) -> std::optional<std::invoke_result_t<const Read&>> {
    // The limit is tested before the sleep, so the last read is returned without a useless wait
    // after it. A caller that must know whether the resource settled has to test isUpdating on the
    // result, since running out of reads is not an exception. Read failures other than absence
    // pass through to the caller.
    for (int poll = 1;; ++poll) {
        auto now = cloud::azure::readIfPresent(read);
        if (!now || !isUpdating(*now) || poll == kUpdatingPolls) return now;
        base::clock::sleep(kUpdatingPollWait);
    }
}

// Azure refuses changes that depend on a written VNet until it is no longer "Updating".
void waitWhileUpdating(const NetworkManagementClient& client, const std::string& rgName, const std::string& vnetName) {
    // Running out of time gives an error line but does not stop the caller, which goes on and lets
    // Azure accept or refuse what follows. A VNet that is gone passes without a line here.
    const auto vnet = readSettled([&] { return client.virtual_networks().get(rgName, vnetName); });
    if (vnet && isUpdating(*vnet)) logError(fmt::format("vnet {} {}", vnetName, updatingTooLong()));
}

constexpr const char* kInSync = "FullyInSync";

std::string stateOf(const cloud::azure::Model& resource, const char* member) {
    // An absent member becomes the text form of a null value, so it matches neither "Succeeded"
    // nor "FullyInSync" and the end counts as not in step.
    return base::textForm(resource.get(member).value_or(Dict()));
}

// What the end as read lacks itself: not Succeeded, or its own copy of its remote VNet's
// address space stale; nullopt when it holds that space (the other end may still lack its own).
std::optional<std::string> ownLack(const VirtualNetworkPeering& now) {
    // Updating is tested first because its text tells how long was waited, which the plain state
    // would not. RemoteNotInSync is let through on purpose: this end holds its remote's space and
    // waits on the other one. An end that reads LocalNotInSync, for example, is blamed with "it
    // reads LocalNotInSync".
    if (isUpdating(now)) return updatingTooLong();
    const std::string state = stateOf(now, "provisioning_state");
    if (state != "Succeeded") return "its provisioning state is " + state;
    const std::string level = stateOf(now, "peering_sync_level");
    if (level != kInSync && level != "RemoteNotInSync") return "it reads " + level;
    return std::nullopt;
}

// Succeeded and FullyInSync: nothing to sync on either end.
bool inStep(const VirtualNetworkPeering& now) {
    // This is stricter than ownLack. An end at RemoteNotInSync lacks nothing itself, yet it is not
    // in step, so syncPeeringEnds still sends a sync for it.
    return stateOf(now, "provisioning_state") == "Succeeded" && stateOf(now, "peering_sync_level") == kInSync;
}

// What a re-sync of the far sides did: the pair records, and a description of each end that
// exists and has not taken up the address space (refused, unreadable, not in sync).
struct FarSideSync {
    Dict records = Dict::array();
    std::vector<std::string> unsynced;
};

NetworkManagementClient clientOfSubscription(const std::string& subscription) {
    // The credential is made for the subscription asked for, which lets the two ends of one
    // peering live in different subscriptions. syncPeeringEnds takes this function as its client
    // factory.
    const auto cred = res::YamlSettings().generateAzureCredential(subscription);
    return NetworkManagementClient(*cred.getCSC(), cred.getSubId());
}

// Both ends of each peering but the hub ones brought in step (syncPeeringEnds, the far side
// first; in dry run only told); one record of both sides per peering it got that far with. A
// far side that is gone needs no sync; every other failure of one peering is an error line and
// the next one follows.
FarSideSync syncFarSides(const std::string& subscriptionId, const VirtualNetwork& vnet,
                         const NetworkManagementClient& local_network_client) {
    // The walk runs in dry run too, with its lookups and pair records; only the sync requests are
    // left out, inside syncPeeringEnds. The caller decides from the unsynced list whether the
    // recorded peering sync may be cleared, so an end left out of that list is one the next run
    // will not come back to.
    FarSideSync out;
    const std::string rgName = idSegment(vnet.id().value_or(""), Common::RG_I);
    const std::string vnetName = vnet.name().value_or("");
    logger().info("- Sync peerings");
    const auto peerings = vnet.virtual_network_peerings();
    if (peerings.empty()) {
        logger().info("  No peering found");
        return out;
    }
    for (const auto& listed : peerings) {
        // A peering whose remote VNet belongs to a virtual hub is not synced here. Hub connections
        // are taken down and put back by the guard around the update instead.
        if (res::VWanManager::getVHubNameFromPeering(remoteVnetIdOf(listed))) continue;
        const std::string localPeeringName = listed.name().value_or("");
        PeeringEndName farEnd;
        try {
            // The peering is read again because the VNet object may have been fetched before the
            // address space was written, as it is in updateAddressSpace.
            const auto local = local_network_client.virtual_network_peerings().get(rgName, vnetName, localPeeringName);
            const std::string remoteVnetId = remoteVnetIdOf(local);
            const std::string remoteSubscriptionId = idSegment(remoteVnetId, Common::SUB_I);
            const auto cred = res::YamlSettings().generateAzureCredential(remoteSubscriptionId);
            const auto remote = VnetManager::getRemotePeering(cred, remoteVnetId, local.id().value_or(""));
            if (!remote) {  // gone: nothing to take up
                logError(fmt::format("remote peering of {} not found", localPeeringName));
                continue;
            }
            farEnd = {remoteSubscriptionId, remote->remoteRgName, remote->remoteVnetName,
                      remote->remotePeeringName};
            // The pair is recorded before the sync is tried. It therefore shows both sides as they
            // read beforehand, and it is also there for a peering whose sync then fails.
            out.records.push_back({{"localSubscriptionId", subscriptionId},
                                   {"localRgName", rgName},
                                   {"localVnetName", vnetName},
                                   {"localPeeringName", localPeeringName},
                                   {"localPeering", peeringProperties(local)},
                                   {"remoteSubscriptionId", remoteSubscriptionId},
                                   {"remoteRgName", remote->remoteRgName},
                                   {"remoteVnetName", remote->remoteVnetName},
                                   {"remotePeeringName", remote->remotePeeringName},
                                   {"remotePeering", peeringProperties(remote->remotePeering)}});
        } catch (const cloud::azure::ResourceNotFoundError& e) {  // the peering or its far VNet is gone
            // This handler must stand before the general one. Something that is gone can never
            // take up the address space, so it is not added to the unsynced list; adding it would
            // keep the recorded sync owed on every later run.
            logError(e.what());
            continue;
        } catch (const std::exception& e) {
            logError(e.what());
            // The peering could not be examined, so nothing proves that its far side is up to
            // date. Listing it as unsynced keeps the VNet's sync recorded for another run.
            out.unsynced.push_back(
                fmt::format("the far side of peering {} ({}) has not taken up the address space "
                            "of vnet {}",
                            localPeeringName, e.what(), vnetName));
            continue;
        }
        logger().info(fmt::format("  sync peering {} to {}", farEnd.name, localPeeringName));
        // The position in this array is the order of the syncs: the far end, whose copy of this
        // VNet's space is the stale one, goes first, and the VNet's own end is read again only
        // after that.
        const PeeringEnds ends{farEnd, PeeringEndName{subscriptionId, rgName, vnetName, localPeeringName}};
        // The VNet's own end needs a sync of its own when the far VNet's space changed meanwhile.
        const auto tellOwnEnd = [&](const PeeringEndName& end, const std::string& level) {
            // The callback is called for either end, but the far end already has its line above,
            // so only the VNet's own end is told here. Both the VNet and the peering name are
            // compared because the two ends may share one of them.
            if (end.vnetName != vnetName || end.name != localPeeringName) return;
            logger().info(VnetManager::DryRun()
                              ? fmt::format("  peering {} of vnet {} reads {}: a real run syncs it too",
                                            end.name, vnetName, level)
                              : fmt::format("  sync peering {} of vnet {} too: it reads {}", end.name,
                                            vnetName, level));
        };
        // An end marked gone is left out, since no later run could bring it in step. All other
        // ends become texts that keep the sync recorded.
        for (const auto& end : syncPeeringEnds(ends, clientOfSubscription, tellOwnEnd, VnetManager::DryRun()))
            if (!end.gone) out.unsynced.push_back(end.text());
    }
    return out;
}

// The rule of "a hub connection is in place", asked of the connection's own hub subscription.
std::optional<bool> isInPlace(const Dict& connection) {
    // The connection's id lies under its hub, and the hub may be in another subscription than the
    // VNet, so the credential follows the id. The answer has three values: in place, not in place,
    // and nullopt when the hub cannot be listed. Callers compare with true, so that an unknown
    // answer never removes a connection from the record.
    const cloud::azure::ResourceId id(base::textForm(base::at(connection, "id")));
    const auto cred = res::YamlSettings().generateAzureCredential(id.subscription());
    return res::VWanManager::isConnectionInPlace(NetworkManagementClient(*cred.getCSC(), cred.getSubId()), connection);
}

// A stop asked for while a change was under way: it ends the command once the change is whole,
// saying in what state (and, after it, what the operator has still to do).
void stopIfNoted(const std::string& state, const std::string& after = "") {
    // Without a noted signal this does nothing, so callers may call it after every finished
    // change. With one it leaves by throwing base::Exit, and no code after the call runs;
    // everything that must be on disk or back in Azure has to be done before it.
    const int sig = base::interrupt::noted();
    if (sig == 0) return;
    logger().warning(fmt::format("**Alert** stop requested ({}): {}, the run ends here{}",
                                 base::interrupt::signalName(sig), state, after));
    throw base::Exit{base::interrupt::kStoppedStatus};
}

// The CIDRs of the list that change the prefixes as listed, in list order; a list the update
// would refuse is its base::ValueError.
std::vector<std::string> changingCidrs(bool deleteMode, const std::string& cidrStrList, const VirtualNetwork& vnet) {
    (void)parseCidrList(cidrStrList);
    // The full parse above is needed because the walk does not test the address family. An IPv6
    // item would get through the walk, and the update would refuse it only after the hub
    // connections were already down.
    std::vector<std::string> out;
    forEachCidr(deleteMode, cidrStrList, vnet, [&](const std::string& cidr, const std::optional<Unchanged>& unchanged) {
        if (!unchanged) out.push_back(cidr);
        // The walk is never cut short here, unlike in _isUpdateCidrNeeded, because the whole set
        // of changing CIDRs is wanted for the messages about a stop.
        return true;
    });
    return out;
}

VirtualNetwork vnetNamed(const std::string& vnetId) {
    // The result carries only an id and a name, with no address space and no peerings. It serves
    // to hand a recorded VNet to the code that restores a connection and must not be used where
    // VNet properties are read.
    const cloud::azure::ResourceId id(vnetId);
    return VirtualNetwork(Dict{{"id", vnetId}, {"name", id.name()}});
}

}  // namespace

std::string idSegment(const std::string& id, int position) {
    // The leading slash makes element 0 empty. In "/subscriptions/s1/resourceGroups/rg1" element 2
    // is s1 and element 4 is rg1; a negative position counts from the end, so -1 becomes 5 - 1 = 4
    // and also gives rg1. A position outside the id, on either side, is an error rather than an
    // empty text.
    const auto parts = base::text::split(id, '/');
    const auto n = static_cast<int>(parts.size());
    const int at = position < 0 ? n + position : position;
    if (at < 0 || at >= n) throw base::ValueError(fmt::format("resource id {} has no element {}", id, position));
    return std::string(parts[static_cast<std::size_t>(at)]);
}

std::string UnsyncedEnd::text() const {
    return fmt::format("peering {} of vnet {} ({}) has not taken up the address space of vnet {}", end.name,
                       end.vnetName, why, remoteVnetName);
}

// Returns why a refused write cannot be taken as having changed nothing, or nullopt when the VNet
// reads Succeeded with other prefixes than those written. Only nullopt lets the caller drop its
// record of the write, so each doubtful case has to return a text.
std::optional<std::string> refusedWriteUnsettled(const Dict& vnetNow, const Dict& written) {
    const Dict properties = base::get(vnetNow, "properties", Dict::object());
    if (!readsSucceeded(vnetNow)) return "the VNet reads " + base::textForm(base::get(properties, "provisioningState"));
    Dict held;
    try {
        held = addressPrefixesOf(vnetNow);
    } catch (const base::ValueError& e) {
        return std::string(e.what());  // what it holds is not known
    }
    const auto sorted = [](Dict list) {
        if (list.is_array()) std::sort(list.begin(), list.end());
        return list;
    };
    if (sorted(held) == sorted(written)) return std::string("the VNet holds the prefixes written");
    return std::nullopt;
}

VirtualNetworkPeering freshPeeringBody(Dict doc) {
    // The document is the caller's copy, so erasing does not touch what was read. These two
    // members are the copies of the remote space that the sync is to renew; sending them back
    // would put the old prefixes into the request. A document without a properties object passes
    // unchanged.
    if (doc.contains("properties") && doc["properties"].is_object()) {
        doc["properties"].erase("remoteAddressSpace");
        doc["properties"].erase("remoteVirtualNetworkAddressSpace");
    }
    return VirtualNetworkPeering(doc);
}

std::vector<UnsyncedEnd> syncPeeringEnds(const PeeringEnds& ends, const RemoteClientFactory& clientFor,
                                         const BeforeEndSync& beforeSync, bool dryRun) {
    // The work is done in two passes: each end is synced if it needs it, then both are read back,
    // and only that second reading decides what is reported. Each read waits out an Updating
    // peering and takes a client for that end's own subscription.
    const auto read = [&](const PeeringEndName& end) {
        const auto client = clientFor(end.subscription);
        return readSettled(
            [&] { return client.virtual_network_peerings().get(end.rgName, end.vnetName, end.name); });
    };
    std::array<std::optional<std::string>, 2> failed;  // the read before its sync, or the sync, failed
    for (std::size_t i = 0; i < ends.size(); ++i) {
        const PeeringEndName& end = ends[i];
        try {
            // The end is read right before its own turn and not up front, because syncing the
            // first end can change the level the second one reads. An end that is gone or already
            // in step is sent nothing.
            const auto now = read(end);
            if (!now || inStep(*now)) continue;
            // The callback comes before the dry-run exit, so a dry run can tell what it would
            // sync. It runs inside the try, so an exception from it counts as a failure of this
            // end.
            beforeSync(end, stateOf(*now, "peering_sync_level"));
            if (dryRun) continue;
            // The sync is a write of the peering's own settings with the stale copies stripped,
            // and the last argument asks Azure to sync the remote address space. Waiting for the
            // result here ends this sync before the other end is read.
            clientFor(end.subscription)
                .virtual_network_peerings()
                .begin_create_or_update(end.rgName, end.vnetName, end.name, freshPeeringBody(now->document()),
                                        "true")
                .result();
        } catch (const std::exception& e) {
            // The failure is only kept for now. The other end still gets its turn, and the text is
            // used only if the reading below finds this end lacking.
            failed[i] = e.what();
        }
    }
    // Nothing was sent, so the levels would read as before and both ends would be blamed for a
    // sync that was never tried.
    if (dryRun) return {};
    // Read back: an end is blamed for what it lacks itself; one that only waits on the other
    // end (RemoteNotInSync) is blamed only when nothing else explains it.
    std::array<std::optional<VirtualNetworkPeering>, 2> now;
    std::array<std::optional<std::string>, 2> why;
    bool gone = false;
    for (std::size_t i = 0; i < ends.size(); ++i) {
        try {
            now[i] = read(ends[i]);
            if (!now[i]) gone = true;
            const auto lacking = now[i] ? ownLack(*now[i]) : std::nullopt;
            // When the sync failed, its error explains more than the state it left behind, so it
            // takes precedence. If the end lacks nothing on reading, the earlier failure is
            // dropped, since the goal was reached all the same.
            if (lacking) why[i] = failed[i].value_or(*lacking);
        } catch (const std::exception& e) {
            why[i] = failed[i].value_or(e.what());
        }
    }
    // Reached when neither end lacks anything of its own, yet one may still not be in step. If one
    // end reads FullyInSync and the other RemoteNotInSync, the second is reported with "it reads
    // RemoteNotInSync". When an end is gone this is skipped: the remaining one cannot come in step
    // and is not to blame for it.
    if (!gone && !why[0] && !why[1]) {
        for (std::size_t i = 0; i < ends.size(); ++i)
            if (now[i] && !inStep(*now[i]))
                why[i] = failed[i].value_or("it reads " + stateOf(*now[i], "peering_sync_level"));
    }
    std::vector<UnsyncedEnd> out;
    for (std::size_t i = 0; i < ends.size(); ++i) {
        // With two ends, 1 - i is the index of the opposite one, whose VNet is the one the text
        // names. A read that threw has left a reason, so an end without a reading and without a
        // reason is truly gone.
        if (why[i]) {
            out.push_back({ends[i], ends[1 - i].vnetName, *why[i], false});
        } else if (!now[i]) {
            out.push_back({ends[i], ends[1 - i].vnetName, "it is gone", true});
        }
    }
    return out;
}

std::optional<PeeringFarEnd> lookupRemotePeering(const std::string& remotePeeringVnetId,
                                                 const std::string& localPeerId,
                                                 const RemoteClientFactory& clientFor,
                                                 const PeeringLookupReport& report) {
    using base::log::DEBUG;
    using base::log::INFO;
    const std::string localSubscriptionId = idSegment(localPeerId, DiscoveryKit::SUB_I);
    const std::string localRgName = idSegment(localPeerId, DiscoveryKit::RG_I);
    const std::string localVnetName = idSegment(localPeerId, DiscoveryKit::VNET_I);
    const std::string localPeeringName = idSegment(localPeerId, DiscoveryKit::PEER_I);
    if (!report.header.empty()) report.write(INFO, report.header);
    report.write(DEBUG, "  local subscription id: " + localSubscriptionId);
    report.write(DEBUG, "  local resource group: " + localRgName);
    report.write(DEBUG, "  local vnet name: " + localVnetName);
    report.write(INFO, "  local peering name: " + localPeeringName);

    const std::string remoteRgName = idSegment(remotePeeringVnetId, DiscoveryKit::RG_I);
    const std::string remoteVnetName = idSegment(remotePeeringVnetId, DiscoveryKit::VNET_I);
    const std::string remoteSubscriptionId = idSegment(remotePeeringVnetId, DiscoveryKit::SUB_I);
    report.write(DEBUG, "  expected remote subscription id: " + remoteSubscriptionId);
    report.write(DEBUG, "  expected remote resource group: " + remoteRgName);
    report.write(DEBUG, "  expected remote vnet name: " + remoteVnetName);

    const auto client = clientFor(remoteSubscriptionId);
    // Failures of the listing are not caught here. A caller can thus tell a far VNet that does not
    // exist, which arrives as an exception, from one that exists without a peering back, which is
    // nullopt.
    const auto peerings = client.virtual_network_peerings().list(remoteRgName, remoteVnetName).all();
    for (const auto& peering : peerings) {
        const std::string farEnd = peering.remote_virtual_network_id().value_or("");
        // The far VNet's peerings are matched by where they point, by resource group and VNet
        // name, because the two ends of a peering may have different names. The first match is
        // returned.
        if (idSegment(farEnd, DiscoveryKit::RG_I) != localRgName) continue;
        if (idSegment(farEnd, DiscoveryKit::VNET_I) != localVnetName) continue;
        const std::string name = peering.name().value_or("");
        report.write(INFO, report.foundLabel + name);
        return PeeringFarEnd{remoteRgName, remoteVnetName, name, peering};
    }
    report.write(INFO, "  failed to found remote peering info");
    return std::nullopt;
}

void VnetManager::setDryRun() { dryRun_ = true; }

void VnetManager::setChangeRecords(const std::filesystem::path& folder, const std::filesystem::path& earlierFile,
                                   const std::vector<std::string>& subscriptions) {
    // Building the records reads them from disk, so an unreadable one throws here, before any VNet
    // is touched. The set of VNets already told of belongs to the former records and is emptied
    // with them.
    changeRecords_.emplace(folder, earlierFile, subscriptions);
    toldUnfinished_.clear();
}

VnetChangeRecords& VnetManager::changeRecords() {
    if (!changeRecords_) throw base::ValueError("no change records set: a VNet is changed only with them");
    return *changeRecords_;
}

// The reference points into the stored records and ends when setChangeRecords or resetForTest
// replaces them, so do not keep it beyond one change.
VnetChangeRecord& VnetManager::changeRecordOf(const std::string& vnetId) { return changeRecords().of(vnetId); }

void VnetManager::resetForTest() {
    dryRun_ = false;
    changeRecords_.reset();
    toldUnfinished_.clear();
}

std::optional<VirtualNetwork> VnetManager::getVnet(const std::string& vnetName,
                                                   const NetworkManagementClient& network_client,
                                                   const std::optional<std::string>& resource_group) {
    for (const auto& vnet : network_client.virtual_networks().list_all()) {
        if (vnet.name() != vnetName) continue;
        // Without a resource group, the first VNet of that name in the subscription's listing is
        // taken, even if another group holds one of the same name. The VNet name is compared
        // exactly, the group without regard to letter case.
        if (!resource_group) return vnet;
        if (res::case_insensitive_equal(idSegment(vnet.id().value_or(""), DiscoveryKit::RG_I), *resource_group))
            return vnet;
    }
    return std::nullopt;
}

Dict VnetManager::getVnetWithRest(const res::AzureCredential& cred, const std::string& rgName,
                                  const std::string& vnetName, const std::string& apiVersion) {
    return sendOnce(cred, {"GET", vnetPath(cred, rgName, vnetName), {{"api-version", apiVersion}}, {}, std::nullopt});
}

void VnetManager::updateVnetWithRest(const res::AzureCredential& cred, const std::string& rgName,
                                     const std::string& vnetName, const Dict& prop, const std::string& apiVersion) {
    // There are three ways out, and writeAddressSpace depends on telling them apart: a normal
    // return means the write ended well, HttpResponseError means the request itself was refused,
    // and WriteNotEnded means nobody knows. The two try blocks separate sending from waiting,
    // because the same exception type means different things in each.
    std::optional<cloud::azure::Poller> write;
    try {
        write = cloud::azure::Poller::begin(cloud::azure::ArmClient(*cred.getSPC()), "PUT",
                                            vnetPath(cred, rgName, vnetName), apiVersion, prop, {200, 201},
                                            cloud::azure::FinalState::AzureAsyncOperation);
    } catch (const cloud::azure::HttpResponseError&) {
        throw;  // refused: nothing changed
    } catch (const std::exception& e) {
        throw WriteNotEnded(e.what());  // no answer: it may have been carried out
    }
    try {
        // By now Azure has accepted the write, so an HTTP error here, too, is no refusal and
        // becomes WriteNotEnded. Letting it through would make the caller treat an accepted write
        // as one that may never have started.
        write->result();
    } catch (const std::exception& e) {
        throw WriteNotEnded(e.what());
    }
}

std::optional<PeeringFarEnd> VnetManager::getRemotePeering(const res::AzureCredential& cred,
                                                           const std::string& remotePeeringVnetId,
                                                           const std::string& localPeerId) {
    const PeeringLookupReport report{[](int level, const std::string& line) { logger().log(level, line); }, "",
                                     "  remote peering name: "};
    // The factory ignores the subscription it is asked for and uses the given credential. That
    // credential must therefore belong to the far VNet's subscription, as the one syncFarSides
    // makes does.
    return lookupRemotePeering(
        remotePeeringVnetId, localPeerId,
        [&](const std::string&) { return NetworkManagementClient(*cred.getCSC(), cred.getSubId()); }, report);
}

Dict VnetManager::syncPeerings(const Dict& YAML, const std::string& subscriptionId, const VirtualNetwork& vnet,
                               const NetworkManagementClient& local_network_client) {
    (void)YAML;  // accepted for the callers' sake; nothing in it bears on the re-sync
    // Only the pair records are returned; the list of unsynced ends is dropped. Code that has to
    // settle a recorded peering sync must call syncFarSides itself, as updateAddressSpace and
    // finishPeeringSync do.
    return syncFarSides(subscriptionId, vnet, local_network_client).records;
}

bool VnetManager::_isUpdateCidrNeeded(const VnetCidrArgs& args, const std::string& cidrStrList,
                                      const VirtualNetwork& vnet) {
    bool needed = false;
    // The walk stops at the first CIDR that changes something. For a list of one held CIDR, one
    // new one and a third, only the first gets its line and the third is not even parsed here;
    // changingCidrs checks the full list afterwards. The update tells the unchanged ones again if
    // it goes ahead.
    forEachCidr(args.deleteMode, cidrStrList, vnet, [&](const std::string&, const std::optional<Unchanged>& unchanged) {
        if (!unchanged) {
            needed = true;
            return false;
        }
        logger().log(unchanged->level, unchanged->line);
        return true;
    });
    return needed;
}

VnetManager::GuardedUpdate VnetManager::_updateVHubConnecton(Update method) {
    return [method](const VnetCidrArgs& args, const std::string& cidrStrList, const Dict& YAML,
                    const VirtualNetwork& vnet) -> Dict {
        // The cheap test comes first because hub connections are cut only when the list really
        // changes something. From here the order is fixed: validate the list, refuse a VNet with
        // an unfinished change, take connections down, run the update, put them back, and only
        // then act on a stop.
        if (!_isUpdateCidrNeeded(args, cidrStrList, vnet)) return Dict::array();
        const std::string vnetId = vnet.id().value_or("");
        const std::string vnetName = vnet.name().value_or("");
        // A list the update would refuse touches nothing.
        ChangeOutcome outcome{changingCidrs(args.deleteMode, cidrStrList, vnet)};
        // A new change must not start on top of one still owed, as its records would mix with
        // those of the old one. A dry run writes no records and may go on. A VNet already reported
        // by finishRecordedChanges is skipped quietly, compared in lower case because Azure ids
        // differ in letter case.
        if (!DryRun() && changeRecords().owes(vnetId)) {
            if (toldUnfinished_.contains(base::text::lower(vnetId))) return Dict::array();  // its error line is above
            throw base::ValueError(fmt::format("{} still holds a change of vnet {} that could not be finished: it is not "
                                               "changed until that is (run again once the errors above are mended)",
                                               changeRecordOf(vnetId).file().string(), vnetName));
        }
        VnetChangeRecord& record = changeRecordOf(vnetId);
        Dict returned_value = Dict::array();
        {
            // From the first delete until the connections are back, a stop waits.
            const base::interrupt::StopSignals stopSignals;
            // Filled one by one through recordFirst, so that if the deletes fail halfway the
            // handlers below still know which connections were dealt with. The record is written
            // before the list grows, which keeps the file at least as complete as the memory.
            Dict taken = Dict::array();  // to be put back, in delete order
            const auto recordFirst = [&](const cloud::azure::HubVirtualNetworkConnection& connection) {
                record.addConnection(vnetId, connection.serialize());
                taken.push_back(connection.serialize());
            };
            try {
                // On success the list is replaced by the one the delete returns. Until that
                // assignment, the entries pushed by recordFirst are what the handlers put back.
                taken = res::VWanManager::getSerialize(res::VWanManager::deleteVHubConnection(vnet, YAML, recordFirst));
                for (const auto& connection : taken) logger().detail("  saved connection " + base::jsonCompact(connection));
                // A stop asked for during the deletes: the VNet is left as it was.
                if (base::interrupt::noted() == 0) returned_value = method(args, cidrStrList, YAML, vnet, outcome);
            } catch (const base::Exit&) {  // a stop ends the run: the VNet keeps its hub connections all the same
                // base::Exit has its own handler so that the connections are restored and the exit
                // goes on unchanged, without a second message about the stop.
                putBackConnections(vnet, YAML, taken);
                throw;
            } catch (const std::exception& e) {
                // The connections are restored before the stop is looked at, because
                // stopIfNotedAfter may throw base::Exit and nothing after it would run. That exit
                // would also replace the present exception, hence the error line for it first.
                const bool back = putBackConnections(vnet, YAML, taken);
                // The note of a stop goes with the guard: the stop is told, and made, here.
                if (base::interrupt::noted() != 0) logError(fmt::format("vnet {}: {}", vnetName, e.what()));
                stopIfNotedAfter(vnetName, args.deleteMode, outcome, back);
                throw;
            }
            const bool back = putBackConnections(vnet, YAML, taken);
            stopIfNotedAfter(vnetName, args.deleteMode, outcome, back);
        }
        return returned_value;
    };
}

void VnetManager::stopIfNotedAfter(const std::string& vnetName, bool deleteMode, const ChangeOutcome& outcome,
                                   bool connectionsBack) {
    const std::string cidrs = fmt::to_string(fmt::join(outcome.cidrs, ", "));
    const std::string connections =
        "vnet " + vnetName +
        (connectionsBack ? " has its hub connections back"
                         : " does not have all its hub connections back (the lines above name each one that is not)");
    switch (outcome.end) {
    case WriteEnd::Succeeded:
        stopIfNoted(connections, fmt::format("; {} {}", cidrs, deleteMode ? "removed from it" : "added to it"));
        return;
    case WriteEnd::NotEnded:
        // While the write is still owed, putBackConnections restores nothing and returns true only
        // if no connection had been taken. So the connections count as back here only when there
        // were none to put back.
        stopIfNoted(connectionsBack ? connections : "vnet " + vnetName + " keeps its hub connections down",
                    fmt::format("; the write of its address space ({} {}) was sent and not seen to end: the next "
                                "run reads it back and finishes it",
                                cidrs, deleteMode ? "removed" : "added"));
        return;
    case WriteEnd::NotSent:
    case WriteEnd::Refused:
        stopIfNoted(connections, fmt::format("; {} {} (run the command again for that)", cidrs,
                                deleteMode ? "not removed from it" : "not added to it"));
        return;
    }
}

bool VnetManager::putBackConnections(const VirtualNetwork& vnet, const Dict& YAML, const Dict& taken) {
    const std::string vnetId = vnet.id().value_or("");
    VnetChangeRecord& record = changeRecordOf(vnetId);
    if (record.holdsAddressWrite(vnetId)) {
        // Azure takes no connection to a VNet whose last write has not ended Succeeded.
        for (const auto& connection : taken) {
            logger().warning(
                fmt::format("  **Alert** hub connection {} of vnet {} stays down until the VNet's address "
                            "space is written: it stays in {} for the next run",
                            base::textForm(base::at(connection, "name")), vnet.name().value_or(""),
                            record.file().string()));
        }
        // With an empty list nothing is down, so the answer is still true; otherwise the
        // connections remain in the record, and finishConnection takes them up once the address
        // space has been written.
        return taken.empty();
    }
    res::VWanManager::restoreVhcConnection(vnet, YAML, taken);
    if (res::YamlSettings().isDryRun()) return true;  // nothing was taken down
    bool back = true;
    for (const auto& connection : taken) {
        const auto inPlace = isInPlace(connection);
        // The restore call alone is not taken as proof. A connection leaves the record only after
        // it has been seen in its hub; both "not back" and "cannot tell" keep it there, so the
        // next run looks again.
        if (inPlace == true) {
            record.removeConnection(vnetId, base::textForm(base::at(connection, "id")));
            continue;
        }
        back = false;
        logError(fmt::format("hub connection {} of vnet {} {}: it stays in {} for the next run",
                             base::textForm(base::at(connection, "name")), vnet.name().value_or(""),
                             inPlace ? "is not back" : "cannot be told to be back (its hub cannot be listed)",
                             record.file().string()));
    }
    return back;
}

void VnetManager::finishRecordedChanges() {
    const auto held = changeRecords().held();
    if (held.empty()) return;
    const base::interrupt::StopSignals stopSignals;  // what is put back is finished first
    for (VnetChangeRecord* record : held) {
        logger().warning(fmt::format("**Alert** {} holds VNet changes an earlier run did not finish: they come first",
                                     record->file().string()));
        // A copy, because finishing a VNet removes members and whole entries from the record while
        // this loop is running.
        const Dict entries = record->entries();
        for (const auto& [vnetId, entry] : entries.items()) finishVnet(*record, vnetId, entry);
        // In a dry run the entries stay by design, so what is left is no failure and is not
        // reported as one.
        if (DryRun() || res::YamlSettings().isDryRun()) continue;
        for (const auto& [vnetId, entry] : record->entries().items()) {
            // Whatever is still in the record after the attempt is owed. Noting the VNet here
            // makes the guard skip it later in the same run without repeating this error.
            toldUnfinished_.insert(base::text::lower(vnetId));
            logger().error(fmt::format("**Error** {} still holds what could not be put back for vnet {}: it is not "
                                       "changed until it is (run again once the errors above are mended)",
                                       record->file().string(), cloud::azure::ResourceId(vnetId).name()));
        }
    }
    stopIfNoted("the recorded changes are finished");
}

void VnetManager::finishVnet(VnetChangeRecord& record, const std::string& vnetId, const Dict& entry) {
    // Gone, or not known to be there: nothing of it is finished.
    if (dropIfGone(record, vnetId, entry) != false) return;
    // The VNet's peerings and hub connections wait for its address space write.
    if (entry.contains("addressSpace") && !finishAddressWrite(record, vnetId)) return;
    // The entry is the state at the start of the run. The steps take from the record what they
    // finish, so a later step that fails loses nothing already done.
    if (base::isTrue(base::get(entry, "peeringSync"))) finishPeeringSync(record, vnetId);
    for (const auto& connection : base::get(entry, "hubConnections", Dict::array()))
        finishConnection(record, vnetId, connection);
}

// Returns false when the VNet was read, true when it is gone, and nullopt when the read failed in
// a way that proves neither. Only the second drops the entry, because dropping it wrongly would
// lose the only note of connections that are down.
std::optional<bool> VnetManager::dropIfGone(VnetChangeRecord& record, const std::string& vnetId, const Dict& entry) {
    const cloud::azure::ResourceId id(vnetId);
    try {
        const auto cred = res::YamlSettings().generateAzureCredential(id.subscription());
        NetworkManagementClient(*cred.getCSC(), cred.getSubId()).virtual_networks().get(id.resourceGroup(), id.name());
        return false;
    } catch (const cloud::azure::ResourceNotFoundError& e) {
        // Not every 404 proves the VNet gone, so the code is checked too. One that does not name
        // the VNet or its group falls through to the error line, and the entry stays.
        if (namesVnetGone(e.code())) {
            std::vector<std::string> connections;
            for (const auto& connection : base::get(entry, "hubConnections", Dict::array()))
                connections.push_back(base::textForm(base::at(connection, "name")));
            logger().warning(fmt::format(
                "  **Alert** vnet {} is gone ({}): nothing is left to write, sync or reconnect for it, so {} {}{}; the "
                "far ends of its peerings are left as Azure shows them",
                id.name(), e.code(), DryRun() ? "a real run takes its entry out of" : "its entry leaves",
                record.file().string(),
                connections.empty()
                    ? ""
                    : fmt::format(" (its hub connections are not re-created: {})", fmt::join(connections, ", "))));
            // A dry run keeps the entry on disk but still returns true, so that no write, sync or
            // reconnection is announced for a VNet that no longer exists.
            if (!DryRun()) record.dropVnet(vnetId);
            return true;
        }
        logError(fmt::format("vnet {} cannot be read ({}): its entry stays in {} for the next run", id.name(), e.what(),
                             record.file().string()));
    } catch (const std::exception& e) {
        logError(fmt::format("vnet {} cannot be read ({}): its entry stays in {} for the next run", id.name(), e.what(),
                             record.file().string()));
    }
    return std::nullopt;
}

bool VnetManager::dropIfHubGone(VnetChangeRecord& record, const std::string& vnetId, const Dict& connection) {
    const std::string connectionId = base::textForm(base::at(connection, "id"));
    // The connection's id contains the path of its hub, so subscription, group and hub name are
    // all taken from it. The hub is then read directly, because a failed listing alone does not
    // tell a deleted hub from one that cannot be reached.
    const cloud::azure::ResourceId hub(connectionId);
    try {
        const auto cred = res::YamlSettings().generateAzureCredential(hub.subscription());
        cloud::azure::ArmClient(*cred.getCSC())
            .send("GET", hubPath(hub.subscription(), hub.resourceGroup(), hub.name()), kApiVersion)
            .expect({200});
        return false;
    } catch (const cloud::azure::ResourceNotFoundError& e) {
        if (!namesVnetGone(e.code())) return false;
        logger().warning(fmt::format(
            "  **Alert** hub {} of hub connection {} of vnet {} is gone ({}): the connection has nothing left to "
            "re-create, so {} {}",
            hub.name(), base::textForm(base::at(connection, "name")), cloud::azure::ResourceId(vnetId).name(), e.code(),
            DryRun() ? "a real run takes it out of" : "it leaves", record.file().string()));
        if (!DryRun()) record.removeConnection(vnetId, connectionId);
        return true;
    } catch (const std::exception&) {
        return false;  // not known to be gone: the caller's line says it stays
    }
}

bool VnetManager::finishAddressWrite(VnetChangeRecord& record, const std::string& vnetId) {
    const cloud::azure::ResourceId id(vnetId);
    const std::string left =
        fmt::format("  **Alert** the address space write of vnet {} did not end Succeeded (left by an earlier run)", id.name());
    try {
        const PrefixChange change = *record.addressWrite(vnetId);
        const auto cred = res::YamlSettings().generateAzureCredential(id.subscription());
        Dict vnetJson = getVnetWithRest(cred, id.resourceGroup(), id.name(), kApiVersion);
        if (isErrorAnswer(vnetJson)) return false;  // logged by the read
        const auto rewrite = change.onto(vnetJson);
        if (!rewrite.send) {
            logger().warning(left + ": its change is in place and the VNet reads Succeeded, nothing to write");
        } else {
            logger().warning(fmt::format("{}: {} {}", left, DryRun() ? "a real run writes it again," : "written again,",
                                         base::jsonCompact(rewrite.prefixes)));
        }
        if (!rewrite.keptBeyond.empty())
            logger().warning("  **Alert** " + PrefixChange::keptBeyondText(id.name(), rewrite.keptBeyond));
        // True means that peerings and connections may follow. A dry run returns it as well, so
        // that the remaining steps are told too.
        if (DryRun()) return true;
        if (!rewrite.send) {
            record.clearAddressWrite(vnetId);
            return true;
        }
        // Only the prefix list is replaced in the document just read. The write sends the whole
        // VNet, so its other settings go back as they are now and not as they were when the
        // earlier run stopped.
        base::at(base::at(vnetJson, "properties"), "addressSpace")["addressPrefixes"] = rewrite.prefixes;
        // A refused write also counts as finished: the VNet is as it was and the record of the
        // write has been cleared, so there is nothing left for the later steps to wait for.
        return writeAddressSpace(cred, vnetId, vnetJson, rewrite.change) != WriteEnd::NotEnded;
    } catch (const std::exception& e) {
        logError(e.what());
        return false;
    }
}

void VnetManager::finishPeeringSync(VnetChangeRecord& record, const std::string& vnetId) {
    const cloud::azure::ResourceId id(vnetId);
    logger().warning(fmt::format("  **Alert** the far sides of the peerings of vnet {} have still to take up its "
                                 "address space (left by an earlier run)",
                                 id.name()));
    try {
        const auto cred = res::YamlSettings().generateAzureCredential(id.subscription());
        const NetworkManagementClient client(*cred.getCSC(), cred.getSubId());
        // The wait comes before the VNet is read for the sync, so that its peerings are those of
        // the settled VNet.
        waitWhileUpdating(client, id.resourceGroup(), id.name());
        const auto synced =
            syncFarSides(id.subscription(), client.virtual_networks().get(id.resourceGroup(), id.name()), client);
        if (!DryRun()) settlePeeringSync(record, vnetId, synced.unsynced);
    } catch (const std::exception& e) {
        logError(e.what());
    }
}

void VnetManager::finishConnection(VnetChangeRecord& record, const std::string& vnetId, const Dict& connection) {
    const std::string name = base::textForm(base::at(connection, "name"));
    const std::string vnetName = cloud::azure::ResourceId(vnetId).name();
    const bool dryRun = res::YamlSettings().isDryRun();
    try {
        // Asked before anything is created, since the earlier run may have put the connection back
        // and stopped before it could clear the record.
        const auto wasInPlace = isInPlace(connection);
        if (wasInPlace == true) {
            logger().info(fmt::format("  hub connection {} of vnet {} is in place", name, vnetName));
            if (!dryRun) record.removeConnection(vnetId, base::textForm(base::at(connection, "id")));
            return;
        }
        // A hub that cannot be listed may be gone, and then nothing of the connection is owed.
        if (!wasInPlace && dropIfHubGone(record, vnetId, connection)) return;
        logger().warning(
            fmt::format("  **Alert** hub connection {} of vnet {} is missing (left by an earlier run): "
                        "{} from its record",
                        name, vnetName, dryRun ? "a real run re-creates it" : "re-created"));
        // The stored connection is complete enough to restore on its own, so a VNet with just id
        // and name, an empty settings object and a list of one are passed.
        res::VWanManager::restoreVhcConnection(vnetNamed(vnetId), Dict::object(), Dict::array({connection}));
        if (dryRun) return;
        // Checked again after the restore, and only a clear yes clears the record. An exception in
        // any step is logged below and does not keep the VNet's other connections from being
        // tried.
        const auto inPlace = isInPlace(connection);
        if (inPlace == true) {
            record.removeConnection(vnetId, base::textForm(base::at(connection, "id")));
            return;
        }
        logError(fmt::format("hub connection {} of vnet {} {}", name, vnetName,
                             inPlace ? "is not back" : "cannot be told to be back (its hub cannot be listed)"));
    } catch (const std::exception& e) {
        logError(e.what());
    }
}

Dict VnetManager::updateVnetCidr(const VnetCidrArgs& args, const std::string& cidrStrList, const Dict& YAML,
                                 const VirtualNetwork& vnet) {
    // The wrapper is built once and holds only the function to run; the state of a change lives in
    // each call and in the records.
    static const GuardedUpdate guarded = _updateVHubConnecton(&updateAddressSpace);
    return guarded(args, cidrStrList, YAML, vnet);
}

Dict VnetManager::updateAddressSpace(const VnetCidrArgs& args, const std::string& cidrStrList,
                                     const Dict& /*YAML: nothing in it bears on the change*/,
                                     const VirtualNetwork& vnet, ChangeOutcome& outcome) {
    const std::string id = vnet.id().value_or("");
    const std::string rgName = idSegment(id, Common::RG_I);
    const std::string subscriptionId = idSegment(id, Common::SUB_I);
    const std::string vnetName = vnet.name().value_or("");
    const auto cred = res::YamlSettings().generateAzureCredential(subscriptionId);
    const NetworkManagementClient local_network_client(*cred.getCSC(), cred.getSubId());

    // The VNet is read again and edited from that answer, not from the object passed in, because
    // the body of the write must carry its current settings and prefixes. The CIDRs are therefore
    // judged a second time below, and the outcome is updated to those actually applied.
    Dict vnetJson = getVnetWithRest(cred, rgName, vnetName, kApiVersion);
    Dict peeringPairList = Dict::array();
    if (isErrorAnswer(vnetJson)) return peeringPairList;  // logged by the read; nothing to edit
    // Copied before the edits, since PrefixChange::between needs the prefixes on both sides of the
    // change and the reference below alters the document in place.
    const Dict before = addressPrefixesOf(vnetJson);
    Dict& prefixes = base::at(base::at(base::at(vnetJson, "properties"), "addressSpace"), "addressPrefixes");
    const auto vnetIpAddressSpace = parsePrefixes(prefixes);

    std::vector<std::string> applied;
    for (const auto& cidr : parseCidrList(cidrStrList)) {
        const bool inVnet = isCidrInVnet(cidr.network, vnetIpAddressSpace);
        if (const auto unchanged = unchangedBy(args.deleteMode, cidr.text, inVnet, prefixes, vnetName)) {
            logger().log(unchanged->level, unchanged->line);
            continue;
        }
        applyCidr(args.deleteMode, cidr.text, prefixes);
        applied.push_back(cidr.text);
    }
    // Nothing was applied, so no write is sent and no record is made.
    if (applied.empty()) return peeringPairList;
    outcome.cidrs = applied;

    logger().info("- update cidr(s) in vnet");
    const bool hasPeerings = !vnet.virtual_network_peerings().empty();
    VnetChangeRecord& record = changeRecordOf(id);
    if (!DryRun()) {
        // Until the ends have taken up the new space, a stopped run leaves it to the next.
        if (hasPeerings) record.setPeeringSync(id, true);
        // Syncs and hub connections want a VNet whose write has ended Succeeded; a refused one
        // left it as it was.
        outcome.end = writeAddressSpace(cred, id, vnetJson, PrefixChange::between(before, prefixes));
        // The recorded write and the recorded peering sync both stay for the next run. A sync now
        // would rest on an address space whose state is not known. A refused write goes on
        // instead, and the sync then settles the flag set above.
        if (outcome.end == WriteEnd::NotEnded) return peeringPairList;
    }
    if (hasPeerings) {
        auto synced = syncFarSides(subscriptionId, vnet, local_network_client);
        peeringPairList = std::move(synced.records);
        if (!DryRun()) settlePeeringSync(record, id, synced.unsynced);
    }
    return peeringPairList;
}

VnetManager::WriteEnd VnetManager::writeAddressSpace(const res::AzureCredential& cred, const std::string& vnetId,
                                                     const Dict& vnetJson, const PrefixChange& change) {
    const cloud::azure::ResourceId vnet(vnetId);
    VnetChangeRecord& record = changeRecordOf(vnetId);
    const Dict& prefixes = base::at(base::at(base::at(vnetJson, "properties"), "addressSpace"), "addressPrefixes");
    // Recorded before the request goes out. In the other order, a run killed between the two would
    // leave a write in Azure that no later run knows of.
    record.setAddressWrite(vnetId, change);
    std::string why;
    try {
        updateVnetWithRest(cred, vnet.resourceGroup(), vnet.name(), vnetJson, kApiVersion);
        record.clearAddressWrite(vnetId);
        return WriteEnd::Succeeded;
    } catch (const WriteNotEnded& e) {
        why = e.what();
    } catch (const cloud::azure::HttpResponseError& e) {
        // A refusal is checked against the VNet itself before it is believed. The record is
        // cleared only if the VNet reads Succeeded and does not hold the prefixes written;
        // otherwise the write counts as not ended, with both reasons in the message.
        const auto unsettled = refusalUnsettled(cred, vnet, prefixes);
        if (!unsettled) {  // the VNet is as it was
            logError(e.what());
            record.clearAddressWrite(vnetId);
            return WriteEnd::Refused;
        }
        why = std::string(e.what()) + "; " + *unsettled;
    }
    logError(fmt::format(
        "the address space write of vnet {} did not end Succeeded ({}): it stays in {}, and the "
        "next run writes it again before it syncs the VNet's peerings and puts back its hub "
        "connections",
        vnet.name(), why, record.file().string()));
    return WriteEnd::NotEnded;
}

std::optional<std::string> VnetManager::refusalUnsettled(const res::AzureCredential& cred,
                                                         const cloud::azure::ResourceId& vnet, const Dict& written) {
    // This runs while the refusal is being handled, so a failed read back must not escape and hide
    // it. It is turned into one more reason to keep the write recorded.
    try {
        const Dict now = getVnetWithRest(cred, vnet.resourceGroup(), vnet.name(), kApiVersion);
        if (isErrorAnswer(now)) return std::string("the VNet cannot be read back");  // logged by the read
        return refusedWriteUnsettled(now, written);
    } catch (const std::exception& e) {
        return std::string("the VNet cannot be read back: ") + e.what();
    }
}

void VnetManager::settlePeeringSync(VnetChangeRecord& record, const std::string& vnetId,
                                    const std::vector<std::string>& unsynced) {
    // The flag covers the VNet as a whole. One unsynced end keeps it set, and the next run walks
    // all the peerings again; those already in step are read but sent nothing.
    if (unsynced.empty()) {
        record.setPeeringSync(vnetId, false);
        return;
    }
    for (const auto& end : unsynced)
        logError(fmt::format("{}: its sync stays in {} for the next run", end, record.file().string()));
}

}  // namespace kelvo::arm
