// The VNet-prefix command kelvo.arm.add_nrvs_cidr.
#include "kelvo/arm/_add_nrvs_cidr.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <utility>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/ipnet.hpp"
#include "base/log/log.hpp"
#include "base/retry.hpp"
#include "base/interrupt.hpp"
#include "base/text.hpp"
#include "cloud/azure/errors.hpp"
#include "cloud/azure/network.hpp"
#include "kelvo/arm/discoverykit.hpp"
#include "kelvo/arm/res/VWanManager.hpp"
#include "kelvo/arm/vnetchanges.hpp"
#include "kelvo/core/config_checker.hpp"
#include "kelvo/logsetup.hpp"

namespace kelvo::arm::_add_nrvs_cidr {
namespace {

using base::Dict;
using cloud::azure::NetworkManagementClient;
using cloud::azure::VirtualNetwork;
using cloud::azure::VirtualNetworkPeering;

base::log::Logger& logger() { return base::log::getLogger("kelvo"); }

void print(const std::string& line) { std::cout << line << std::endl; }

std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// A VNet read without its prefix list is addressPrefixesOf's base::ValueError: never no prefixes.
Dict prefixesOf(const VirtualNetwork& vnet) { return addressPrefixesOf(vnet.document()); }

// ---- Where a run keeps the two ends of the peering it takes down: until both are back, and
// in sync, a later run from any folder puts them back before anything else.

namespace fs = std::filesystem;

// One file per subscription and VNet: "add_nrvs_cidr-pending.<subscription>.<vnet>.json".
constexpr const char* kRecordKind = "add_nrvs_cidr";
// What an earlier version left in its working directory.
constexpr const char* kWorkingDirRecord = "add_nrvs_cidr-pending.json";

PendingChangeFile recordFile(const fs::path& path) {
    return PendingChangeFile(path, "a peering taken down", "both ends of the peering it names are back");
}

std::string textIn(const Dict& d, const char* key, const std::string& what, const PendingChangeFile& file) {
    if (!d.contains(key) || !d[key].is_string()) file.refuse(what + " has no " + key);
    return d[key].get<std::string>();
}

Dict toDict(const PeeringEndName& end) {
    return {{"subscription", end.subscription},
            {"resourceGroup", end.rgName},
            {"vnet", end.vnetName},
            {"name", end.name}};
}

PeeringEndName endNameFromDict(const Dict& d, const PendingChangeFile& file) {
    if (!d.is_object()) file.refuse("a peering end is no JSON object");
    const auto text = [&](const char* key) { return textIn(d, key, "a peering end", file); };
    return {text("subscription"), text("resourceGroup"), text("vnet"), text("name")};
}

// The VNet's address-space write, from just before it is sent until it has ended Succeeded: Azure
// may have carried out one whose end is not known, and a VNet whose last write did not end
// Succeeded takes no peering until a write of it does.
struct AddressWrite {
    std::string subscription, rgName, vnetName;
    PrefixChange change;  // the whole list written, and the change it makes

    Dict toDict() const {
        Dict d = {{"subscription", subscription},
                  {"resourceGroup", rgName},
                  {"vnet", vnetName},
                  {"addressPrefixes", change.prefixes()}};
        if (const auto made = change.changeDict()) d[PrefixChange::kChangeKey] = *made;
        return d;
    }
    static AddressWrite fromDict(const Dict& d, const PendingChangeFile& file) {
        if (!d.is_object()) file.refuse("addressSpace is no JSON object");
        const auto text = [&](const char* key) { return textIn(d, key, "addressSpace", file); };
        const Dict* made = d.contains(PrefixChange::kChangeKey) ? &d[PrefixChange::kChangeKey] : nullptr;
        if (!d.contains("addressPrefixes") || !d["addressPrefixes"].is_array())
            file.refuse("addressSpace has no list of addressPrefixes");
        return {text("subscription"), text("resourceGroup"), text("vnet"),
                PrefixChange::fromRecord(d["addressPrefixes"], made, file, "addressSpace")};
    }
};

// One peering end, enough to delete it and to put it back as it was read.
struct PeeringEnd {
    PeeringEndName at;
    Dict record;  // the whole peering as read before the delete

    Dict toDict() const {
        Dict d = _add_nrvs_cidr::toDict(at);
        d["peering"] = record;
        return d;
    }
    static PeeringEnd fromDict(const Dict& d, const PendingChangeFile& file) {
        PeeringEnd end{endNameFromDict(d, file), {}};
        if (!d.contains("peering") || !d["peering"].is_object()) file.refuse("a peering end has no peering");
        end.record = d["peering"];
        return end;
    }
};

// What a run has under way for one VNet, in the file that holds it until it is done: the
// peering it takes down, until both ends are back and in sync, the VNet's other peerings,
// until both ends of each have taken up the changed address space, and the VNet's write, until
// it has ended Succeeded.
struct TakenDown {
    PendingChangeFile file;
    std::vector<PeeringEnd> ends;     // none, or the two of the peering taken down
    std::vector<PeeringEnds> toSync;  // each far end first
    std::optional<AddressWrite> write;

