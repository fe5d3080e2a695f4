// The VNet address-space manager: finds VNets, adds or removes address prefixes through their
// REST documents, re-syncs the far side of their peerings and keeps their virtual-hub
// connections across the change.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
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

class VnetManager {
public:
    VnetManager() = delete;

    // Set by setDryRun for the rest of the process: the update and the peering re-sync then
    // send no write.
    static bool DryRun() { return dryRun_; }
    static void setDryRun();

    // The name of the change record beside the command's logs.
    static constexpr const char* kChangeRecordName = "mgmt_vnet_cidr-pending.json";
    // Where the changes under way are recorded (read at once); updateVnetCidr changes no VNet
    // before it is set.
    static void setChangeRecord(const std::filesystem::path& file);
    // What a stopped run left in the change record, finished before anything else: the far
    // sides of a VNet's peerings re-synced, and each recorded hub connection that is missing
    // re-created, with Alert lines. What cannot be finished stays recorded and ends the
    // command (base::Exit 1), so that no VNet is changed while another lacks its connections.
    // In dry run: read and told, nothing changed.
    static void finishRecordedChanges();

    // The first VNet of the subscription with exactly this name and, when one is given, this
    // resource group (any letter case); nullopt when none.
    static std::optional<cloud::azure::VirtualNetwork> getVnet(
        const std::string& vnetName, const cloud::azure::NetworkManagementClient& network_client,
        const std::optional<std::string>& resource_group = std::nullopt);

    // One request each, with the subscription's bearer token, the status not looked at and
    // the body parsed as JSON. An "error" member of the answer is logged as one error line;
    // the reads still return the whole body. Names are percent-encoded into the path.
    static base::Dict getVnetWithRest(const res::AzureCredential& cred, const std::string& rgName,
                                      const std::string& vnetName, const std::string& apiVersion);
    static void updateVnetWithRest(const res::AzureCredential& cred, const std::string& rgName,
                                   const std::string& vnetName, const base::Dict& prop,
                                   const std::string& apiVersion);
    // The PUT that has the remote side take up the VNet's changed address space.
    static void syncVnetPeeringWithRest(const res::AzureCredential& cred, const std::string& rgName,
                                        const std::string& vnetName, const std::string& vnetPeeringName,
                                        const base::Dict& prop, const std::string& apiVersion);
    static base::Dict getVnetPeeringWithRest(const res::AzureCredential& cred, const std::string& rgName,
                                             const std::string& vnetName, const std::string& vnetPeeringName,
                                             const std::string& apiVersion);

    // The far side of the local peering localPeerId, listed in cred's subscription.
    static std::optional<PeeringFarEnd> getRemotePeering(const res::AzureCredential& cred,
                                                         const std::string& remotePeeringVnetId,
                                                         const std::string& localPeerId);
    // Re-syncs the remote side of every peering of the VNet but its hub peerings, each sync
    // awaited; gives one record of both sides per peering it got that far with. A failure of
    // one peering is an error line and the next one follows; a missing remote credential ends
    // the command.
    static base::Dict syncPeerings(const base::Dict& YAML, const std::string& subscriptionId,
                                   const cloud::azure::VirtualNetwork& vnet,
                                   const cloud::azure::NetworkManagementClient& local_network_client);

    // Adds (or, with deleteMode, removes) the comma-separated CIDRs: nothing happens unless
    // one of them changes the address space. The CIDRs must all be IPv4 networks without host
    // bits, else a base::ValueError before anything changes. Gives the peering records of
    // syncPeerings (empty when it did not run). Each hub connection is in the change record
    // before it is deleted and leaves it once it is back; a VNet with peerings is marked there
    // from before its address space is written until each far side that exists has accepted
    // its sync and reads FullyInSync; SIGINT and SIGTERM wait until the connections are back
    // and then end the command (base::Exit 130).
    static base::Dict updateVnetCidr(const VnetCidrArgs& args, const std::string& cidrStrList,
                                     const base::Dict& YAML, const cloud::azure::VirtualNetwork& vnet);

    // Tests only: back to the state at start-up.
    static void resetForTest();

private:
    using Update = base::Dict (*)(const VnetCidrArgs&, const std::string&, const base::Dict&,
                                  const cloud::azure::VirtualNetwork&);
    using GuardedUpdate = std::function<base::Dict(const VnetCidrArgs&, const std::string&, const base::Dict&,
                                                   const cloud::azure::VirtualNetwork&)>;

    static bool _isUpdateCidrNeeded(const VnetCidrArgs& args, const std::string& cidrStrList,
                                    const cloud::azure::VirtualNetwork& vnet);
    // Wraps the address-space update in the virtual-hub connection guard.
    static GuardedUpdate _updateVHubConnecton(Update method);
    static base::Dict updateAddressSpace(const VnetCidrArgs& args, const std::string& cidrStrList,
                                         const base::Dict& YAML, const cloud::azure::VirtualNetwork& vnet);
    // Re-creates the taken connections and drops from the record each one that is back.
    static void putBackConnections(const cloud::azure::VirtualNetwork& vnet, const base::Dict& YAML,
                                   const base::Dict& taken);
    static void finishPeeringSync(const std::string& vnetId);
    // After a re-sync of the far sides: the VNet's mark goes once every far side that exists
    // has taken up its address space; each one that has not is an error line, and the mark
    // stays for the next run.
    static void settlePeeringSync(const std::string& vnetId, const std::vector<std::string>& unsynced);
    static void finishConnection(const std::string& vnetId, const base::Dict& connection);
    static VnetChangeRecord& changeRecord();

    static inline bool dryRun_ = false;
    static inline std::optional<VnetChangeRecord> changeRecord_;
};

}  // namespace kelvo::arm
