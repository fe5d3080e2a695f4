// The state of the fake Azure: tenants and apps, subscriptions, resource groups and the
// network resources, kept consistent the way Resource Manager keeps them (inline children,
// both ends of a peering, locks, operations still running).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/value.hpp"
#include "fakes/azure/arm_types.hpp"

namespace fakes::azure {

using Query = std::vector<std::pair<std::string, std::string>>;

struct App {
    std::string tenant;
    std::string name;
    std::string clientId;  // a fresh GUID per world
    std::string secret;    // throw-away, made when the app is added
    std::set<std::string> subscriptions;  // lower case: the ones it may touch
};

// How the next matching long-running operation ends. Untouched, an operation takes no time:
// its first poll, or a read or write of its resource, finds it over.
struct Outcome {
    int polls = 0;         // polls answered "InProgress" before the end
    bool forever = false;  // never ends
    std::string failCode;  // non-empty: ends "Failed" with this code and failMessage
    std::string failMessage;
    bool locationOnly = false;  // answer with Location alone, no Azure-AsyncOperation
    // Runs at least this long by base::clock, whatever the polls: a client that stops waiting
    // (or is killed) still finds its resource Deleting or Updating meanwhile, and a write to it
    // refused (AnotherOperationInProgress); the first look after that finds it over. Polls of
    // it are asked to come back when the time is up.
    double seconds = 0;

    static Outcome lasting(double seconds) {
        Outcome o;
        o.seconds = seconds;
        return o;
    }
};

// What a poll of an operation reports.
struct OperationStatus {
    std::string status;     // "InProgress", "Succeeded", "Failed"
    std::string resourceId; // the resource the operation writes or deletes
    bool deleting = false;
    std::optional<base::Dict> error;  // {"code","message"} when Failed
    bool action = false;  // a POST action: it ends with no resource to read
    double secondsLeft = 0;  // while InProgress: how long it runs on at least
};

// What a PUT or DELETE did.
struct WriteResult {
    int status = 200;                 // 200/201 (PUT), 200/202/204 (DELETE)
    base::Dict body;                  // the resource as it now reads; null for a delete
    std::optional<std::string> operation;  // the operation id when it runs on
    bool locationOnly = false;
};

class ArmWorld {
public:
    // Tenants, apps, subscriptions and resource groups.
    void addTenant(const std::string& tenantId);
    bool hasTenant(const std::string& tenantId) const;
    // Makes a client id and a secret for it; the app may touch these subscriptions.
    App addApp(const std::string& tenantId, const std::string& name, const std::vector<std::string>& subscriptions);
    std::optional<App> appByClientId(const std::string& clientId) const;
    std::optional<App> appByName(const std::string& name) const;
    std::vector<App> apps() const;
    void addSubscription(const std::string& subscriptionId);
    bool hasSubscription(const std::string& subscriptionId) const;
    // Gives the resource group's id.
    std::string addResourceGroup(const std::string& subscriptionId, const std::string& name,
                                 const std::string& location = "westeurope");

    // Resources by id or request path (any letter case, empty segments ignored). Seeding
    // goes through the same checks as a request and ends at once.
    base::Dict seed(const std::string& path, const base::Dict& body, const Query& query = {});
    // A NIC of that name in the subnet's resource group with an IP configuration in the subnet
    // (one more when the NIC exists): the subnet reads as in use until the NIC goes. Gives the
    // NIC's id.
    std::string attachNic(const std::string& subnetId, const std::string& nicName);
    // A VM's power state as its instance view names it after "PowerState/": "running" once
    // made, "starting" / "stopping" while an action runs, then "running" / "stopped".
    std::string powerState(const std::string& vmId);
    void setPowerState(const std::string& vmId, const std::string& state);

    // The REST verbs; ArmFailure for Resource Manager's refusals.
    base::Dict get(const std::string& path);
    WriteResult put(const std::string& path, const base::Dict& body, const Query& query = {});
    WriteResult remove(const std::string& path);
    // A POST action on a resource (a VM's "start" or "powerOff"), run as a long-running
    // operation; ArmFailure for an action the type does not have.
    WriteResult act(const std::string& path, const std::string& action);
    // One page of a listing, from item `skip` on; `more` tells whether any is left.
    std::vector<base::Dict> list(const std::string& path, std::size_t skip, std::size_t count, bool& more);
    // Resource Graph: the two query templates the system sends; others are refused.
    base::Dict graph(const base::Dict& request, const App& app);