    bool done() const { return ends.empty() && toSync.empty() && !write; }
    // On disk when it returns; the file goes once nothing is left.
    void save() const {
        if (done()) {
            file.remove();
            return;
        }
        Dict doc = Dict::object();
        if (!ends.empty()) {
            Dict list = Dict::array();
            for (const auto& end : ends) list.push_back(end.toDict());
            doc["peeringEnds"] = list;
        }
        if (!toSync.empty()) {
            Dict list = Dict::array();
            for (const auto& peering : toSync) list.push_back({toDict(peering[0]), toDict(peering[1])});
            doc["peeringsToSync"] = list;
        }
        if (write) doc["addressSpace"] = write->toDict();
        file.write(doc);
    }
    static std::optional<TakenDown> read(const fs::path& path) {
        TakenDown out{recordFile(path), {}, {}, std::nullopt};
        const auto doc = out.file.read();
        if (!doc) return std::nullopt;
        if (!doc->is_object()) out.file.refuse("no list of peeringEnds");
        if (doc->contains("addressSpace")) out.write = AddressWrite::fromDict((*doc)["addressSpace"], out.file);
        const bool owesSyncs = doc->contains("peeringsToSync");
        if (doc->contains("peeringEnds") || (!owesSyncs && !out.write)) {
            const Dict ends = base::get(*doc, "peeringEnds", Dict());
            if (!ends.is_array() || ends.empty()) out.file.refuse("no list of peeringEnds");
            for (const auto& end : ends) out.ends.push_back(PeeringEnd::fromDict(end, out.file));
            if (out.ends.size() != 2) out.file.refuse("peeringEnds holds not the two ends of one peering");
        }
        if (!owesSyncs) return out;
        const Dict& owed = (*doc)["peeringsToSync"];
        if (!owed.is_array() || owed.empty()) out.file.refuse("peeringsToSync is no list of peerings");
        for (const auto& peering : owed) {
            if (!peering.is_array() || peering.size() != 2)
                out.file.refuse("a peering to sync has not two ends");
            out.toSync.push_back(
                {endNameFromDict(peering[0], out.file), endNameFromDict(peering[1], out.file)});
        }
        return out;
    }
};

// A put-back meets a delete still under way (a conflict, or the end still Deleting): it is
// tried again once that is over.
const base::retry::Policy kPutBackRetries{20, base::clock::Seconds(15), "kelvo"};

// An end still being deleted: a re-creation meanwhile would be refused or taken down with it.
class StillDeleting : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The VNet's peerings that are no hub peerings, in list order: the first is taken down around
// the change, the others are synced after it.
std::vector<VirtualNetworkPeering> nativePeeringsOf(const VirtualNetwork& vnet) {
    std::vector<VirtualNetworkPeering> out;
    for (const auto& peering : vnet.virtual_network_peerings()) {
        if (!res::VWanManager::getVHubNameFromPeering(peering.remote_virtual_network_id().value_or("")))
            out.push_back(peering);
    }
    return out;
}

// The address space a peering holds of its remote VNet: as the VNet now reads, else the copy
// it took up.
Dict remoteSpaceOf(const VirtualNetworkPeering& peering) {
    for (const char* member : {"remote_virtual_network_address_space", "remote_address_space"}) {
        const auto space = peering.get(member);
        if (space && space->is_object() && space->contains("addressPrefixes"))
            return (*space)["addressPrefixes"];
    }
    return Dict::array();
}

// The first prefix of the list that shares an address with the network ("" for none); a
// prefix that is no network takes no part.
std::string overlapping(const base::ipnet::Network& network, const Dict& prefixes) {
    for (const auto& prefix : prefixes) {
        if (!prefix.is_string()) continue;
        try {
            if (network.overlaps(base::ipnet::Network::parse(prefix.get<std::string>(), false)))
                return prefix.get<std::string>();
        } catch (const base::ValueError&) {
        }
    }
    return "";
}

enum class WriteEnd { Succeeded, Refused, NotEnded };

class VnetPrefixChange {
public:
    VnetPrefixChange(lib::Credential cred, const Dict& args)
        : cred_(std::move(cred)),
          subscriptionId_(args["subscriptionId"].get<std::string>()),
          vnetName_(args["vnetName"].get<std::string>()),
          cidr_(args["cidr"].get<std::string>()),
          deleteMode_(args["delete"].get<bool>()),
          client_(*cred_, subscriptionId_) {}

