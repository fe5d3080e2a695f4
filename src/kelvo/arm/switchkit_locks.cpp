// The Azure traffic-switch library: finding a VNet by name, and lifting the management locks
// of a VNet with a record of each, so that they can be put back.
#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "base/error.hpp"
#include "base/text.hpp"
#include "cloud/azure/locks.hpp"
#include "kelvo/arm/discoverykit.hpp"
#include "kelvo/arm/switchkit.hpp"
#include "kelvo/arm/switchkit_detail.hpp"

namespace kelvo::arm {

using base::Dict;
using cloud::azure::ManagementLock;
using cloud::azure::VirtualNetwork;
using switchkit_detail::logger;

namespace {

constexpr const char* kVnetLocks = "vnet_locks";

cloud::azure::LockedResource lockedVnet(const std::string& vnetId) {
    const cloud::azure::ResourceId id(vnetId);
    return {id.at(DiscoveryKit::RG_I), "Microsoft.Network", "", "virtualNetworks", id.at(DiscoveryKit::VNET_I)};
}

cloud::azure::ManagementLockClient lockClient(const res::AzureCredential& cred) {
    return {*cred.getSPC(), cred.getSubId()};
}

// A lock set on the VNet itself; the listing also shows locks inherited from the resource
// group or set on the VNet's subnets, which cannot be removed at the VNet.
bool isOwnLock(const ManagementLock& lock, const std::string& vnetId) {
    return base::text::lower(lock.id().value_or("")) ==
           base::text::lower(vnetId + "/providers/Microsoft.Authorization/locks/" + lock.name().value_or(""));
}

// {name, level, notes, owners}: what it takes to put the lock back as it was.
Dict lockRecord(const ManagementLock& lock) {
    return {{"name", lock.name().value_or("")},
            {"level", lock.level().value_or("")},
            {"notes", lock.get("notes").value_or(nullptr)},
            {"owners", lock.get("owners").value_or(nullptr)}};
}

Dict& recordedLocks(Dict& record, const std::string& vnetId) {
    if (!record.contains(kVnetLocks) || !record[kVnetLocks].is_object()) record[kVnetLocks] = Dict::object();
    Dict& locks = record[kVnetLocks];
    if (!locks.contains(vnetId)) locks[vnetId] = Dict::array();
    return locks[vnetId];
}

// Keeps one record per lock name: a run that stopped after saving finds its record again.
void recordLock(Dict& record, const std::string& vnetId, const Dict& lock) {
    Dict& locks = recordedLocks(record, vnetId);
    auto same = std::find_if(locks.begin(), locks.end(), [&](const Dict& l) { return l["name"] == lock["name"]; });
    if (same == locks.end()) locks.push_back(lock);
}

ManagementLock lockBody(const Dict& recorded) {
    Dict properties = {{"level", base::at(recorded, "level")}};
    for (const char* key : {"notes", "owners"})
        if (!base::get(recorded, key).is_null()) properties[key] = recorded[key];
    return ManagementLock(Dict{{"properties", properties}});
}

}  // namespace

std::optional<VirtualNetwork> SwitchTraffic::getVnet(const std::string& vnetName,
                                                     const cloud::azure::NetworkManagementClient& network_client) {
    for (const VirtualNetwork& vnet : network_client.virtual_networks().list_all())
        if (vnet.name() == vnetName) return vnet;
    return std::nullopt;
}

void SwitchTraffic::deleteVnetLock(const std::optional<res::AzureCredential>& cred,
                                   const std::optional<VirtualNetwork>& vnet, RevertSink& revert, int indent) {
    if (!cred || !vnet) return;
    const std::string vnetId = vnet->id().value_or("");
    if (!revert.lifted.insert(base::text::lower(vnetId)).second) return;
    const std::string space(static_cast<std::size_t>(std::max(indent, 0)), ' ');
    const std::string vnetName = vnet->name().value_or("");
    logger().info(space + "- Delete vnet lock in " + vnetName);
    const auto client = lockClient(*cred);
    const auto resource = lockedVnet(vnetId);
    try {
        // Read whole before anything is deleted, so that no page shifts under the walk.
        const std::vector<ManagementLock> listed = client.management_locks().list_at_resource_level(resource).all();
        std::vector<const ManagementLock*> own;
        for (const ManagementLock& lock : listed)
            if (isOwnLock(lock, vnetId)) own.push_back(&lock);
        if (own.empty()) logger().info(space + "  no vnet lock found");
        // All of them in the record at once, before the first delete: one that is then not
        // deleted is put back as it is, which is harmless; one deleted unrecorded is lost.
        if (!own.empty() && !DryRun) {
            for (const ManagementLock* lock : own) recordLock(revert.record, vnetId, lockRecord(*lock));
            revert.save(revert.record);
        }
        for (const ManagementLock* lock : own) {
            const std::string lockName = lock->name().value_or("");
            logger().info(space + "  delete lock " + lockName);
            if (DryRun) continue;
            client.management_locks().delete_at_resource_level(resource, lockName);
        }
    } catch (const std::exception& e) {
        logger().error(space + "  **Error** " + e.what());
    }
}

void SwitchTraffic::restoreVnetLocks(RevertSink& revert, int indent) {
    revert.lifted.clear();
    if (!revert.record.contains(kVnetLocks) || !revert.record[kVnetLocks].is_object()) return;
    const std::string space(static_cast<std::size_t>(std::max(indent, 0)), ' ');
    Dict& byVnet = revert.record[kVnetLocks];
    for (const std::string& vnetId : [&] {
             std::vector<std::string> ids;
             for (const auto& [id, locks] : byVnet.items()) ids.push_back(id);
             return ids;
         }()) {
        logger().info(space + "- Restore vnet lock in " + cloud::azure::ResourceId(vnetId).at(DiscoveryKit::VNET_I));
        const auto cred = res::YamlSettings().generateAzureCredential(cloud::azure::ResourceId(vnetId).at(DiscoveryKit::SUB_I));
        const auto client = lockClient(cred);
        Dict& locks = byVnet[vnetId];
        for (std::size_t i = 0; i < locks.size();) {
            const std::string lockName = base::textForm(base::at(locks[i], "name"));
            logger().info(space + "  add lock " + lockName);
            if (DryRun) {
                ++i;
                continue;
            }
            try {
                client.management_locks().create_or_update_at_resource_level(lockedVnet(vnetId), lockName,
                                                                             lockBody(locks[i]));
                locks.erase(i);
                revert.save(revert.record);
            } catch (const std::exception& e) {
                logger().error(space + "  **Error** Failed to add lock " + lockName + " -" + e.what());
                ++i;
            }
        }
        if (locks.empty() && !DryRun) {
            byVnet.erase(vnetId);
            revert.save(revert.record);
        }
    }
}

}  // namespace kelvo::arm
