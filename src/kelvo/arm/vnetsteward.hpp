// The VNet address-space manager: finds VNets, adds or removes address prefixes through their
// REST documents, re-syncs the far side of their peerings and keeps their virtual-hub
// connections across the change.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/value.hpp"
#include "cloud/azure/models.hpp"
#include "cloud/azure/network.hpp"
#include "kelvo/arm/res/YamlSettings.hpp"
#include "kelvo/arm/vnetchanges.hpp"

namespace kelvo::arm {

// The options of the VNet CIDR command that the manager reads. The command's "--delete" is
// held in deleteMode, `delete` being a C++ keyword.
struct VnetCidrArgs {
    std::string file_path;
    bool deleteMode = false;  // remove the CIDRs instead of adding them
    bool dry_run = false;
};

// The far side of a peering: the remote VNet's resource group and name as the local peering
// spells them, and the remote peering that points back.
struct PeeringFarEnd {
    std::string remoteRgName;
    std::string remoteVnetName;
    std::string remotePeeringName;
    cloud::azure::VirtualNetworkPeering remotePeering;
};

// Where a remote-peering lookup tells what it does: the manager logs its lines, the
// VNet-prefix command prints them.
struct PeeringLookupReport {
    std::function<void(int level, const std::string& line)> write;
    std::string header;      // written once the local peering id is split; "" for none
    std::string foundLabel;  // before the matching peering's name
};

// The network client that lists the remote VNet's peerings, given the subscription that the
// remote VNet id names.
using RemoteClientFactory = std::function<cloud::azure::NetworkManagementClient(const std::string& subscription)>;

// The peering of the VNet remotePeeringVnetId whose own far end is the VNet of localPeerId
// (resource group and VNet name compared exactly); nullopt when there is none. An id with
// too few segments is a base::ValueError.
std::optional<PeeringFarEnd> lookupRemotePeering(const std::string& remotePeeringVnetId,
                                                 const std::string& localPeerId,
                                                 const RemoteClientFactory& clientFor,
                                                 const PeeringLookupReport& report);

// Element `position` of a resource id split on "/" (negative: from the end); base::ValueError
// naming the id when it has no such element.
std::string idSegment(const std::string& id, int position);

// One end of a peering: the peering `name` of the VNet `vnetName`.
struct PeeringEndName {
    std::string subscription, rgName, vnetName, name;
};

// The two ends of one peering, in the order they are synced.
using PeeringEnds = std::array<PeeringEndName, 2>;

// An end that does not hold its remote VNet's address space once syncPeeringEnds is done.
struct UnsyncedEnd {
    PeeringEndName end;
    std::string remoteVnetName;  // the VNet of the other end
    std::string why;             // "it reads LocalNotInSync", the refusal of its sync, ...
    bool gone = false;           // it is not there at all

    // "peering <name> of vnet <vnet> (<why>) has not taken up the address space of vnet <remote>"
    std::string text() const;
};

// Told of each end that syncPeeringEnds syncs (in dry run: would sync), with the level it read.
using BeforeEndSync = std::function<void(const PeeringEndName& end, const std::string& level)>;

// The one way both prefix commands bring a peering in step with its VNets' address spaces: each
// end that does not read Succeeded and FullyInSync, first to last and each read just before
// (while it is Updating, waited for), is written with syncRemoteAddressSpace and followed to the
// end of its operation; then both are read back. Gives each end that does not then read so,
// with why; a gone end is given too, marked. In dry run: read and told, nothing sent or given.
std::vector<UnsyncedEnd> syncPeeringEnds(const PeeringEnds& ends, const RemoteClientFactory& clientFor,
                                         const BeforeEndSync& beforeSync, bool dryRun = false);

// A peering's document as the body of its write: without the remote address space it holds,
// which Azure derives anew when it makes or syncs the peering (a copy read before an address
// change would bring the old one back).
cloud::azure::VirtualNetworkPeering freshPeeringBody(base::Dict doc);

// The write of a VNet was sent and did not end Succeeded: its operation failed or was
// cancelled, or its end could not be learned.
class WriteNotEnded : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// After Azure refused a VNet's address-space write: why its end is still not known from the
// VNet's document as read back, or nullopt when the write plainly did not land (the VNet reads
// Succeeded and does not hold the prefixes written). A refusal may answer the repeat of a write
// whose answer was lost and that Azure took all the same.
std::optional<std::string> refusedWriteUnsettled(const base::Dict& vnetNow, const base::Dict& written);

class VnetManager {
public:
    VnetManager() = delete;