    int run() {
        std::vector<TakenDown> left;
        try {
            records_.emplace(userStateFolder("peerings taken down"), kRecordKind);
            ownRecord_ = records_->fileOf(subscriptionId_, vnetName_);
            left = leftBehind();
        } catch (const base::ValueError& e) {
            logger().error(std::string("**Error** ") + e.what());
            return 1;
        }
        for (auto& record : left)
            if (!finishLeft(record)) return 1;
        auto vnet = findVnet();
        if (!vnet) {
            logger().error("**Error** vnet " + vnetName_ + " not found in subscription " + subscriptionId_);
            return 1;
        }
        print("- found " + vnetName_);
        Dict prefixes;
        try {
            prefixes = prefixesOf(*vnet);
        } catch (const base::ValueError& e) {
            logger().error(std::string("**Error** ") + e.what() + ": nothing changed");
            return 1;
        }
        if (const auto line = unchangedLine(prefixes)) {
            print(*line);
            return 0;
        }
        if (const auto clash = overlapOf(*vnet, prefixes)) {
            logger().error("**Error** " + *clash + ": nothing changed");
            return 1;
        }
        if (const auto hub = hubConnectionInPlace(*vnet)) {
            logger().error("**Error** vnet " + vnetName_ + " has a connection to virtual hub " + *hub +
                           ", whose peering takes up no new address space: change it with kelvo.arm.mgmt_vnet_cidr, "
                           "which takes hub connections down around the change; nothing changed");
            return 1;
        }
        rgName_ = idSegment(vnet->id().value_or(""), DiscoveryKit::RG_I);
        const auto peerings = nativePeeringsOf(*vnet);
        if (peerings.empty()) {
            TakenDown change{recordFile(ownRecord_), {}, {}, std::nullopt};
            return changePrefix(change, *vnet) == WriteEnd::Succeeded ? 0 : 1;
        }
        const base::interrupt::StopSignals stopSignals;  // from the first delete until both ends are back
        const int status = changeAroundPeering(peerings);
        stopIfNoted("the peering is back");
        return status;
    }

private:
    // A stop asked for while the peering was down ends the run once it is back.
    static void stopIfNoted(const std::string& state) {
        if (const int sig = base::interrupt::noted()) {
            logger().warning(std::string("**Alert** stop requested (") + base::interrupt::signalName(sig) + "): " + state +
                             ", the run ends here");
        }
        base::interrupt::stopIfNoted();
    }

    NetworkManagementClient clientFor(const std::string& subscription) const {
        return NetworkManagementClient(*cred_, subscription);
    }

    // What earlier runs left for this subscription: the file an earlier version kept in the
    // working directory (whatever subscription it names, as that version put it back), then
    // the records in the state folder. All are read before any request.
    std::vector<TakenDown> leftBehind() const {
        std::vector<TakenDown> out;
        if (auto inWorkingDir = TakenDown::read(kWorkingDirRecord)) out.push_back(std::move(*inWorkingDir));
        for (const auto& path : records_->recordsOf(subscriptionId_))
            if (auto record = TakenDown::read(path)) out.push_back(std::move(*record));
        return out;
    }

    // Before anything else: a record whose VNet is gone is dropped; a VNet write an earlier run
    // did not see end Succeeded is made again, and a peering an earlier run took down is put
    // back after it, whatever VNet they are of; the syncs an earlier run owes are done by a run
    // for their own VNet only, so that they never stop a run for another. False when something
    // this run waits for is still left, or the write was refused.
    bool finishLeft(TakenDown& record) const {
        const auto gone = dropIfVnetGone(record);
        if (gone == true) return true;
        // Not known to be there: nothing of it is done, and only a record that owes nothing
        // before this run's change lets it go on.
        if (!gone) return !record.write && record.ends.empty() && record.file.path() != ownRecord_;
        WriteEnd written = WriteEnd::Succeeded;
        if (record.write || !record.ends.empty()) {
            const base::interrupt::StopSignals stopSignals;
            if (record.write) {
                written = writeAgain(record);
                if (written == WriteEnd::NotEnded) return false;
            }
            if (!record.ends.empty()) {
                logger().warning("**Alert** " + record.file.path().string() +
                                 " holds a peering an earlier run took down: its ends are put back first");
                if (!putBack(record)) return false;
                record.ends.clear();
                record.save();
            }
            stopIfNoted("what the earlier run left is finished");
        }
        if (written == WriteEnd::Refused) return false;
        if (record.toSync.empty() ||
            record.file.path() != ownRecord_)
            return true;
        logger().warning("**Alert** " + record.file.path().string() + " holds peerings of vnet " + vnetName_ +
                         " an earlier run left to sync: they are synced first");
        syncOthers(record);
        return record.done();
    }