    // Long-running operations.
    void scriptOutcome(const std::string& method, const std::string& idPattern, Outcome outcome);
    OperationStatus poll(const std::string& operationId);
    // Ends every running operation as it would end (a lasting one before its time too).
    void settle();

    // The provider namespace and type a request path addresses ("" for none): for the
    // api-version check.
    const TypeRule* ruleFor(const std::string& path) const;
    // Whether a GET of the path lists a collection.
    bool isListing(const std::string& path) const;
    // The subscription a path lies in ("" for none).
    static std::string subscriptionOf(const std::string& path);

    // Every resource as ARM reads it, ordered by id; the configuration view leaves out
    // what changes from run to run (etags, GUIDs, provisioning states).
    base::Dict dump();
    base::Dict configuration();
    void clear();

private:
    struct Stored {
        const TypeRule* rule = nullptr;
        std::string id;
        std::string parentKey;  // folded id of the parent resource (or lock scope); "" for top level
        std::string subscription, resourceGroup;  // folded
        base::Dict doc;
        std::string state = "Succeeded";
        bool connectedOnce = false;  // peering: its remote end once existed
        std::string hubConnection;   // peering: the hub connection that owns it (folded id)
        std::string powerState;         // VM
    };
    struct Operation {
        std::string resourceKey;
        bool deleting = false;
        Outcome outcome;
        base::clock::TimePoint endsAt;  // not before then
        std::string status = "InProgress";
        bool action = false;
        std::string powerBefore, powerAfter;  // VM action: the state it ends in, by outcome
    };
    struct Address;
    struct OutcomeRule {
        std::string method;
        std::regex pattern;
        Outcome outcome;
    };

    Address parse(const std::string& path) const;
    Stored* find(const std::string& key);
    Stored& existing(const Address& address);
    Stored& existingVm(const std::string& vmId);
    void requireParents(const Address& address);
    void checkReferences(const TypeRule& rule, const base::Dict& body);
    void checkIpConfigurations(const base::Dict& properties);
    // Address prefixes as Resource Manager takes them: CIDRs without host bits, a VNet's not
    // overlapping, each subnet inside its VNet's and apart from the others.
    void checkVnetRanges(const Address& address, const base::Dict& body, const base::Dict& subnets);
    void checkSubnetRanges(const Address& address, const base::Dict& body);
    void checkLocks(const std::string& key, bool deleting);
    void checkNotBusy(const std::string& key);
    base::Dict render(const Stored& stored);
    base::Dict renderRef(const std::string& id) const { return {{"id", id}}; }
    void renderPeering(const Stored& stored, base::Dict& doc);
    base::Dict write(const Address& address, const base::Dict& body, const Query& query, bool& created);
    void writeChildren(const Stored& parent, const std::string& member, const std::string& childPath,
                       const base::Dict& items, const Query& query);
    void writePeering(Stored& stored, const Query& query);
    void writeHubConnection(Stored& stored);
    void erase(const std::string& key);
    void checkDeletable(const Stored& stored);
    std::vector<Stored*> children(const std::string& parentKey, const TypeRule& rule);
    bool hasGateway(const std::string& vnetId);
    std::string begin(const std::string& method, const std::string& key, bool deleting);
    void finish(Operation& op);
    // Whether nothing holds the operation in progress any longer: no polls or time left.
    static bool hasRunItsCourse(const Operation& op);
    // Ends the operation of the resource under that key when it has run its course.
    void finishIfOver(const std::string& key);
    std::string hubVnetId(const Stored& hub) const;

    mutable std::recursive_mutex mutex_;
    std::set<std::string> tenants_;
    std::vector<App> apps_;
    std::map<std::string, std::string> subscriptions_;  // folded -> as given
    std::map<std::string, std::string> groups_;         // folded id -> id
    std::map<std::string, Stored> resources_;           // folded id -> resource
    std::map<std::string, Operation> operations_;
    std::map<std::string, std::string> running_;        // resource key -> operation id
    std::vector<OutcomeRule> outcomes_;
};

}  // namespace fakes::azure