    // Set by setDryRun for the rest of the process: the update and the peering re-sync then
    // send no write.
    static bool DryRun() { return dryRun_; }
    static void setDryRun();

    // Where the changes under way are recorded: one file per subscription and VNet name in
    // `folder` (VnetChangeRecords), and earlierFile, the one an earlier version kept beside the
    // logs; every record of these subscriptions is read at once (a base::ValueError for one that
    // cannot be). updateVnetCidr changes no VNet before they are set.
    static void setChangeRecords(const std::filesystem::path& folder, const std::filesystem::path& earlierFile,
                                 const std::vector<std::string>& subscriptions);
    // What a stopped run left in the records, finished before anything else, per VNet: a VNet
    // that reads 404 (itself or its resource group) has nothing left and its entries go, with an
    // Alert line; else an address space whose write did not end Succeeded has its change made
    // again on the prefixes the VNet reads now (nothing sent when it is in place and the VNet
    // reads Succeeded), its peerings synced, and each recorded hub connection that is missing
    // re-created (one whose hub reads 404 leaves the record instead), with Alert lines; the
    // peerings and connections of a VNet whose write does not end Succeeded wait. What cannot
    // be finished stays recorded, with an error line, and that VNet is not changed by this run
    // (updateVnetCidr); the others are. In dry run: read and told what a real run would do,
    // nothing changed.
    static void finishRecordedChanges();

    // The first VNet of the subscription with exactly this name and, when one is given, this
    // resource group (any letter case); nullopt when none.
    static std::optional<cloud::azure::VirtualNetwork> getVnet(
        const std::string& vnetName, const cloud::azure::NetworkManagementClient& network_client,
        const std::optional<std::string>& resource_group = std::nullopt);

    // One request, with the subscription's bearer token, the status not looked at and the
    // body parsed as JSON. An "error" member of the answer is logged as one error line, and
    // the whole body is returned. Names are percent-encoded into the path.
    static base::Dict getVnetWithRest(const res::AzureCredential& cred, const std::string& rgName,
                                      const std::string& vnetName, const std::string& apiVersion);
    // The PUT of the whole document with the same token, followed to the end of its
    // operation: cloud::azure::HttpResponseError when Azure refuses it (nothing changed),
    // WriteNotEnded once it was sent and did not end Succeeded.
    static void updateVnetWithRest(const res::AzureCredential& cred, const std::string& rgName,
                                   const std::string& vnetName, const base::Dict& prop,
                                   const std::string& apiVersion);

    // The far side of the local peering localPeerId, listed in cred's subscription.
    static std::optional<PeeringFarEnd> getRemotePeering(const res::AzureCredential& cred,
                                                         const std::string& remotePeeringVnetId,
                                                         const std::string& localPeerId);
    // Brings both ends of every peering of the VNet but its hub peerings in step with the
    // address spaces (syncPeeringEnds, the far side first); gives one record of both sides per
    // peering it got that far with. A failure of one peering is an error line and the next one
    // follows; a missing remote credential ends the command.
    static base::Dict syncPeerings(const base::Dict& YAML, const std::string& subscriptionId,
                                   const cloud::azure::VirtualNetwork& vnet,
                                   const cloud::azure::NetworkManagementClient& local_network_client);

    // Adds (or, with deleteMode, removes) the comma-separated CIDRs: nothing happens unless one of
    // them changes the address space, and nothing while the VNet's record still holds a change that
    // could not be finished (not in dry run): a base::ValueError saying so, unless the error line
    // of finishRecordedChanges has said it. The CIDRs must all be IPv4 networks without host bits,
    // else a base::ValueError before anything changes. Gives the peering records of syncPeerings
    // (empty when it did not run). Each hub connection is in the change record before it is deleted
    // and leaves it once it is back; the address space to write is there from before its write
    // until it has ended Succeeded, and a write that did not keeps the peerings unsynced and the
    // hub connections down for the next run (an error line); a VNet with peerings is marked there
    // from before its address space is written until both ends of each peering that exist read
    // FullyInSync; SIGINT and SIGTERM wait until the connections are back (or are kept down for a
    // write that did not end) and then end the command (base::Exit 130), with an Alert line that
    // says which CIDRs were changed.
    static base::Dict updateVnetCidr(const VnetCidrArgs& args, const std::string& cidrStrList,
                                     const base::Dict& YAML, const cloud::azure::VirtualNetwork& vnet);