    // The hub of a virtual-hub connection of the VNet, looked up among its own subscription's
    // hubs. Only a connection found on its way out (Deleting) lets its hub peering be passed
    // over: one that cannot be found or listed is not known, and one that reads Failed may
    // still hold its peering, so both count as in place.
    std::optional<std::string> hubConnectionInPlace(const VirtualNetwork& vnet) const {
        for (const auto& peering : vnet.virtual_network_peerings()) {
            const auto hub = res::VWanManager::getVHubNameFromPeering(peering.remote_virtual_network_id().value_or(""));
            if (!hub) continue;
            try {
                const res::AzureCredential cred(subscriptionId_, cred_, cred_);
                const auto connection = res::VWanManager::getVHubConnection(client_, cred, *hub, std::nullopt, vnet);
                if (connection && connection->get("provisioning_state") == Dict("Deleting")) continue;
            } catch (const std::exception& e) {
                logger().error("**Error** the connection of vnet " + vnetName_ + " to virtual hub " + *hub +
                               " cannot be looked up: " + e.what());
            }
            return hub;
        }
        return std::nullopt;
    }

    std::optional<VirtualNetwork> findVnet() const {
        for (const auto& vnet : client_.virtual_networks().list_all().all())
            if (vnet.name() == vnetName_) return vnet;
        return std::nullopt;
    }

    // The prefix is compared as the text it is written in.
    std::optional<std::string> unchangedLine(const Dict& prefixes) const {
        const bool present = std::find(prefixes.begin(), prefixes.end(), Dict(cidr_)) != prefixes.end();
        if (!deleteMode_ && present) return "  " + cidr_ + " already existed in " + vnetName_;
        if (deleteMode_ && !present) return "  " + cidr_ + " not found in " + vnetName_;
        return std::nullopt;
    }

    // A prefix to add that shares addresses with one of the VNet's or of a peered VNet's: Azure
    // would refuse the VNet's write, or the re-creation of the peering once it is down.
    std::optional<std::string> overlapOf(const VirtualNetwork& vnet, const Dict& prefixes) const {
        if (deleteMode_) return std::nullopt;
        const auto network = base::ipnet::Network::parse(cidr_);
        if (const auto own = overlapping(network, prefixes); !own.empty())
            return cidr_ + " overlaps " + own + ", an address prefix of vnet " + vnetName_;
        for (const auto& peering : vnet.virtual_network_peerings()) {
            const auto theirs = overlapping(network, remoteSpaceOf(peering));
            if (theirs.empty()) continue;
            return cidr_ + " overlaps " + theirs + ", an address prefix of vnet " +
                   idSegment(peering.remote_virtual_network_id().value_or(""), DiscoveryKit::VNET_I) +
                   ", which vnet " + vnetName_ + " is peered with";
        }
        return std::nullopt;
    }

    // The prefix added to or removed from the VNet as read, and the VNet written. A VNet read
    // without its prefix list is not written: an error line, and it is as it was (Refused).
    WriteEnd changePrefix(TakenDown& record, const VirtualNetwork& vnet) const {
        Dict before;
        try {
            before = prefixesOf(vnet);
        } catch (const base::ValueError& e) {
            logger().error(std::string("**Error** ") + e.what() + ": nothing written");
            return WriteEnd::Refused;
        }
        Dict prefixes = before;
        if (deleteMode_) {
            print("- remove cidr " + cidr_);
            const auto entry = std::find(prefixes.begin(), prefixes.end(), Dict(cidr_));
            if (entry != prefixes.end()) prefixes.erase(entry);
        } else {
            print("- add cidr " + cidr_);
            prefixes.push_back(cidr_);
        }
        return writeAddressSpace(record, vnet,
                                 {subscriptionId_, rgName_, vnetName_, PrefixChange::between(before, prefixes)});
    }

    VirtualNetwork readVnet(const AddressWrite& write) const {
        return clientFor(write.subscription).virtual_networks().get(write.rgName, write.vnetName);
    }

