// The state of the fake Azure, kept consistent the way Resource Manager keeps it.
#include "fakes/azure/arm_world.hpp"

#include <algorithm>

#include "base/error.hpp"
#include "base/ipnet.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "support/random_text.hpp"

namespace fakes::azure {

using base::Dict;
using base::text::lower;

// A parsed request path. parse fills it from the text alone, so holding an Address does not mean
// that the resource, or even its subscription, exists; requireParents and find settle that. The
// folded keys are what resources_ and groups_ are searched by, while the unfolded ids go into
// answers and messages.
struct ArmWorld::Address {
    std::string subscription, resourceGroup;  // as the path spells them
    const TypeRule* rule = nullptr;           // nullptr: the subscription or resource group itself
    std::string id, key;                      // canonical id (a collection: its path) and folded id
    // Both stay empty when rule is nullptr, since a subscription or resource group is given no
    // parent.
    std::string parentId, parentKey;          // the parent resource, resource group or lock scope
    std::string name;
    // True when the path ends in a type without a name, as in .../virtualNetworks; name is then
    // empty.
    bool collection = false;
};

namespace {

constexpr const char* kSucceeded = "Succeeded";

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Both arguments must be folded already. The added slash keeps siblings apart: a key ending in
// /virtualnetworks/vnet10 is not under one ending in /virtualnetworks/vnet1, though the plain text
// is a prefix of it.
bool under(const std::string& key, const std::string& scope) { return key == scope || startsWith(key, scope + "/"); }

// existing ends in calls to this without a return of its own, so the noreturn promise has to hold.
[[noreturn]] void notFound(const std::string& code, const std::string& message) {
    throw ArmFailure(404, code, message);
}

std::string etag() { return "W/\"" + base::uuid4() + "\""; }

// Reads the {"id": ...} object at properties.<member>. A missing, null or differently shaped
// member counts as no reference rather than as an error, so callers choose between skipping it and
// refusing it. It works on any object with its own properties, which includes a single IP
// configuration.
std::optional<std::string> referenced(const Dict& doc, const std::string& member) {
    if (!doc.contains("properties") || !doc["properties"].contains(member)) return std::nullopt;
    const Dict& ref = doc["properties"][member];
    if (!ref.is_object() || !ref.contains("id") || !ref["id"].is_string()) return std::nullopt;
    return ref["id"].get<std::string>();
}

// A document without an address space gives an empty array, so callers can loop over it or compare
// it without testing first.
Dict addressPrefixes(const Dict& vnetDoc) {
    return base::get(base::get(base::get(vnetDoc, "properties", Dict::object()), "addressSpace", Dict::object()),
                     "addressPrefixes", Dict::array());
}

// ---- address prefixes, checked as Resource Manager checks those of VNets and subnets

using base::ipnet::Network;

// CIDR notation without host bits, else the refusal Resource Manager gives.
Network addressPrefix(const Dict& value, const std::string& resourceId) {
    // A value that is no string is turned into its JSON text so that the refusal can quote it: the
    // number 10 becomes "10", has no slash and fails as badly formatted.
    const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    std::optional<Network> loose;
    try {
        // The loose parse accepts host bits, which separates text that is no prefix at all from a
        // prefix with a wrong base address. An address without a slash never reaches the parser
        // and is refused as a format error.
        if (text.find('/') != std::string::npos) loose = Network::parse(text, false);
    } catch (const base::ValueError&) {
    }
    if (!loose) {
        throw ArmFailure(400, "InvalidAddressPrefixFormat",
                         "Address prefix " + text + " of resource " + resourceId +
                             " is not formatted correctly. It should follow CIDR notation, for example 10.0.0.0/24.");
    }
    try {
        return Network::parse(text);
    } catch (const base::ValueError&) {
        throw ArmFailure(400, "InvalidCIDRNotation",
                         "The address prefix " + text + " in resource " + resourceId +
                             " has an invalid CIDR notation. For the given prefix length, the address prefix should be " +
                             loose->text() + ".");
    }
}

// A VNet's address space; its prefixes must not overlap one another.
std::vector<Network> vnetAddressSpace(const Dict& vnetDoc, const std::string& vnetId, const std::string& vnetName) {
    std::vector<Network> out;
    for (const Dict& text : addressPrefixes(vnetDoc)) {
        const Network prefix = addressPrefix(text, vnetId);
        for (const Network& other : out) {
            if (!other.overlaps(prefix)) continue;
            throw ArmFailure(400, "VnetAddressSpacesOverlap",
                             "Cannot create or update virtual network " + vnetName +
                                 " since address spaces within the virtual network overlap with each other. "
                                 "Overlapping address spaces: " + other.text() + ", " + prefix.text() + ".");
        }
        out.push_back(prefix);
    }
    return out;
}

// Collects the single addressPrefix and the addressPrefixes list into one vector, as a subnet may
// use either member. A subnet with neither gives an empty vector and so passes checkSubnetRange.
std::vector<Network> subnetPrefixes(const Dict& subnetDoc, const std::string& subnetId) {
    std::vector<Network> out;
    const Dict properties = base::get(subnetDoc, "properties", Dict::object());
    if (properties.contains("addressPrefix")) out.push_back(addressPrefix(properties["addressPrefix"], subnetId));
    for (const Dict& text : base::get(properties, "addressPrefixes", Dict::array())) out.push_back(addressPrefix(text, subnetId));
    return out;
}

// A subnet reduced to what the range checks need, so that subnets from a request body and stored
// ones can be checked by the same code.
struct SubnetRange {
    std::string name;
    std::vector<Network> prefixes;
};

// A subnet lies inside the VNet's address space and shares no address with another subnet.
void checkSubnetRange(const SubnetRange& subnet, const std::vector<Network>& space, const std::vector<SubnetRange>& others,
                      const std::string& vnetName) {
    for (const Network& prefix : subnet.prefixes) {
        const bool inside = std::any_of(space.begin(), space.end(), [&](const Network& p) {
            return p.version() == prefix.version() && prefix.subnetOf(p);
        });
        if (!inside) {
            throw ArmFailure(400, "NetcfgInvalidSubnet",
                             "Subnet '" + subnet.name + "' is not valid in virtual network '" + vnetName + "'.");
        }
        for (const SubnetRange& other : others) {
            // The callers pass lists that may hold the subnet itself, either as another item of
            // the same body or as its stored state before an update. Skipping its own name, in any
            // letter case, keeps it from colliding with itself.
            if (lower(other.name) == lower(subnet.name)) continue;
            for (const Network& taken : other.prefixes) {
                if (!taken.overlaps(prefix)) continue;
                throw ArmFailure(400, "NetcfgSubnetRangesOverlap",
                                 "Subnet '" + subnet.name + "' is not valid because its IP address range overlaps with "
                                 "that of an existing subnet '" + other.name + "' in virtual network '" + vnetName + "'.");
            }
        }
    }
}

// What sits in subnets through IP configurations: gateways and NICs.
bool hasIpConfigurations(const TypeRule& rule) {
    const std::string path = rule.path;
    return path == "virtualNetworkGateways" || path == "networkInterfaces";
}

// Name and value both match in any letter case, so syncRemoteAddressSpace=True counts. A parameter
// that is absent or has another value is false.
bool queryTrue(const Query& query, const std::string& name) {
    return std::any_of(query.begin(), query.end(),
                       [&](const auto& q) { return lower(q.first) == lower(name) && lower(q.second) == "true"; });
}

// Removes the members that differ between two runs of the same steps or change while an operation
// runs. It goes down through objects and arrays because a rendered VNet carries whole subnets and
// peerings, each with an etag and a state of its own.
void dropVolatile(Dict& doc) {
    if (doc.is_object()) {
        for (const char* name : {"etag", "resourceGuid", "provisioningState"}) doc.erase(name);
        for (auto& [k, v] : doc.items()) dropVolatile(v);
    } else if (doc.is_array()) {
        for (auto& v : doc) dropVolatile(v);
    }
}

}  // namespace

// ---- tenants, apps, subscriptions, resource groups

void ArmWorld::addTenant(const std::string& tenantId) {
    std::lock_guard lock(mutex_);
    // Ids are folded when stored and again when looked up, so a tenant is found in whatever letter
    // case a caller spells it.
    tenants_.insert(lower(tenantId));
}

bool ArmWorld::hasTenant(const std::string& tenantId) const {
    std::lock_guard lock(mutex_);
    return tenants_.count(lower(tenantId)) > 0;
}

// An unknown tenant is a mistake in the test setup, so it raises std::invalid_argument and not an
// ArmFailure, which stands for an answer of the fake service. The caller gets a copy of the stored
// app; changing that copy does not change the world.
App ArmWorld::addApp(const std::string& tenantId, const std::string& name,
                     const std::vector<std::string>& subscriptions) {
    std::lock_guard lock(mutex_);
    if (!tenants_.count(lower(tenantId))) throw std::invalid_argument("fake Azure: no tenant " + tenantId);
    App app{tenantId, name, base::uuid4(), testsupport::randomText(40), {}};
    // Folded because graph looks up folded subscription ids in this set. The subscriptions need
    // not have been added to the world.
    for (const auto& s : subscriptions) app.subscriptions.insert(lower(s));
    apps_.push_back(app);
    return app;
}

std::optional<App> ArmWorld::appByClientId(const std::string& clientId) const {
    std::lock_guard lock(mutex_);
    for (const auto& app : apps_) {
        if (lower(app.clientId) == lower(clientId)) return app;
    }
    return std::nullopt;
}

// The name has to match exactly, unlike the client id above. If several apps share a name, the one
// added first is returned.
std::optional<App> ArmWorld::appByName(const std::string& name) const {
    std::lock_guard lock(mutex_);
    for (const auto& app : apps_) {
        if (app.name == name) return app;
    }
    return std::nullopt;
}

std::vector<App> ArmWorld::apps() const {
    std::lock_guard lock(mutex_);
    return apps_;
}

void ArmWorld::addSubscription(const std::string& subscriptionId) {
    std::lock_guard lock(mutex_);
    // The folded id is the key and the given spelling the value; hubVnetId and dump need the
    // spelling. Adding the same id again in another letter case replaces the spelling.
    subscriptions_[lower(subscriptionId)] = subscriptionId;
}

bool ArmWorld::hasSubscription(const std::string& subscriptionId) const {
    std::lock_guard lock(mutex_);
    return subscriptions_.count(lower(subscriptionId)) > 0;
}

// Creates the subscription too when it is missing and returns the group's id as spelled here.
// Adding a group that exists leaves its resources alone. hasSubscription and addSubscription lock
// again while the lock is held, so mutex_ has to allow a second lock by the same thread; seed and
// attachNic need that as well.
std::string ArmWorld::addResourceGroup(const std::string& subscriptionId, const std::string& name,
                                       const std::string& location) {
    std::lock_guard lock(mutex_);
    (void)location;
    if (!hasSubscription(subscriptionId)) addSubscription(subscriptionId);
    const std::string id = "/subscriptions/" + subscriptionId + "/resourceGroups/" + name;
    groups_[lower(id)] = id;
    return id;
}

void ArmWorld::clear() {
    // Everything goes under one lock, because running_ names keys of resources_ and ids of
    // operations_ and must not outlive them.
    std::lock_guard lock(mutex_);
    tenants_.clear();
    apps_.clear();
    subscriptions_.clear();
    groups_.clear();
    resources_.clear();
    operations_.clear();
    running_.clear();
    outcomes_.clear();
}

// ---- addressing

std::string ArmWorld::subscriptionOf(const std::string& path) {
    // Unlike parse this refuses nothing: a path that does not start with a subscription gives an
    // empty string.
    const auto segments = pathSegments(path);
    if (segments.size() >= 2 && lower(segments[0]) == "subscriptions") return segments[1];
    return {};
}

// Turns a path into an Address without looking at what is stored. For
// .../providers/Microsoft.Network/virtualNetworks/v/subnets/s the types are virtualNetworks and
// subnets, the names v and s, the type path virtualNetworks/subnets, and the parent is the path up
// to v. Any path that fits no known type fails with 400 InvalidResourceType.
ArmWorld::Address ArmWorld::parse(const std::string& path) const {
    const auto s = pathSegments(path);
    const auto bad = [&] { return ArmFailure(400, "InvalidResourceType", "The request path '" + path + "' names no resource type the fake knows."); };
    if (s.size() < 2 || lower(s[0]) != "subscriptions") throw bad();
    Address a;
    a.subscription = s[1];
    a.id = "/subscriptions/" + s[1];
    std::size_t i = 2;
    // The group's name must follow. A path that stops at resourceGroups does not enter this branch
    // and is refused below, since that segment is not "providers".
    if (i + 1 < s.size() && lower(s[i]) == "resourcegroups") {
        a.resourceGroup = s[i + 1];
        a.id += "/resourceGroups/" + s[i + 1];
        i += 2;
    }
    a.key = lower(a.id);
    // The path names the subscription or the group itself, so rule stays nullptr. Callers must
    // test for that before they use rule.
    if (i == s.size()) return a;
    // Up to two provider blocks: the resource's own, then an extension (locks) on it.
    while (i < s.size()) {
        // A provider block needs at least a provider and one type after the word "providers".
        if (lower(s[i]) != "providers" || i + 2 >= s.size()) throw bad();
        const std::string provider = s[i + 1];
        i += 2;
        std::vector<std::string> types, names;
        // Takes types and names in pairs. The last type may come without a name, which is what
        // makes the path a collection; i then steps one past the end, so the loops test for less
        // than and not for equality.
        while (i < s.size() && lower(s[i]) != "providers") {
            types.push_back(s[i]);
            if (i + 1 < s.size()) names.push_back(s[i + 1]);
            i += 2;
        }
        std::string typePath;
        for (const auto& t : types) typePath += (typePath.empty() ? "" : "/") + t;
        const TypeRule* rule = findRule(typePath);
        if (rule == nullptr || lower(rule->provider) != lower(provider) || types.empty()) throw bad();
        if (names.size() < types.size() && i < s.size()) throw bad();
        // The id is rebuilt from the rule's own spelling of provider and types, so requests that
        // differ only in the letter case of those parts get the same id. The parent below is made
        // from the first type and name alone, so type paths of more than two parts would need more
        // here.
        const auto ruleTypes = pathSegments(rule->path);
        // In the second round a.id is already the id of the resource from the first block. That
        // makes a lock on a VNet a child of the VNet, while a lock directly on a group has the
        // group as its scope.
        const std::string scope = a.id;
        std::string id = scope + "/providers/" + rule->provider;
        for (std::size_t t = 0; t < ruleTypes.size(); ++t) {
            id += "/" + ruleTypes[t];
            if (t < names.size()) id += "/" + names[t];
        }
        a.rule = rule;
        a.collection = names.size() < types.size();
        a.name = a.collection ? std::string() : names.back();
        // A child's parent is the resource holding it; a top-level resource's (or a lock's) the scope.
        a.parentId = ruleTypes.size() > 1 ? scope + "/providers/" + rule->provider + "/" + ruleTypes[0] + "/" + names.at(0)
                                          : scope;
        a.parentKey = lower(a.parentId);
        a.id = id;
        a.key = lower(id);
    }
    return a;
}

// nullptr means a subscription or a resource group; an unknown type does not get that far, because
// parse throws.
const TypeRule* ArmWorld::ruleFor(const std::string& path) const { return parse(path).rule; }

bool ArmWorld::isListing(const std::string& path) const {
    const Address a = parse(path);
    return a.rule != nullptr && a.collection;
}

// The key must be folded already; nothing is folded here. Callers keep the returned pointer while
// they work on other entries, and lose it when the entry itself is erased.
ArmWorld::Stored* ArmWorld::find(const std::string& key) {
    auto it = resources_.find(key);
    return it == resources_.end() ? nullptr : &it->second;
}

// Checks from the outside in, so a request below several missing things names the outermost: first
// the subscription, then the group, then the parent resource.
void ArmWorld::requireParents(const Address& a) {
    if (!subscriptions_.count(lower(a.subscription))) {
        notFound("SubscriptionNotFound", "The subscription '" + a.subscription + "' could not be found.");
    }
    if (!a.resourceGroup.empty() &&
        !groups_.count(lower("/subscriptions/" + a.subscription + "/resourceGroups/" + a.resourceGroup))) {
        notFound("ResourceGroupNotFound", "Resource group '" + a.resourceGroup + "' could not be found.");
    }
    // A parent that is a subscription or a group is not kept in resources_, so looking for it with
    // find would wrongly report it missing.
    if (a.rule == nullptr || a.parentKey == lower("/subscriptions/" + a.subscription) ||
        groups_.count(a.parentKey)) {
        return;
    }
    if (find(a.parentKey) == nullptr) {
        notFound("ResourceNotFound", "The Resource '" + a.parentId + "' was not found.");
    }
}

// The parents are checked first, so a missing group is reported as such and not as a missing
// resource. What follows only chooses the error code: locks, top-level resources and child
// resources each have their own.
ArmWorld::Stored& ArmWorld::existing(const Address& a) {
    requireParents(a);
    if (a.rule == nullptr || a.collection) throw ArmFailure(405, "MethodNotAllowed", "Not a single resource: " + a.id);
    if (Stored* s = find(a.key)) return *s;
    if (std::string(a.rule->path) == "locks") notFound("LockNotFound", "The lock '" + a.name + "' could not be found.");
    if (a.rule->topLevel) {
        notFound("ResourceNotFound", "The Resource '" + a.rule->armType() + "/" + a.name +
                                         "' under resource group '" + a.resourceGroup + "' was not found.");
    }
    notFound("NotFound", "Resource " + a.id + " not found.");
}

// ---- checks

void ArmWorld::checkReferences(const TypeRule& rule, const Dict& body) {
    for (const char* member : rule.references) {
        const auto id = referenced(body, member);
        if (!id) continue;
        if (find(lower(*id)) == nullptr) {
            throw ArmFailure(400, "InvalidResourceReference",
                             "Resource " + *id + " referenced by the " + rule.armType() + " body was not found.");
        }
    }
}

// Each IP configuration of a NIC names itself and a subnet that exists.
void ArmWorld::checkIpConfigurations(const Dict& properties) {
    for (const auto& config : base::get(properties, "ipConfigurations", Dict::array())) {
        if (!config.contains("name") || !config["name"].is_string()) {
            throw ArmFailure(400, "InvalidRequestFormat", "Every entry of 'properties.ipConfigurations' needs a name.");
        }
        const auto subnet = referenced(config, "subnet");
        const Stored* s = subnet ? find(lower(*subnet)) : nullptr;
        // The type is compared too, so an id that exists but names, say, a VNet is refused like a
        // missing subnet.
        if (s == nullptr || std::string(s->rule->path) != "virtualNetworks/subnets") {
            throw ArmFailure(400, "InvalidResourceReference",
                             "Subnet " + subnet.value_or("(none)") + " of the IP configuration " +
                                 config["name"].get<std::string>() + " was not found.");
        }
    }
}

// The subnets come from the request and not from the store, because a PUT of the VNet replaces its
// subnets. write has already made sure that each item has a string name.
void ArmWorld::checkVnetRanges(const Address& a, const Dict& body, const Dict& subnets) {
    const auto space = vnetAddressSpace(body, a.id, a.name);
    std::vector<SubnetRange> ranges;
    for (const auto& item : subnets) {
        const std::string name = item["name"].get<std::string>();
        ranges.push_back({name, subnetPrefixes(item, a.id + "/subnets/" + name)});
    }
    // Every range is passed together with the whole list; checkSubnetRange leaves out the range's
    // own name.
    for (const auto& range : ranges) checkSubnetRange(range, space, ranges, a.name);
}

void ArmWorld::checkSubnetRanges(const Address& a, const Dict& body) {
    // write has called requireParents before this, so the VNet is stored and the pointer is not
    // null.
    const Stored& vnet = *find(a.parentKey);
    const std::string vnetName = vnet.doc["name"].get<std::string>();
    std::vector<SubnetRange> siblings;
    // On an update the subnet's stored state is among the siblings and is skipped by name, so a
    // subnet may grow or move within its own old range.
    for (const Stored* c : children(a.parentKey, *a.rule)) {
        siblings.push_back({c->doc["name"].get<std::string>(), subnetPrefixes(c->doc, c->id)});
    }
    checkSubnetRange({a.name, subnetPrefixes(body, a.id)}, vnetAddressSpace(vnet.doc, vnet.id, vnetName), siblings,
                     vnetName);
}

// A lock counts when key is its scope or lies below it, so a lock on a group guards every resource
// in the group. ReadOnly refuses writes, actions and deletes; CanNotDelete refuses only when
// deleting is true.
void ArmWorld::checkLocks(const std::string& key, bool deleting) {
    // Locks guard resources, not each other: every lock of a scope can be removed in turn.
    if (key.find("/providers/microsoft.authorization/locks/") != std::string::npos) return;
    for (const auto& [lockKey, lock] : resources_) {
        if (std::string(lock.rule->path) != "locks" || !under(key, lock.parentKey) || under(key, lockKey)) continue;
        const std::string level = base::get(lock.doc["properties"], "level", "").get<std::string>();
        if (level == "ReadOnly" || (deleting && level == "CanNotDelete")) {
            // A resource about to be created is not stored yet, so the message falls back to the
            // folded key.
            const Stored* target = find(key);
            throw ArmFailure(409, "ScopeLocked",
                             "The scope '" + (target ? target->id : key) + "' cannot perform " +
                                 (deleting ? "delete" : "write") +
                                 " operation because following scope(s) are locked: '" + lock.doc["id"].get<std::string>() +
                                 "'. Please remove the lock and try again.");
        }
    }
}

// An operation blocks its own resource, everything below it and everything above it: work on a
// subnet holds up its VNet and the reverse, but two subnets of one VNet do not hold up each other.
void ArmWorld::checkNotBusy(const std::string& key) {
    for (const auto& [resourceKey, opId] : running_) {
        if (!under(key, resourceKey) && !under(resourceKey, key)) continue;
        Operation& op = operations_[opId];
        if (hasRunItsCourse(op)) {
            finish(op);  // time has passed: an operation left to itself is over
            // finish erases from running_, which ends the use of this loop's iterator, so the
            // search starts again. It comes to an end because every restart has one running
            // operation less.
            return checkNotBusy(key);
        }
        throw ArmFailure(409, "AnotherOperationInProgress",
                         "Another operation on this or dependent resource is in progress. To retry later, "
                         "operation " + opId + " must finish first.");
    }
}

// The rule is compared by address, so callers must pass the shared object that findRule and ruleOf
// hand out, not a copy. parentKey must be folded.
std::vector<ArmWorld::Stored*> ArmWorld::children(const std::string& parentKey, const TypeRule& rule) {
    std::vector<Stored*> out;
    for (auto& [key, s] : resources_) {
        if (s.rule == &rule && s.parentKey == parentKey) out.push_back(&s);
    }
    return out;
}

// Tells whether any gateway has an IP configuration in a subnet of this VNet. The /subnets/ in the
// prefix keeps vnet1 from matching a gateway in vnet10. An empty id matches no full resource id,
// so a peering without a remote VNet counts as having no gateway there.
bool ArmWorld::hasGateway(const std::string& vnetId) {
    const std::string prefix = lower(vnetId) + "/subnets/";
    for (auto& [key, s] : resources_) {
        if (std::string(s.rule->path) != "virtualNetworkGateways") continue;
        for (const auto& config : base::get(s.doc["properties"], "ipConfigurations", Dict::array())) {
            const Dict subnet = base::get(base::get(config, "properties", Dict::object()), "subnet", Dict::object());
            if (subnet.contains("id") && startsWith(lower(subnet["id"].get<std::string>()), prefix)) return true;
        }
    }
    return false;
}

// ---- rendering

std::string ArmWorld::hubVnetId(const Stored& hub) const {
    // The guid comes from the hub's id, so repeated calls give the same VNet id.
    // writeHubConnection builds the peering's name from the same parts; a change to the pattern
    // has to be made in both places.
    const std::string guid = stableGuid(hub.id);
    const std::string name = hub.doc["name"].get<std::string>();
    return "/subscriptions/" + subscriptions_.at(hub.subscription) + "/resourceGroups/RG_" + name + "_" + guid +
           "/providers/Microsoft.Network/virtualNetworks/HV_" + name + "_" + guid;
}

// Fills in the parts of a peering that depend on the other side. They are worked out at every read
// and written to doc, a copy, so s keeps only what was written to it.
void ArmWorld::renderPeering(const Stored& s, Dict& doc) {
    Dict& p = doc["properties"];
    // A peering made by a hub connection points at the hub's VNet, which this code does not store.
    // The search for a reverse peering below would find nothing and report it as not connected.
    if (!s.hubConnection.empty()) {
        p["peeringState"] = "Connected";
        p["peeringSyncLevel"] = "FullyInSync";
        return;
    }
    const std::string remoteId = referenced(s.doc, "remoteVirtualNetwork").value_or("");
    const Stored* remote = find(lower(remoteId));
    const Stored* reverse = nullptr;
    if (remote != nullptr) {
        for (const Stored* r : children(lower(remoteId), *s.rule)) {
            // The reverse peering is the one in the remote VNet that points back at this peering's
            // own VNet; parentKey is folded, so the reference is folded too.
            if (lower(referenced(r->doc, "remoteVirtualNetwork").value_or("")) == s.parentKey) reverse = r;
        }
    }
    // connectedOnce tells a peering that lost its other half (Disconnected) from one that never
    // had it (Initiated).
    p["peeringState"] = reverse ? "Connected" : s.connectedOnce ? "Disconnected" : "Initiated";
    const Stored* local = find(s.parentKey);
    const Dict snapshot = base::get(base::get(s.doc["properties"], "remoteAddressSpace", Dict::object()),
                                    "addressPrefixes", Dict::array());
    const bool localInSync = remote != nullptr && snapshot == addressPrefixes(remote->doc);
    const bool remoteInSync =
        reverse != nullptr && local != nullptr &&
        base::get(base::get(reverse->doc["properties"], "remoteAddressSpace", Dict::object()), "addressPrefixes",
                  Dict::array()) == addressPrefixes(local->doc);
    p["peeringSyncLevel"] = localInSync && remoteInSync ? "FullyInSync"
                            : remoteInSync              ? "LocalNotInSync"
                            : localInSync               ? "RemoteNotInSync"
                                                        : "LocalAndRemoteNotInSync";
    // This member shows the remote VNet's current prefixes, while remoteAddressSpace keeps the
    // older snapshot; the two differ until the next synchronisation.
    if (remote != nullptr) p["remoteVirtualNetworkAddressSpace"] = {{"addressPrefixes", addressPrefixes(remote->doc)}};
}

// Builds the answer from a copy of the stored document and adds everything that depends on other
// resources: children, back references and states. Since none of that is stored, a write to one
// resource never has to update the documents of those that point to it. It calls itself for
// children.
Dict ArmWorld::render(const Stored& s) {
    Dict doc = s.doc;
    const std::string path = s.rule->path;
    // Locks leave here, before provisioningState is added, so a rendered lock carries none.
    if (path == "locks") return doc;
    Dict& p = doc["properties"];
    p["provisioningState"] = s.state;
    // Finds back references by scanning all resources of the given type for a member that names
    // this one.
    const auto refsTo = [&](const char* typePath, const char* member) {
        Dict out = Dict::array();
        for (auto& [key, other] : resources_) {
            if (other.rule == findRule(typePath) && lower(referenced(other.doc, member).value_or("")) == lower(s.id)) {
                out.push_back(renderRef(other.id));
            }
        }
        return out;
    };
    if (path == "virtualNetworks") {
        p["subnets"] = Dict::array();
        for (const Stored* c : children(lower(s.id), ruleOf("virtualNetworks/subnets"))) p["subnets"].push_back(render(*c));
        p["virtualNetworkPeerings"] = Dict::array();
        for (const Stored* c : children(lower(s.id), ruleOf("virtualNetworks/virtualNetworkPeerings"))) {
            p["virtualNetworkPeerings"].push_back(render(*c));
        }
    } else if (path == "virtualNetworks/subnets") {
        Dict configs = Dict::array();
        for (auto& [key, holder] : resources_) {
            if (!hasIpConfigurations(*holder.rule)) continue;
            for (const auto& config : base::get(holder.doc["properties"], "ipConfigurations", Dict::array())) {
                if (lower(referenced(config, "subnet").value_or("")) == lower(s.id)) {
                    configs.push_back(renderRef(holder.id + "/ipConfigurations/" + config["name"].get<std::string>()));
                }
            }
        }
        // Set only when something uses the subnet. checkDeletable takes the mere presence of this
        // member as "in use", so an empty array here would make every subnet undeletable. The
        // subnets and networkInterfaces members of route tables and security groups below follow
        // the same rule.
        if (!configs.empty()) p["ipConfigurations"] = configs;
    } else if (path == "networkInterfaces") {
        for (auto& config : p["ipConfigurations"]) {
            // Must have the same form as the ids given under a subnet's ipConfigurations above, so
            // that a client can match the two.
            config["id"] = s.id + "/ipConfigurations/" + config["name"].get<std::string>();
            config["properties"]["provisioningState"] = s.state;
        }
    } else if (path == "virtualNetworks/virtualNetworkPeerings") {
        renderPeering(s, doc);
    } else if (path == "routeTables") {
        // Azure reads a table made without it as propagating gateway routes.
        if (!p.contains("disableBgpRoutePropagation")) p["disableBgpRoutePropagation"] = false;
        p["routes"] = Dict::array();
        for (const Stored* c : children(lower(s.id), ruleOf("routeTables/routes"))) p["routes"].push_back(render(*c));
        const Dict subnets = refsTo("virtualNetworks/subnets", "routeTable");
        if (!subnets.empty()) p["subnets"] = subnets;
    } else if (path == "networkSecurityGroups") {
        const Dict subnets = refsTo("virtualNetworks/subnets", "networkSecurityGroup");
        if (!subnets.empty()) p["subnets"] = subnets;
        const Dict nics = refsTo("networkInterfaces", "networkSecurityGroup");
        if (!nics.empty()) p["networkInterfaces"] = nics;
    } else if (path == "virtualWans") {
        p["virtualHubs"] = refsTo("virtualHubs", "virtualWan");
    }
    return doc;
}

// ---- reads

Dict ArmWorld::get(const std::string& path) {
    std::lock_guard lock(mutex_);
    const Address a = parse(path);
    if (a.rule == nullptr) {
        // For a subscription or group the only question is whether it exists; the answer is just
        // its id.
        requireParents(a);
        return {{"id", a.id}};
    }
    // Comes before the lookup, so that a delete whose time is up is carried out first and the read
    // then gives 404.
    finishIfOver(a.key);
    return render(existing(a));
}

// Returns at most count documents starting at skip, and sets more when others follow. With 5
// matches, skip 2 and count 2 it returns the third and fourth and sets more, as 4 < 5; skip 4
// returns the fifth and clears it.
std::vector<Dict> ArmWorld::list(const std::string& path, std::size_t skip, std::size_t count, bool& more) {
    std::lock_guard lock(mutex_);
    const Address a = parse(path);
    if (a.rule == nullptr || !a.collection) throw ArmFailure(400, "InvalidRequestUri", "Not a listing: " + path);
    requireParents(a);
    const bool locks = std::string(a.rule->path) == "locks";
    const bool child = pathSegments(a.rule->path).size() > 1 || locks;
    // Locks listed at a subscription or a resource group: those at that scope and below it.
    const bool scopeAndBelow = locks && (a.parentKey == lower("/subscriptions/" + a.subscription) || groups_.count(a.parentKey));
    // Child resources must have exactly the parent of the path. Top-level ones are stored without
    // a parent, so they are matched by subscription and, if the path names one, by group; without
    // a group the listing covers the whole subscription.
    const auto inScope = [&](const Stored& s) {
        if (s.rule != a.rule) return false;
        return scopeAndBelow ? under(s.parentKey, a.parentKey)
               : child       ? s.parentKey == a.parentKey
                             : s.subscription == lower(a.subscription) &&
                             (a.resourceGroup.empty() || s.resourceGroup == lower(a.resourceGroup));
    };
    // As a read of each: an operation that has run its course is over before the listing.
    std::vector<std::string> busy;
    for (const auto& [key, opId] : running_) {
        if (const Stored* s = find(key); s != nullptr && inScope(*s)) busy.push_back(key);
    }
    for (const std::string& key : busy) finishIfOver(key);
    // Filled only after the operations have ended: a finished delete erases resources, and a
    // pointer taken before would be left dangling.
    std::vector<const Stored*> matches;
    for (const auto& [key, s] : resources_) {
        if (inScope(s)) matches.push_back(&s);
    }
    std::vector<Dict> page;
    for (std::size_t i = skip; i < matches.size() && page.size() < count; ++i) page.push_back(render(*matches[i]));
    more = skip + page.size() < matches.size();
    return page;
}

// ---- writes

Dict ArmWorld::seed(const std::string& path, const Dict& body, const Query& query) {
    std::lock_guard lock(mutex_);
    const Address a = parse(path);
    if (a.rule == nullptr) throw std::invalid_argument("fake Azure: cannot seed " + path);
    bool created = false;
    write(a, body, query, created);
    // settle ends every operation still in progress in the whole world, not only those near this
    // resource. A test that wants one under way has to start it after seeding.
    settle();
    return render(*find(a.key));
}

// These helpers are called by tests and not through a request, so a wrong id raises
// std::invalid_argument.
ArmWorld::Stored& ArmWorld::existingVm(const std::string& vmId) {
    Stored* s = find(lower(vmId));
    if (s == nullptr || std::string(s->rule->path) != "virtualMachines") {
        throw std::invalid_argument("fake Azure: no virtual machine " + vmId);
    }
    return *s;
}

std::string ArmWorld::powerState(const std::string& vmId) {
    std::lock_guard lock(mutex_);
    return existingVm(vmId).powerState;
}

void ArmWorld::setPowerState(const std::string& vmId, const std::string& state) {
    std::lock_guard lock(mutex_);
    existingVm(vmId).powerState = state;
}

// Adds one IP configuration in the subnet to a NIC in the subnet's resource group, creating the
// NIC if needed, and returns the NIC's id. It goes through seed and so also settles all
// operations.
std::string ArmWorld::attachNic(const std::string& subnetId, const std::string& nicName) {
    std::lock_guard lock(mutex_);
    const Stored* subnet = find(lower(subnetId));
    if (subnet == nullptr || std::string(subnet->rule->path) != "virtualNetworks/subnets") {
        throw std::invalid_argument("fake Azure: no subnet " + subnetId);
    }
    const Address a = parse(subnetId);
    const std::string nicId = "/subscriptions/" + a.subscription + "/resourceGroups/" + a.resourceGroup +
                              "/providers/Microsoft.Network/networkInterfaces/" + nicName;
    const Stored* nic = find(lower(nicId));
    // An existing NIC starts from its stored document, because a write replaces the properties as
    // a whole and would otherwise drop its earlier configurations. A new one takes the location of
    // the VNet, the subnet's parent.
    Dict body = nic ? nic->doc : Dict{{"location", find(subnet->parentKey)->doc["location"]}, {"properties", Dict::object()}};
    Dict& configs = body["properties"]["ipConfigurations"];
    if (configs.is_null()) configs = Dict::array();
    // Numbered from the count before the insertion: ipconfig1 for an empty list, then ipconfig2.
    configs.push_back({{"name", "ipconfig" + std::to_string(configs.size() + 1)},
                       {"properties", {{"subnet", renderRef(subnet->id)}, {"privateIPAllocationMethod", "Dynamic"}}}});
    return seed(nicId, body)["id"].get<std::string>();
}

// The write takes effect at once; for a long-running type the operation only governs the reported
// state and blocks other writes until it ends. Children written along with a VNet or route table
// get no operation of their own, as begin is called here and not in write.
WriteResult ArmWorld::put(const std::string& path, const Dict& body, const Query& query) {
    std::lock_guard lock(mutex_);
    const Address a = parse(path);
    if (a.rule == nullptr || a.collection) throw ArmFailure(405, "MethodNotAllowed", "Cannot PUT " + path);
    bool created = false;
    write(a, body, query, created);
    WriteResult result;
    result.status = created ? 201 : 200;
    if (a.rule->longRunning) {
        // Must follow write, because begin needs the resource to be stored, and precede render, so
        // that the body shows the state Updating.
        result.operation = begin("PUT", a.key, false);
        result.locationOnly = operations_[*result.operation].outcome.locationOnly;
    }
    result.body = render(*find(a.key));
    return result;
}

// The common path of put, seed and inline children. It validates, replaces the stored document as
// a whole and then updates what hangs on it. It starts no operation. created tells the caller
// whether the resource is new.
Dict ArmWorld::write(const Address& a, const Dict& body, const Query& query, bool& created) {
    requireParents(a);
    const TypeRule& rule = *a.rule;
    checkName(rule, a.name);
    const Dict clean = checkedBody(rule, body);
    checkReferences(rule, clean);
    checkLocks(a.key, false);
    checkNotBusy(a.key);
    const std::string path = rule.path;
    const Dict properties = base::get(clean, "properties", Dict::object());
    // Everything that may refuse the request is checked before anything changes.
    std::vector<std::pair<std::string, Dict>> inlineChildren;
    // A body without subnets counts as an empty list, so a PUT of a VNet that leaves them out asks
    // for all its subnets to be removed. The same goes for the routes of a route table.
    if (path == "virtualNetworks") inlineChildren.emplace_back("subnets", base::get(properties, "subnets", Dict::array()));
    if (path == "routeTables") inlineChildren.emplace_back("routes", base::get(properties, "routes", Dict::array()));
    for (const auto& [member, items] : inlineChildren) {
        const TypeRule& childRule = ruleOf(path + "/" + member);
        std::set<std::string> wanted;
        for (const auto& item : items) {
            if (!item.contains("name") || !item["name"].is_string()) {
                throw ArmFailure(400, "InvalidRequestFormat", "Every entry of 'properties." + member + "' needs a name.");
            }
            checkName(childRule, item["name"].get<std::string>());
            wanted.insert(lower(item["name"].get<std::string>()));
            checkReferences(childRule, item);
        }
        // Children that the body no longer names will be erased, so each must be deletable. A VNet
        // PUT that drops a subnet holding a NIC is refused here.
        for (Stored* c : children(a.key, childRule)) {
            if (!wanted.count(lower(c->doc["name"].get<std::string>()))) checkDeletable(*c);
        }
    }
    if (path == "virtualNetworks/virtualNetworkPeerings" && base::isTrue(base::get(properties, "useRemoteGateways")) &&
        !hasGateway(referenced(clean, "remoteVirtualNetwork").value_or(""))) {
        throw ArmFailure(400, "RemoteVnetHasNoGateways",
                         "Peering " + a.id + " cannot have UseRemoteGateways flag set to true because the remote "
                         "virtual network " + referenced(clean, "remoteVirtualNetwork").value_or("") +
                         " does not have any gateways.");
    }
    // Both range checks come after the loop above, which guarantees that the inline items have
    // string names.
    if (path == "virtualNetworks") checkVnetRanges(a, clean, inlineChildren.front().second);
    if (path == "virtualNetworks/subnets") checkSubnetRanges(a, clean);
    if (path == "networkInterfaces") checkIpConfigurations(properties);
    if (path == "locks") {
        const std::string level = base::get(properties, "level", "").get<std::string>();
        if (level != "CanNotDelete" && level != "ReadOnly") {
            throw ArmFailure(400, "LockLevelInvalid", "The lock level '" + level + "' is invalid: CanNotDelete or ReadOnly.");
        }
    }

    // Has to be read before the next line, where operator[] inserts the entry.
    created = find(a.key) == nullptr;
    // This reference is used until the end of the method, while writeChildren and
    // writeHubConnection insert and erase other entries, so resources_ must be a container whose
    // references survive that.
    Stored& s = resources_[a.key];
    // A copy, because s.doc is replaced below while the old name, resourceGuid and
    // remoteAddressSpace are still needed. For a new resource it is empty and its name is not
    // read.
    const Dict before = s.doc;
    s.rule = &rule;
    // A PUT naming a resource in another letter case writes it and keeps its name as stored.
    if (created) s.id = a.id;
    const std::string name = created ? a.name : before["name"].get<std::string>();
    // Top-level resources are stored without a parent; list finds them by subscription and group
    // instead.
    s.parentKey = rule.topLevel ? "" : a.parentKey;
    s.subscription = lower(a.subscription);
    s.resourceGroup = lower(a.resourceGroup);
    Dict doc = Dict::object();
    doc["name"] = name;
    doc["id"] = s.id;
    if (path != "locks") doc["etag"] = etag();
    // The 2021-02-01 hub connection has no type member.
    if (path != "virtualHubs/hubVirtualNetworkConnections") doc["type"] = rule.armType();
    if (rule.topLevel) {
        doc["location"] = clean["location"];
        if (clean.contains("tags")) doc["tags"] = clean["tags"];
    }
    doc["properties"] = properties;
    // Inline children are stored as resources of their own and render puts them back. Left in the
    // document they would be a second copy that goes stale.
    for (const auto& [member, items] : inlineChildren) doc["properties"].erase(member);
    // Peerings in a VNet body are not written: they change only through their own path, and render
    // shows the stored ones.
    if (path == "virtualNetworks") doc["properties"].erase("virtualNetworkPeerings");
    if (rule.topLevel && path != "virtualHubs" && path != "virtualWans") {
        // The guid belongs to the resource and survives updates; a new one is made only at
        // creation or if the old document had none.
        doc["properties"]["resourceGuid"] =
            created ? Dict(base::uuid4()) : base::get(before["properties"], "resourceGuid", base::uuid4());
    }
    s.doc = doc;
    // Only at creation, so that an update of a stopped machine does not start it.
    if (path == "virtualMachines" && created) s.powerState = "running";
    // The parent must be stored with its new document by now: writing a child looks up its parent,
    // and checkSubnetRanges reads the address space from it.
    for (const auto& [member, items] : inlineChildren) writeChildren(s, member, path + "/" + member, items, query);
    if (path == "virtualNetworks/virtualNetworkPeerings") {
        // On an update the earlier snapshot replaces whatever the body says, so a plain PUT does
        // not synchronise the peering; that takes the query parameter handled in writePeering. On
        // creation a snapshot in the body is kept.
        if (!created) s.doc["properties"]["remoteAddressSpace"] = base::get(before["properties"], "remoteAddressSpace", Dict::object());
        writePeering(s, query);
    }
    if (path == "virtualHubs/hubVirtualNetworkConnections") writeHubConnection(s);
    return s.doc;
}

void ArmWorld::writeChildren(const Stored& parent, const std::string& member, const std::string& childPath,
                             const Dict& items, const Query& query) {
    const TypeRule& childRule = ruleOf(childPath);
    const std::string parentId = parent.id;
    const std::string parentKey = lower(parentId);
    std::set<std::string> wanted;
    for (const auto& item : items) wanted.insert(lower(item["name"].get<std::string>()));
    for (Stored* c : children(parentKey, childRule)) {
        if (!wanted.count(lower(c->doc["name"].get<std::string>()))) erase(lower(c->id));
    }
    for (const auto& item : items) {
        const Address child = parse(parentId + "/" + member + "/" + item["name"].get<std::string>());
        bool created = false;
        write(child, item, query, created);
    }
}

void ArmWorld::writePeering(Stored& s, const Query& query) {
    const std::string remoteId = referenced(s.doc, "remoteVirtualNetwork").value_or("");
    Stored* remote = find(lower(remoteId));
    Dict& p = s.doc["properties"];
    // render works this member out from the remote VNet, so a copy sent back by a client is not
    // kept.
    p.erase("remoteVirtualNetworkAddressSpace");
    // The snapshot is taken when there is none yet or when the client asks for synchronisation.
    // Otherwise it stays as it was, which is how renderPeering can notice a later change of the
    // remote VNet.
    if (remote != nullptr && (!p.contains("remoteAddressSpace") || p["remoteAddressSpace"].empty() ||
                              queryTrue(query, "syncRemoteAddressSpace"))) {
        p["remoteAddressSpace"] = {{"addressPrefixes", addressPrefixes(remote->doc)}};
    }
    if (remote == nullptr) return;
    for (Stored* r : children(lower(remoteId), *s.rule)) {
        // Both halves are marked, whichever was written second, so that after one is deleted the
        // remaining one reads Disconnected and not Initiated.
        if (lower(referenced(r->doc, "remoteVirtualNetwork").value_or("")) == s.parentKey) {
            r->connectedOnce = true;
            s.connectedOnce = true;
        }
    }
}

// Connecting a VNet to a hub also puts a peering into that VNet. This builds it directly as a
// stored resource, without the checks of write, since no client asked for it.
void ArmWorld::writeHubConnection(Stored& s) {
    const Stored& hub = *find(s.parentKey);
    const std::string vnetId = referenced(s.doc, "remoteVirtualNetwork").value_or("");
    // Removes the peering of an earlier write of this connection first, because the connection may
    // now name a different VNet.
    for (auto it = resources_.begin(); it != resources_.end();) {
        it = it->second.hubConnection == lower(s.id) ? resources_.erase(it) : std::next(it);
    }
    // The pointer is not tested here: this relies on checkReferences having refused a connection
    // whose remoteVirtualNetwork is not stored.
    const Stored& vnet = *find(lower(vnetId));
    const std::string name = "HV_" + hub.doc["name"].get<std::string>() + "_" + stableGuid(hub.id);
    Stored peering;
    peering.rule = &ruleOf("virtualNetworks/virtualNetworkPeerings");
    peering.id = vnet.id + "/virtualNetworkPeerings/" + name;
    peering.parentKey = lower(vnet.id);
    peering.subscription = vnet.subscription;
    peering.resourceGroup = vnet.resourceGroup;
    // This link lets erase remove the peering together with its connection, and makes
    // renderPeering report it as connected.
    peering.hubConnection = lower(s.id);
    peering.doc = {{"name", name},
                   {"id", peering.id},
                   {"etag", etag()},
                   {"type", peering.rule->armType()},
                   {"properties",
                    {{"allowVirtualNetworkAccess", true},
                     {"allowForwardedTraffic", false},
                     {"allowGatewayTransit", false},
                     {"useRemoteGateways", base::isTrue(base::get(s.doc["properties"], "allowRemoteVnetToUseHubVnetGateways"))},
                     {"remoteVirtualNetwork", renderRef(hubVnetId(hub))},
                     {"remoteAddressSpace", {{"addressPrefixes", Dict::array({base::get(hub.doc["properties"], "addressPrefix", "")})}}}}}};
    resources_[lower(peering.id)] = peering;
}

// Refuses the deletion of something still in use. It asks render for the back references, so what
// a client is shown as using the resource is also what keeps it from being deleted.
void ArmWorld::checkDeletable(const Stored& s) {
    const std::string path = s.rule->path;
    const Dict doc = render(s);
    const auto inUse = [&](const std::string& code, const std::string& what) {
        throw ArmFailure(400, code, what + " " + s.id + " is in use and cannot be deleted.");
    };
    if (path == "virtualNetworks/subnets" && doc["properties"].contains("ipConfigurations")) {
        inUse("InUseSubnetCannotBeDeleted", "Subnet");
    }
    if (path == "virtualNetworks") {
        // A VNet goes together with its subnets, so one subnet in use blocks the VNet, and the
        // error names that subnet.
        for (const Stored* c : children(lower(s.id), ruleOf("virtualNetworks/subnets"))) checkDeletable(*c);
    }
    if (path == "routeTables" && doc["properties"].contains("subnets")) inUse("InUseRouteTableCannotBeDeleted", "Route table");
    if (path == "networkSecurityGroups" &&
        (doc["properties"].contains("subnets") || doc["properties"].contains("networkInterfaces"))) {
        inUse("InUseNetworkSecurityGroupCannotBeDeleted", "Network security group");
    }
}

// Removes a resource with everything below it, locks included, and makes no checks; callers do
// those first. key must not refer to text inside an entry that gets erased, as it is read
// throughout the loop.
void ArmWorld::erase(const std::string& key) {
    const Stored* s = find(key);
    // The peering made by a hub connection lies in the remote VNet, outside this key, and has to
    // be found through hubConnection. The string is empty for other types, which switches that
    // test off.
    const std::string connection = s != nullptr && std::string(s->rule->path) == "virtualHubs/hubVirtualNetworkConnections" ? key : "";
    for (auto it = resources_.begin(); it != resources_.end();) {
        const bool gone = under(it->first, key) || under(it->second.parentKey, key) ||
                          (!connection.empty() && it->second.hubConnection == connection);
        it = gone ? resources_.erase(it) : std::next(it);
    }
    // The records in operations_ stay, so a client can still poll a delete after its resource is
    // gone.
    for (auto it = running_.begin(); it != running_.end();) it = under(it->first, key) ? running_.erase(it) : std::next(it);
}

WriteResult ArmWorld::remove(const std::string& path) {
    std::lock_guard lock(mutex_);
    const Address a = parse(path);
    if (a.rule == nullptr || a.collection) throw ArmFailure(405, "MethodNotAllowed", "Cannot DELETE " + path);
    requireParents(a);
    WriteResult result;
    result.body = nullptr;
    Stored* s = find(a.key);
    // Deleting what is not there succeeds with 204, but only within an existing parent: a missing
    // group or parent resource has already given 404.
    if (s == nullptr) {
        result.status = 204;
        return result;
    }
    checkLocks(a.key, true);
    checkNotBusy(a.key);
    checkDeletable(*s);
    // A type without long-running operations is gone at once. The others stay stored in state
    // Deleting, and finish erases them when the operation succeeds.
    if (!a.rule->longRunning) {
        erase(a.key);
        return result;
    }
    result.status = 202;
    result.operation = begin("DELETE", a.key, true);
    result.locationOnly = operations_[*result.operation].outcome.locationOnly;
    return result;
}

namespace {

// The power state to show while an action runs and the one to show once it has succeeded.
struct PowerChange {
    const char* during;
    const char* after;
};

// The actions of a type, by name in any letter case; nullptr for one it lacks.
const PowerChange* powerChangeOf(const TypeRule& rule, const std::string& action) {
    static const PowerChange start{"starting", "running"}, powerOff{"stopping", "stopped"};
    if (std::string(rule.path) != "virtualMachines") return nullptr;
    if (lower(action) == "start") return &start;
    if (lower(action) == "poweroff") return &powerOff;
    return nullptr;
}

}  // namespace

WriteResult ArmWorld::act(const std::string& path, const std::string& action) {
    std::lock_guard lock(mutex_);
    const Address a = parse(path);
    // path is the machine's own path and action the last part of the URL. Collections, other types
    // and unknown actions all end in the same 405, before the resource is looked up.
    const PowerChange* change = a.rule == nullptr || a.collection ? nullptr : powerChangeOf(*a.rule, action);
    if (change == nullptr) {
        throw ArmFailure(405, "MethodNotAllowed", "The fake does not answer POST " + path + "/" + action + ".");
    }
    Stored& s = existing(a);
    checkLocks(a.key, false);
    checkNotBusy(a.key);
    WriteResult result;
    result.status = 202;
    result.body = nullptr;
    result.operation = begin("POST", a.key, false);
    Operation& op = operations_[*result.operation];
    op.action = true;
    // Must be read before powerState is overwritten two lines below; finish puts it back if the
    // action fails.
    op.powerBefore = s.powerState;
    op.powerAfter = change->after;
    s.powerState = change->during;
    result.locationOnly = op.outcome.locationOnly;
    return result;
}

// ---- long-running operations

void ArmWorld::scriptOutcome(const std::string& method, const std::string& idPattern, Outcome outcome) {
    // An outcome serves one operation: begin takes the first scripted entry whose method is equal
    // and whose pattern is found anywhere in the resource id, in any letter case, and removes it.
    // Two failures in a row need two entries.
    std::lock_guard lock(mutex_);
    outcomes_.push_back({method, std::regex(idPattern, std::regex::icase), std::move(outcome)});
}

// Records an operation on a stored resource and returns its id. The resource must exist, and
// callers have already gone through checkNotBusy, because running_ holds one operation per key.
std::string ArmWorld::begin(const std::string& method, const std::string& key, bool deleting) {
    Stored& s = *find(key);
    Operation op;
    op.resourceKey = key;
    op.deleting = deleting;
    for (auto it = outcomes_.begin(); it != outcomes_.end(); ++it) {
        if (it->method == method && std::regex_search(s.id, it->pattern)) {
            op.outcome = it->outcome;
            outcomes_.erase(it);
            break;
        }
    }
    if (op.outcome.seconds > 0)
        op.endsAt = base::clock::now() + std::chrono::duration_cast<base::clock::TimePoint::duration>(
                                             base::clock::Seconds(op.outcome.seconds));
    const std::string id = base::uuid4();
    operations_[id] = op;
    running_[key] = id;
    // A failed or finished operation gets its final state from finish; until then reads show this
    // one.
    s.state = deleting ? "Deleting" : "Updating";
    return id;
}

bool ArmWorld::hasRunItsCourse(const Operation& op) {
    // Polls and time must both be used up: an outcome with 2 polls and 5 seconds is not over after
    // 5 seconds if it was polled once. With no polls, no seconds and not forever it is over the
    // next time anyone looks.
    if (op.status != "InProgress" || op.outcome.polls > 0 || op.outcome.forever) return false;
    // The clock is read only for an operation that asks for time: the others take none.
    return op.outcome.seconds <= 0 || base::clock::now() >= op.endsAt;
}

void ArmWorld::finishIfOver(const std::string& key) {
    const auto it = running_.find(key);
    if (it == running_.end()) return;
    Operation& op = operations_[it->second];
    if (hasRunItsCourse(op)) finish(op);
}

// Ends an operation whatever polls or time it has left; callers decide when. A failCode in the
// outcome makes it fail.
void ArmWorld::finish(Operation& op) {
    op.status = op.outcome.failCode.empty() ? kSucceeded : "Failed";
    running_.erase(op.resourceKey);
    Stored* s = find(op.resourceKey);
    // The resource may have been erased along with its parent in the meantime; the operation still
    // gets its final status.
    if (s == nullptr) return;
    if (op.action) s->powerState = op.status == kSucceeded ? op.powerAfter : op.powerBefore;
    if (op.deleting && op.status == kSucceeded) {
        erase(op.resourceKey);
    } else {
        // A failed delete leaves the resource as it was, hence Succeeded again. A failed write or
        // action marks it Failed, and the document written by a PUT stays in place.
        s->state = op.status == kSucceeded || op.deleting ? kSucceeded : "Failed";
    }
}

OperationStatus ArmWorld::poll(const std::string& operationId) {
    std::lock_guard lock(mutex_);
    auto it = operations_.find(operationId);
    if (it == operations_.end()) notFound("OperationNotFound", "No operation " + operationId + ".");
    Operation& op = it->second;
    // A poll either counts down or finishes, not both. With polls set to 2 and no time, the first
    // two polls answer InProgress and the third finishes the operation.
    if (op.status == "InProgress" && !op.outcome.forever && op.outcome.polls > 0) {
        --op.outcome.polls;
    } else if (hasRunItsCourse(op)) {
        finish(op);
    }
    OperationStatus status;
    status.status = op.status;
    // Held at zero, since the time may be up while polls remain or the operation runs forever.
    if (op.status == "InProgress" && op.outcome.seconds > 0)
        status.secondsLeft = std::max(0.0, base::clock::Seconds(op.endsAt - base::clock::now()).count());
    status.deleting = op.deleting;
    status.action = op.action;
    // After a successful delete nothing is found and resourceId is left unset.
    if (const Stored* s = find(op.resourceKey)) status.resourceId = s->id;
    if (op.status == "Failed") status.error = Dict{{"code", op.outcome.failCode}, {"message", op.outcome.failMessage}};
    return status;
}

void ArmWorld::settle() {
    std::lock_guard lock(mutex_);
    // finish changes resources_ and running_ but not operations_, so this loop's iterators stay
    // valid. Waiting time, polls and forever are ignored, but an outcome scripted to fail still
    // fails.
    for (auto& [id, op] : operations_) {
        if (op.status == "InProgress") finish(op);
    }
}

// ---- Resource Graph

Dict ArmWorld::graph(const Dict& request, const App& app) {
    std::lock_guard lock(mutex_);
    static const std::string gatewayHead =
        "Resources | where type =~ 'Microsoft.Network/virtualNetworkGateways' | mvexpand nics=properties.networkProfile "
        "| mvexpand ipconfig=properties.ipConfigurations | where ipconfig.properties.subnet.id =~ '";
    static const std::string gatewayTail = "' | project properties.gatewayType";
    static const std::string hubHead = "Resources | where type =~ 'microsoft.network/virtualhubs' and name contains '";
    static const std::string hubTail = "' | project resourceGroup";
    const std::string query = base::get(request, "query", "").get<std::string>();
    std::set<std::string> scope;
    for (const auto& sub : base::get(request, "subscriptions", Dict::array())) {
        // Only subscriptions that are both asked for and granted to the app count. Others are
        // dropped without an error, so a query over them gives no rows.
        if (sub.is_string() && app.subscriptions.count(lower(sub.get<std::string>()))) scope.insert(lower(sub.get<std::string>()));
    }
    const auto argument = [&](const std::string& head, const std::string& tail) -> std::optional<std::string> {
        // The length test comes first so that head and tail cannot share characters, which would
        // make the length of the argument wrap around below zero.
        if (query.size() < head.size() + tail.size() || !startsWith(query, head) ||
            query.compare(query.size() - tail.size(), tail.size(), tail) != 0) {
            return std::nullopt;
        }
        // The literal as the query language reads it: a backslash takes the next character
        // as it is; a bare quote would end the literal early, so such a query is refused.
        const std::string literal = query.substr(head.size(), query.size() - head.size() - tail.size());
        std::string arg;
        for (std::size_t i = 0; i < literal.size(); ++i) {
            // Only a bare quote gets here, since the next line steps over an escaped one. For a\'b
            // the loop adds a, skips the backslash, adds the quote and then b, giving a'b. A
            // backslash at the very end escapes nothing and is refused.
            if (literal[i] == '\'') return std::nullopt;
            if (literal[i] == '\\' && ++i == literal.size()) return std::nullopt;
            arg += literal[i];
        }
        return arg;
    };
    Dict rows = Dict::array();
    std::string column;
    if (const auto subnetId = argument(gatewayHead, gatewayTail)) {
        column = "properties_gatewayType";
        for (auto& [key, s] : resources_) {
            if (std::string(s.rule->path) != "virtualNetworkGateways" || !scope.count(s.subscription)) continue;
            // One row for each matching IP configuration and not for each gateway, as the query
            // expands that list: a gateway with two configurations in the subnet gives two rows.
            for (const auto& config : base::get(s.doc["properties"], "ipConfigurations", Dict::array())) {
                const Dict subnet = base::get(base::get(config, "properties", Dict::object()), "subnet", Dict::object());
                if (subnet.contains("id") && lower(subnet["id"].get<std::string>()) == lower(*subnetId)) {
                    rows.push_back({{column, s.doc["properties"]["gatewayType"]}});
                }
            }
        }
    } else if (const auto hubName = argument(hubHead, hubTail)) {
        column = "resourceGroup";
        for (auto& [key, s] : resources_) {
            if (std::string(s.rule->path) != "virtualHubs" || !scope.count(s.subscription)) continue;
            // "contains" finds the text anywhere in the name in any letter case, so hub1 also
            // matches MyHub10.
            if (lower(s.doc["name"].get<std::string>()).find(lower(*hubName)) == std::string::npos) continue;
            const Address a = parse(s.id);
            rows.push_back({{column, lower(a.resourceGroup)}});
        }
    } else {
        throw ArmFailure(400, "BadRequest", "Please provide below info when asking for support: the query is not one "
                                            "the fake Resource Graph answers: " + query);
    }
    const Dict options = base::get(request, "options", Dict::object());
    Dict data = rows;
    // Clients may ask for a table, where the column is described once and each row is an array of
    // its values; otherwise each row is an object keyed by the column.
    if (base::get(options, "resultFormat", "objectArray") == "table") {
        data = {{"columns", Dict::array({{{"name", column}, {"type", "string"}}})}, {"rows", Dict::array()}};
        for (const auto& row : rows) data["rows"].push_back(Dict::array({row[column]}));
    }
    // All rows are returned in one answer, so the total and the count are equal.
    return {{"totalRecords", rows.size()}, {"count", rows.size()}, {"data", data}, {"facets", Dict::array()},
            {"resultTruncated", "false"}};
}

// ---- views

Dict ArmWorld::dump() {
    std::lock_guard lock(mutex_);
    Dict out = {{"subscriptions", Dict::array()}, {"resourceGroups", Dict::array()}, {"resources", Dict::array()}};
    for (const auto& [key, id] : subscriptions_) out["subscriptions"].push_back(id);
    for (const auto& [key, id] : groups_) out["resourceGroups"].push_back(id);
    for (const auto& [key, s] : resources_) out["resources"].push_back(render(s));
    return out;
}

// A dump that can be compared between two moments or two worlds. dump does the locking; what
// follows works on its copy.
Dict ArmWorld::configuration() {
    Dict out = dump();
    dropVolatile(out);
    return out;
}

}  // namespace fakes::azure