    // Tests only: back to the state at start-up.
    static void resetForTest();

private:
    enum class WriteEnd { NotSent, Succeeded, Refused, NotEnded };
    // What the update did with the address space: told when a stop ends the run.
    struct ChangeOutcome {
        std::vector<std::string> cidrs;  // those that change the address space
        WriteEnd end = WriteEnd::NotSent;
    };
    using Update = base::Dict (*)(const VnetCidrArgs&, const std::string&, const base::Dict&,
                                  const cloud::azure::VirtualNetwork&, ChangeOutcome&);
    using GuardedUpdate = std::function<base::Dict(const VnetCidrArgs&, const std::string&, const base::Dict&,
                                                   const cloud::azure::VirtualNetwork&)>;

    static bool _isUpdateCidrNeeded(const VnetCidrArgs& args, const std::string& cidrStrList,
                                    const cloud::azure::VirtualNetwork& vnet);
    // Wraps the address-space update in the virtual-hub connection guard.
    static GuardedUpdate _updateVHubConnecton(Update method);
    static base::Dict updateAddressSpace(const VnetCidrArgs& args, const std::string& cidrStrList,
                                         const base::Dict& YAML, const cloud::azure::VirtualNetwork& vnet,
                                         ChangeOutcome& outcome);
    // A stop noted during the change of the VNet ends the command (base::Exit 130) with an Alert
    // line that says whether its hub connections are back (as putBackConnections told) and what
    // became of its CIDRs.
    static void stopIfNotedAfter(const std::string& vnetName, bool deleteMode, const ChangeOutcome& outcome,
                                 bool connectionsBack);
    // Re-creates the taken connections and drops from the record each one that is back; while
    // the VNet's address space write is owed, they stay down and recorded. True when every taken
    // connection is back (in dry run, where none was taken down, always).
    static bool putBackConnections(const cloud::azure::VirtualNetwork& vnet, const base::Dict& YAML,
                                   const base::Dict& taken);
    // The write of the edited document, noted in the record until it has ended Succeeded; a
    // write that did not is an error line and keeps the note. A refusal drops it only when the
    // VNet, read back, plainly did not take the write (refusalUnsettled).
    static WriteEnd writeAddressSpace(const res::AzureCredential& cred, const std::string& vnetId,
                                      const base::Dict& vnetJson, const PrefixChange& change);
    // Why the end of a refused write is not known from the VNet as read back (a read that
    // fails included); nullopt when it plainly did not land.
    static std::optional<std::string> refusalUnsettled(const res::AzureCredential& cred,
                                                       const cloud::azure::ResourceId& vnet, const base::Dict& written);
    // One recorded VNet's entry finished, in the order of finishRecordedChanges.
    static void finishVnet(VnetChangeRecord& record, const std::string& vnetId, const base::Dict& entry);
    // The entry of a VNet that reads 404 (namesVnetGone) dropped, with an Alert line: true.
    // False when the VNet is there; nullopt when it cannot be read (an error line: its entry
    // stays, as a failed read tells nothing).
    static std::optional<bool> dropIfGone(VnetChangeRecord& record, const std::string& vnetId, const base::Dict& entry);
    // For a recorded connection whose hub cannot be listed: when the hub reads 404 (itself or its
    // resource group, namesVnetGone), nothing of the connection is owed and it leaves the record
    // (not in dry run), with an Alert line: true. False when the hub is there or cannot be read
    // (then it stays owed).
    static bool dropIfHubGone(VnetChangeRecord& record, const std::string& vnetId, const base::Dict& connection);
    // False when the write is still owed.
    static bool finishAddressWrite(VnetChangeRecord& record, const std::string& vnetId);
    static void finishPeeringSync(VnetChangeRecord& record, const std::string& vnetId);
    // After a re-sync: the VNet's mark goes once every end that exists has taken up its remote
    // VNet's address space; each one that has not is an error line, and the mark stays for the
    // next run.
    static void settlePeeringSync(VnetChangeRecord& record, const std::string& vnetId,
                                  const std::vector<std::string>& unsynced);
    static void finishConnection(VnetChangeRecord& record, const std::string& vnetId, const base::Dict& connection);
    static VnetChangeRecords& changeRecords();
    static VnetChangeRecord& changeRecordOf(const std::string& vnetId);

    static inline bool dryRun_ = false;
    static inline std::optional<VnetChangeRecords> changeRecords_;
    // The VNets (ids in lower case) whose unfinished record finishRecordedChanges has told of.
    static inline std::set<std::string> toldUnfinished_;
};

}  // namespace kelvo::arm