    // The recorded change made again on the prefixes the VNet reads now, so that what was
    // added meanwhile stays; nothing is sent when it is in place and the VNet reads Succeeded.
    WriteEnd writeAgain(TakenDown& record) const {
        const AddressWrite write = *record.write;
        const std::string holds = "**Alert** " + record.file.path().string() + " holds the address space write of vnet " +
                                  write.vnetName + " that an earlier run did not see end Succeeded: ";
        std::optional<VirtualNetwork> vnet;
        std::optional<PrefixChange::Rewrite> owed;
        try {
            vnet = readVnet(write);
            owed = write.change.onto(vnet->document());
        } catch (const std::exception& e) {
            logger().warning(holds + "it is written again first");
            return notEnded(record, e.what());
        }
        const PrefixChange::Rewrite& rewrite = *owed;
        logger().warning(holds + (rewrite.send ? "it is written again first, " + base::jsonCompact(rewrite.prefixes)
                                               : "its change is in place and the VNet reads Succeeded, nothing is written"));
        if (!rewrite.keptBeyond.empty())
            logger().warning("**Alert** " + PrefixChange::keptBeyondText(write.vnetName, rewrite.keptBeyond));
        if (!rewrite.send) {
            record.write.reset();
            record.save();
            return WriteEnd::Succeeded;
        }
        return writeAddressSpace(record, *vnet, {write.subscription, write.rgName, write.vnetName, rewrite.change});
    }

    // The VNet a record is about: the one it writes, else the near end of the peering taken
    // down, else that of a peering to sync.
    static PeeringEndName recordedVnet(const TakenDown& record) {
        if (record.write) return {record.write->subscription, record.write->rgName, record.write->vnetName, ""};
        if (!record.ends.empty()) return record.ends.front().at;
        return record.toSync.front()[1];
    }

    static bool sameVnet(const PeeringEndName& a, const PeeringEndName& b) {
        const auto same = [](const std::string& x, const std::string& y) { return base::text::lower(x) == base::text::lower(y); };
        return same(a.subscription, b.subscription) && same(a.rgName, b.rgName) && same(a.vnetName, b.vnetName);
    }

    // The code of the 404 that says the VNet of `vnet` is gone (namesVnetGone); nullopt when it
    // reads. Any other failure of the read reaches the caller: it tells nothing.
    std::optional<std::string> goneCodeOf(const PeeringEndName& vnet) const {
        try {
            clientFor(vnet.subscription).virtual_networks().get(vnet.rgName, vnet.vnetName);
            return std::nullopt;
        } catch (const cloud::azure::ResourceNotFoundError& e) {
            if (namesVnetGone(e.code())) return e.code();
            throw;
        }
    }

    static void alertLeftAsAzureShows(const PeeringEndName& end, const std::string& goneVnet) {
        logger().warning("**Alert** peering " + end.name + " of vnet " + end.vnetName +
                         ", the far end of a peering to vnet " + goneVnet + ", is left as Azure shows it");
    }

    // A peering one of whose VNets reads 404 can neither come back nor take up an address space:
    // an alert for that VNet, saying the peering has nothing left to `what` and leaves the record,
    // and one for the other end, left as Azure shows it; true. False when both VNets are there or
    // one cannot be read (that tells nothing: the peering stays owed).
    bool peeringVnetGone(const TakenDown& record, const PeeringEnds& ends, const std::string& what) const {
        for (std::size_t i = 0; i < ends.size(); ++i) {
            std::optional<std::string> gone;
            try {
                gone = goneCodeOf(ends[i]);
            } catch (const std::exception&) {
            }
            if (!gone) continue;
            const PeeringEndName& other = ends[1 - i];
            logger().warning("**Alert** vnet " + ends[i].vnetName + " is gone (" + *gone + "): its peering with vnet " +
                             other.vnetName + " has nothing left to " + what + ", and it leaves " +
                             record.file.path().string());
            alertLeftAsAzureShows(other, ends[i].vnetName);
            return true;
        }
        return false;
    }

    // A record whose VNet reads 404 (itself or its resource group) has nothing left to write,
    // sync or put back: it goes, with an alert naming the VNet and one for each far end of its
    // peerings, which is left as Azure shows it; true. False when the VNet is there. A read
    // that fails otherwise tells nothing: nullopt, with a line, and the record stays.
    std::optional<bool> dropIfVnetGone(TakenDown& record) const {
        const PeeringEndName vnet = recordedVnet(record);
        const std::string file = record.file.path().string();
        std::optional<std::string> gone;
        try {
            gone = goneCodeOf(vnet);
        } catch (const std::exception& e) {
            const std::string line = "vnet " + vnet.vnetName + ", whose change " + file + " holds, cannot be read (" +
                                     e.what() + "): the record stays for the next run";
            if (record.write || !record.ends.empty() || record.file.path() == ownRecord_) {
                logger().error("**Error** " + line);
            } else {
                logger().warning("**Alert** " + line);  // it holds nothing that this run waits for
            }
            return std::nullopt;
        }
        if (!gone) return false;
        logger().warning("**Alert** vnet " + vnet.vnetName + ", whose change " + file + " holds, is gone (" + *gone +
                         "): nothing is left to write, sync or put back for it, and the record goes");
        std::vector<PeeringEndName> farEnds;
        for (const auto& end : record.ends) farEnds.push_back(end.at);
        for (const auto& peering : record.toSync) farEnds.push_back(peering[0]);
        for (const auto& end : farEnds)
            if (!sameVnet(end, vnet)) alertLeftAsAzureShows(end, vnet.vnetName);  // its own are gone with it
        record.ends.clear();
        record.toSync.clear();
        record.write.reset();
        record.save();
        return true;
    }

    // The VNet written with these prefixes, noted in the record from just before the write is
    // sent until it has ended Succeeded. A refusal drops the note only when the VNet, read back,
    // plainly did not take the write; each failure is an error line.
    WriteEnd writeAddressSpace(TakenDown& record, VirtualNetwork vnet, const AddressWrite& write) const {
        record.write = write;
        record.save();
        Dict space = vnet.get("address_space").value_or(Dict::object());
        if (!space.is_object()) space = Dict::object();
        space["addressPrefixes"] = write.change.prefixes();
        vnet.set("address_space", space);
        const auto client = clientFor(write.subscription);
        std::optional<cloud::azure::LROPoller<VirtualNetwork>> operation;
        try {
            operation.emplace(client.virtual_networks().begin_create_or_update(write.rgName, write.vnetName, vnet));
        } catch (const cloud::azure::HttpResponseError& e) {
            return refused(record, e);
        } catch (const std::exception& e) {
            return notEnded(record, e.what());
        }
        try {
            operation->result();
        } catch (const std::exception& e) {
            return notEnded(record, e.what());
        }
        record.write.reset();
        record.save();
        return WriteEnd::Succeeded;
    }

    WriteEnd refused(TakenDown& record, const cloud::azure::HttpResponseError& refusal) const {
        const AddressWrite& write = *record.write;
        std::optional<std::string> unsettled;
        try {
            unsettled = refusedWriteUnsettled(readVnet(write).document(), write.change.prefixes());
        } catch (const std::exception& e) {
            unsettled = std::string("the VNet cannot be read back: ") + e.what();
        }
        if (unsettled) return notEnded(record, std::string(refusal.what()) + "; " + *unsettled);
        logger().error(std::string("**Error** ") + refusal.what());
        record.write.reset();
        record.save();
        return WriteEnd::Refused;
    }

    static WriteEnd notEnded(const TakenDown& record, const std::string& why) {
        logger().error("**Error** the address space write of vnet " + record.write->vnetName +
                       " did not end Succeeded (" + why + "): it stays in " + record.file.path().string() +
                       ", and the next run writes it again before anything else");
        for (const auto& end : record.ends) {
            logger().warning("**Alert** peering " + end.at.name + " of vnet " + end.at.vnetName +
                             " stays down until vnet " + record.write->vnetName + " is written: it stays in " +
                             record.file.path().string() + " for the next run");
        }
        return WriteEnd::NotEnded;
    }

    // Both ends of the first peering, and the ends of each other one, are on disk before the
    // first delete; then both ends go, the prefix is changed on the VNet as it then reads, both
    // are put back, and the other peerings are synced. A failure on the way still puts back
    // the ends that may be gone and syncs the others, unless the VNet's write did not end.
    int changeAroundPeering(const std::vector<VirtualNetworkPeering>& peerings) {
        const std::string peeringName = peerings.front().name().value_or("");
        const auto local = client_.virtual_network_peerings().get(rgName_, vnetName_, peeringName);
        const std::string remoteVnetId = local.remote_virtual_network_id().value_or("");
        const auto remote = getRemotePeering(cred_, remoteVnetId, local.id().value_or(""));
        if (!remote) {
            logger().error("**Error** the far side of peering " + peeringName + " was not found: nothing changed");
            return 1;
        }
        TakenDown change{recordFile(ownRecord_),
                         {{{subscriptionId_, rgName_, vnetName_, peeringName}, local.document()},
                          {{idSegment(remoteVnetId, DiscoveryKit::SUB_I), remote->remoteRgName,
                            remote->remoteVnetName, remote->remotePeeringName},
                           remote->remotePeering.document()}},
                         othersToSync({peerings.begin() + 1, peerings.end()}),
                         std::nullopt};
        change.save();
        std::optional<VirtualNetwork> vnet;
        try {
            for (const auto& end : change.ends) {
                print("- delete peering " + end.at.name);
                clientFor(end.at.subscription)
                    .virtual_network_peerings()
                    .begin_delete(end.at.rgName, end.at.vnetName, end.at.name)
                    .result();
            }
            vnet = client_.virtual_networks().get(rgName_, vnetName_);
        } catch (const std::exception& e) {
            logger().error(std::string("**Error** ") + e.what());
        }
        bool failed = !vnet;
        if (vnet) {
            // Azure takes no peering to a VNet whose last write did not end Succeeded: the ends
            // stay down, recorded, until the next run has written it.
            const WriteEnd written = changePrefix(change, *vnet);
            if (written == WriteEnd::NotEnded) return 1;
            failed = written == WriteEnd::Refused;
        }
        if (putBack(change)) {
            change.ends.clear();
        } else {
            failed = true;
        }
        change.save();
        syncOthers(change);
        return failed || !change.done() ? 1 : 0;
    }

    // The ends of the VNet's other peerings, the far one first (it holds the VNet's old space);
    // one whose far side is not there has nothing to sync.
    std::vector<PeeringEnds> othersToSync(const std::vector<VirtualNetworkPeering>& others) const {
        std::vector<PeeringEnds> out;
        const PeeringLookupReport quiet{[](int, const std::string&) {}, "", ""};
        for (const auto& peering : others) {
            const std::string name = peering.name().value_or("");
            const std::string remoteVnetId = peering.remote_virtual_network_id().value_or("");
            const auto far = lookupRemotePeering(remoteVnetId, peering.id().value_or(""), clientOf(), quiet);
            if (!far) {
                print("  peering " + name + " has no far side: nothing to sync");
                continue;
            }
            out.push_back({PeeringEndName{idSegment(remoteVnetId, DiscoveryKit::SUB_I), far->remoteRgName,
                                          far->remoteVnetName, far->remotePeeringName},
                           PeeringEndName{subscriptionId_, rgName_, vnetName_, name}});
        }
        return out;
    }

    // Each peering the record owes a sync brought in step; one that is not stays in the record
    // (on disk when it returns), with an error line per end that has not taken it up. An end that
    // is gone has nothing left to take up: an alert naming it.
    void syncOthers(TakenDown& record) const {
        if (record.toSync.empty()) return;
        std::vector<PeeringEnds> owed;
        for (const auto& peering : record.toSync) {
            const auto unsynced = syncPeeringEnds(peering, clientOf(), printSync);
            if (unsynced.empty() || peeringVnetGone(record, peering, "sync")) continue;
            const bool dropped =
                std::all_of(unsynced.begin(), unsynced.end(), [](const UnsyncedEnd& end) { return end.gone; });
            for (const auto& end : unsynced) {
                if (end.gone) {
                    logger().warning("**Alert** peering " + end.end.name + " of vnet " + end.end.vnetName + " is gone: " +
                                     (dropped ? "its sync has nothing left to take up, and it leaves " +
                                                    record.file.path().string()
                                              : std::string("that end has nothing left to take up")));
                    continue;
                }
                logger().error("**Error** " + end.text() + ": its sync stays in " +
                               record.file.path().string() + " for the next run on vnet " + vnetName_);
            }
            if (!dropped) owed.push_back(peering);
        }
        record.toSync = std::move(owed);
        record.save();
    }

    RemoteClientFactory clientOf() const {
        return [this](const std::string& subscription) { return clientFor(subscription); };
    }

    static void printSync(const PeeringEndName& end, const std::string&) {
        print("- sync peering " + end.name);
    }

    // Re-creates each end that is not in place, then brings both in step with their VNets'
    // address spaces; false, with an error line, when an end is not back in sync. True, with
    // alerts, when an end cannot be put back as one of the peering's VNets is gone.
    bool putBack(const TakenDown& peering) const {
        std::vector<std::string> failed;
        for (const auto& end : peering.ends) {
            try {
                if (!isInPlace(end.at)) recreate(end);
            } catch (const std::exception& e) {
                failed.push_back("**Error** peering " + end.at.name + " could not be put back, it stays in " +
                                 peering.file.path().string() + " for the next run: " + e.what());
            }
        }
        if (!failed.empty()) {
            if (peeringVnetGone(peering, {peering.ends[0].at, peering.ends[1].at}, "put back")) return true;
            for (const auto& line : failed) logger().error(line);
            return false;
        }
        const auto unsynced =
            syncPeeringEnds({peering.ends[0].at, peering.ends[1].at}, clientOf(), printSync);
        for (const auto& end : unsynced) {
            logger().error("**Error** " + end.text() + ": it stays in " + peering.file.path().string() +
                           " for the next run");
        }
        return unsynced.empty();
    }

    // There and as it was put: not gone, not on its way out (then waited for until it is gone),
    // and not left Failed by a write.
    bool isInPlace(const PeeringEndName& end) const {
        return base::retry::run<StillDeleting>(kPutBackRetries, [&] {
            const auto now = cloud::azure::readIfPresent([&] {
                return clientFor(end.subscription)
                    .virtual_network_peerings()
                    .get(end.rgName, end.vnetName, end.name);
            });
            if (now && now->get("provisioning_state") == Dict("Deleting"))
                throw StillDeleting("peering " + end.name + " is still Deleting");
            return now && !now->provisioningFailed();
        });
    }

    void recreate(const PeeringEnd& end) const {
        print("- add peering " + end.at.name);
        base::retry::run<cloud::azure::ResourceExistsError>(kPutBackRetries, [&] {
            clientFor(end.at.subscription)
                .virtual_network_peerings()
                .begin_create_or_update(end.at.rgName, end.at.vnetName, end.at.name,
                                        freshPeeringBody(end.record))
                .result();
        });
    }

    lib::Credential cred_;
    std::string subscriptionId_, vnetName_, cidr_;
    bool deleteMode_;
    NetworkManagementClient client_;
    std::optional<RecordFolder> records_;  // in the user's state folder
    fs::path ownRecord_;                   // the record of this run's VNet
    std::string rgName_;
};

// The subscription and the VNet name go into request paths and a file name, the prefix into
// the VNet: all are checked before the first request.
void refuseBadValues(const base::cmdline::Parser& parser, const Dict& args) {
    const std::string subscriptionId = args["subscriptionId"].get<std::string>();
    if (!kelvo::core::rules::isPlainId(subscriptionId))
        parser.fail("argument subscriptionId: " + subscriptionId + " is not a subscription id (letters, digits and '-')");
    const std::string vnetName = args["vnetName"].get<std::string>();
    if (!kelvo::core::rules::isVnetName(vnetName)) {
        parser.fail("argument vnetName: " + vnetName +
                    " is not a VNet name (2 to 64 letters, digits, '_', '.' and '-', beginning with a letter or "
                    "digit and ending with a letter, digit or '_')");
    }
    const std::string cidr = args["cidr"].get<std::string>();
    std::optional<base::ipnet::Network> network;
    try {
        if (cidr.find('/') != std::string::npos) network = base::ipnet::Network::parse(cidr, false);
    } catch (const base::ValueError&) {
    }
    if (!network) parser.fail("argument cidr: " + cidr + " is not a CIDR (<address>/<prefix length>)");
    try {
        base::ipnet::Network::parse(cidr);
    } catch (const base::ValueError&) {
        parser.fail("argument cidr: " + cidr + " has host bits set: the network is " + network->text());
    }
    // A prefix that an earlier version let in can still be taken out.
    if (network->version() != 4 && !args["delete"].get<bool>())
        parser.fail("argument cidr: " + cidr + " is not an IPv4 network: a VNet takes IPv4 prefixes only");
}

}  // namespace

base::cmdline::Parser makeParser() {
    base::cmdline::Parser parser("kelvo.arm.add_nrvs_cidr", "add nrvs_cidr to vnet");
    parser.addPositional("subscriptionId", "subscriptionId");
    parser.addPositional("vnetName", "vnetName");
    parser.addPositional("cidr", "cidr");
    parser.addFlag("delete", {"--delete"}, "remote given cidr");
    return parser;
}

std::optional<PeeringFarEnd> getRemotePeering(const lib::Credential& cred, const std::string& remotePeeringVnetId,
                                              const std::string& localPeerId) {
    const PeeringLookupReport report{[](int, const std::string& line) { print(line); }, "- getRemotePeering:",
                                     "  found remote peering name: "};
    return lookupRemotePeering(
        remotePeeringVnetId, localPeerId,
        [&](const std::string& subscription) { return NetworkManagementClient(*cred, subscription); }, report);
}

int main(const std::vector<std::string>& argv) {
    base::log::applyConfig(logsetup::logging_config());
    const auto parser = makeParser();
    const Dict args = parser.parse({argv.begin() + (argv.empty() ? 0 : 1), argv.end()});
    refuseBadValues(parser, args);
    auto cred = lib::get_ad_cs_credential(environmentValue("ARM_TENANT_ID"), environmentValue("ARM_CLIENT_ID"),
                                          environmentValue("ARM_CLIENT_SECRET"));
    if (!cred) {
        logger().error("Failed to get Azure account credential from environment variables");
        return 1;
    }
    return VnetPrefixChange(std::move(cred), args).run();
}

}  // namespace kelvo::arm::_add_nrvs_cidr
