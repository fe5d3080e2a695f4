// The resource types the fake Resource Manager keeps, and what it accepts in their PUT bodies.
#include "fakes/azure/arm_types.hpp"

#include <algorithm>
#include <cctype>

#include "base/text.hpp"
#include "cloud/aws/sigv4.hpp"

namespace fakes::azure {
namespace {

// Two constant tables drive the checks on resource names and PUT bodies: one describes the
// resource types, the other the limits on their names. Requests are matched to a type by findRule;
// checkName then judges the name, while checkedBody strips, checks and returns the body. Both
// refuse with an ArmFailure of status 400, whereas ruleOf throws std::invalid_argument for an
// unknown type. The tables are built on first use and not changed afterwards, so pointers and
// references into them stay valid.
constexpr const char* kNetwork = "Microsoft.Network";
constexpr const char* kNetworkVersion = "2021-02-01";
// What azure-mgmt-network 23.0.0b1 (Debian 12) sends unless a call names a version.
constexpr const char* kNetworkSdkDefault = "2022-07-01";

const std::vector<TypeRule>& rules() {
    // The entries are positional, in the order of TypeRule's fields: path, provider, topLevel,
    // longRunning, properties, readOnly, required, references, apiVersion. An empty list must
    // still be written as {} or the later ones move into the wrong field. Types of one provider
    // must share one apiVersion, because apiVersionOf returns that of the first entry it meets.
    static const std::vector<TypeRule> table{
        {"virtualNetworks", kNetwork, true, true,
         {"addressSpace", "dhcpOptions", "subnets", "virtualNetworkPeerings", "enableDdosProtection",
          "enableVmProtection", "ddosProtectionPlan", "bgpCommunities", "encryption", "flowTimeoutInMinutes",
          "ipAllocations"},
         {"provisioningState", "resourceGuid"},
         {"location", "properties.addressSpace.addressPrefixes"},
         {},
         kNetworkVersion},
        {"virtualNetworks/subnets", kNetwork, false, true,
         {"addressPrefix", "addressPrefixes", "networkSecurityGroup", "routeTable", "natGateway", "serviceEndpoints",
          "serviceEndpointPolicies", "ipAllocations", "delegations", "privateEndpointNetworkPolicies",
          "privateLinkServiceNetworkPolicies", "applicationGatewayIpConfigurations"},
         {"provisioningState", "ipConfigurations", "ipConfigurationProfiles", "privateEndpoints",
          "resourceNavigationLinks", "serviceAssociationLinks", "purpose"},
         {"properties.addressPrefix|properties.addressPrefixes"},
         {"networkSecurityGroup", "routeTable"},
         kNetworkVersion},
        {"virtualNetworks/virtualNetworkPeerings", kNetwork, false, true,
         {"allowVirtualNetworkAccess", "allowForwardedTraffic", "allowGatewayTransit", "useRemoteGateways",
          "remoteVirtualNetwork", "remoteAddressSpace", "remoteVirtualNetworkAddressSpace", "doNotVerifyRemoteGateways"},
         {"provisioningState", "peeringState", "peeringSyncLevel", "resourceGuid", "remoteBgpCommunities"},
         {"properties.remoteVirtualNetwork.id"},
         {"remoteVirtualNetwork"},
         kNetworkVersion},
        {"networkSecurityGroups", kNetwork, true, true,
         {"securityRules"},
         {"provisioningState", "resourceGuid", "defaultSecurityRules", "networkInterfaces", "subnets", "flowLogs"},
         {"location"},
         {},
         kNetworkVersion},
        {"routeTables", kNetwork, true, true,
         {"routes", "disableBgpRoutePropagation"},
         {"provisioningState", "resourceGuid", "subnets"},
         {"location"},
         {},
         kNetworkVersion},
        {"routeTables/routes", kNetwork, false, true,
         {"addressPrefix", "nextHopType", "nextHopIpAddress"},
         {"provisioningState", "hasBgpOverride"},
         {"properties.addressPrefix", "properties.nextHopType"},
         {},
         kNetworkVersion},
        {"virtualNetworkGateways", kNetwork, true, true,
         {"gatewayType", "vpnType", "vpnGatewayGeneration", "sku", "ipConfigurations", "enableBgp", "activeActive",
          "bgpSettings"},
         {"provisioningState", "resourceGuid"},
         {"location", "properties.gatewayType", "properties.ipConfigurations"},
         {},
         kNetworkVersion},
        {"networkInterfaces", kNetwork, true, true,
         {"ipConfigurations", "networkSecurityGroup", "dnsSettings", "enableAcceleratedNetworking", "enableIPForwarding"},
         {"provisioningState", "resourceGuid", "macAddress", "primary", "virtualMachine", "hostedWorkloads",
          "tapConfigurations", "privateEndpoint"},
         {"location", "properties.ipConfigurations"},
         {"networkSecurityGroup"},
         kNetworkVersion},
        {"virtualWans", kNetwork, true, true,
         {"disableVpnEncryption", "allowBranchToBranchTraffic", "allowVnetToVnetTraffic", "type"},
         {"provisioningState", "virtualHubs", "vpnSites"},
         {"location"},
         {},
         kNetworkVersion},
        {"virtualHubs", kNetwork, true, true,
         {"virtualWan", "addressPrefix", "sku"},
         {"provisioningState", "routingState"},
         {"location", "properties.virtualWan.id", "properties.addressPrefix"},
         {"virtualWan"},
         kNetworkVersion},
        {"virtualHubs/hubVirtualNetworkConnections", kNetwork, false, true,
         {"remoteVirtualNetwork", "allowHubToRemoteVnetTransit", "allowRemoteVnetToUseHubVnetGateways",
          "enableInternetSecurity", "routingConfiguration"},
         {"provisioningState"},
         {"properties.remoteVirtualNetwork.id"},
         {"remoteVirtualNetwork"},
         kNetworkVersion},
        {"virtualMachines", "Microsoft.Compute", true, true,
         {"hardwareProfile", "storageProfile", "osProfile", "networkProfile", "diagnosticsProfile", "availabilitySet",
          "priority", "licenseType"},
         {"provisioningState", "vmId", "instanceView", "timeCreated"},
         {"location", "properties.hardwareProfile.vmSize"},
         {},
         "2022-08-01"},
        {"locks", "Microsoft.Authorization", false, false,
         {"level", "notes", "owners"},
         {},
         {"properties.level"},
         {},
         "2016-09-01"},
    };
    return table;
}

// Name rules as Azure documents them per resource type. Bytes of a UTF-8 sequence count as one
// word character: Azure's word characters take in letters beyond ASCII.
bool isWordByte(unsigned char c) { return c >= 0x80 || std::isalnum(c) != 0 || c == '_'; }
// Differs from isWordByte only in leaving out '_', which a network name may end with but not begin
// with. The parameter is unsigned because std::isalnum is undefined for negative values.
bool isAlnumByte(unsigned char c) { return c >= 0x80 || std::isalnum(c) != 0; }
// The blank (0x20) is not a control character here, so the name rules deal with it themselves.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Counts the bytes that start a UTF-8 character by skipping continuation bytes, which have the
// form 10xxxxxx. For "é", stored as 0xC3 0xA9, the first byte counts and the second does not,
// giving 1.
std::size_t characters(const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

constexpr const char* kNetworkNameRule =
    "It must begin with a word character, and it must end with a word character or with '_'. The name may "
    "contain word characters or '.', '-', '_'.";

// Needs a name that is not empty, since it reads front() and back(). "a_" fits, while "_a" and
// "a-" do not.
bool fitsNetworkName(const std::string& name) {
    const auto allowed = [](char c) { return isWordByte(static_cast<unsigned char>(c)) || c == '.' || c == '-'; };
    return std::all_of(name.begin(), name.end(), allowed) && isAlnumByte(static_cast<unsigned char>(name.front())) &&
           isWordByte(static_cast<unsigned char>(name.back()));
}

// Works from a list of banned characters, so letters beyond ASCII pass. An underscore is refused
// only in front: "vm_1" fits, "_vm" and "vm-" do not. The name must not be empty.
bool fitsMachineName(const std::string& name) {
    static const std::string banned = "~!@#$%^&*()=+[]{}\\|;:'\",<>/? ";
    return std::none_of(name.begin(), name.end(),
                        [](char c) { return isControl(static_cast<unsigned char>(c)) || banned.find(c) != std::string::npos; }) &&
           name.front() != '_' && name.back() != '.' && name.back() != '-';
}

// A blank is fine inside the name but not at its end, so "my lock" fits and "lock " does not.
// Unlike a machine name, a lock may begin with '_' or end with '-'. The name must not be empty.
bool fitsLockName(const std::string& name) {
    static const std::string banned = "<>*%{}&:\\?+/#|";
    return std::none_of(name.begin(), name.end(),
                        [](char c) { return isControl(static_cast<unsigned char>(c)) || banned.find(c) != std::string::npos; }) &&
           name.back() != '.' && name.back() != ' ';
}

// The limits and character test for the names of one resource type, with the text that explains
// them in a refusal.
struct NameRule {
    const char* path;  // nullptr: every other type
    // Inclusive limits in characters, not bytes. A minimum of at least 1 keeps the empty name away
    // from fits, which reads the first and last byte.
    std::size_t min, max;
    bool (*fits)(const std::string&);
    // When true the refusal quotes kNetworkNameRule, and the rule text below is left empty.
    bool networkRule;
    const char* rule;
};

// The first match wins, so the nullptr entry has to stay last. The whole path is compared:
// "virtualNetworks" gets 2 to 64 characters, but "virtualNetworks/subnets" falls through to the
// general 1 to 80.
const NameRule& nameRuleOf(const TypeRule& type) {
    static const std::vector<NameRule> table{
        {"virtualNetworks", 2, 64, fitsNetworkName, true, ""},
        {"virtualMachines", 1, 64, fitsMachineName, false,
         "It cannot hold blanks, control characters or ~!@#$%^&*()=+[]{}\\|;:'\",<>/?, begin with '_' or end with '.' "
         "or '-'."},
        {"locks", 1, 90, fitsLockName, false,
         "It cannot hold control characters or <>*%{}&:\\?+/#|, or end with '.' or a blank."},
        {nullptr, 1, 80, fitsNetworkName, true, ""},
    };
    for (const NameRule& rule : table) {
        // The std::string makes this compare the text; two const char* would be compared by
        // address.
        if (rule.path == nullptr || std::string(rule.path) == type.path) return rule;
    }
    return table.back();
}

// Compares with exact letter case, unlike findRule, so "addressprefix" does not pass for
// "addressPrefix".
bool contains(const std::vector<const char*>& names, const std::string& name) {
    return std::any_of(names.begin(), names.end(), [&](const char* n) { return name == n; });
}

// Walks down one object per segment, so "properties.addressSpace.addressPrefixes" needs two nested
// objects around the last member. A null anywhere on the way counts as missing, but an empty
// string or list counts as present.
bool hasPath(const base::Dict& doc, std::string_view dotted) {
    const base::Dict* at = &doc;
    for (const auto view : base::text::split(dotted, '.')) {
        const std::string part(view);
        if (!at->is_object() || !at->contains(part) || (*at)[part].is_null()) return false;
        at = &(*at)[part];
    }
    return true;
}

[[noreturn]] void refuse(const TypeRule& rule, const std::string& what) {
    throw ArmFailure(400, "InvalidRequestFormat",
                     "Cannot parse the request: " + what + " in a " + rule.armType() + " body.");
}

// Checks the top level only; the members of "properties" are left to checkedBody. Location and
// tags belong to top-level types, so a subnet body with a location is refused.
void checkMembers(const TypeRule& rule, const base::Dict& body) {
    if (!body.is_object()) refuse(rule, "the body is no JSON object");
    for (const auto& [name, value] : body.items()) {
        const bool known = name == "id" || name == "name" || name == "type" || name == "etag" ||
                           name == "properties" || (rule.topLevel && (name == "location" || name == "tags"));
        if (!known) refuse(rule, "unknown member '" + name + "'");
    }
    // checkedBody walks "properties" by member name and relies on this check. A null is refused
    // too; leaving the member out is fine.
    if (body.contains("properties") && !body["properties"].is_object()) refuse(rule, "'properties' is no object");
}

// The inline children a parent body may carry, checked as their own type.
const TypeRule* inlineChildRule(const TypeRule& rule, const std::string& member) {
    // Only these two pairs are checked as types of their own. Other nested values, such as
    // securityRules, are kept as sent, without a look at their members.
    const std::string path = rule.path;
    if (path == "virtualNetworks" && member == "subnets") return findRule("virtualNetworks/subnets");
    if (path == "routeTables" && member == "routes") return findRule("routeTables/routes");
    return nullptr;
}

}  // namespace

// Cuts the first 32 hex digits of the SHA-256 into groups of 8, 4, 4, 4 and 12. The same text
// gives the same result on every run, and changing the cut or the hash would change every id
// derived from it.
std::string stableGuid(const std::string& text) {
    const std::string hex = cloud::aws::sha256Hex(text).substr(0, 32);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20, 12);
}

std::vector<std::string> pathSegments(const std::string& path) {
    std::vector<std::string> out;
    for (const auto part : base::text::split(path, '/')) {
        // Skips the empty pieces that a leading, trailing or doubled slash leaves, and copies the
        // rest into strings that do not depend on path.
        if (!part.empty()) out.emplace_back(part);
    }
    return out;
}

// Both sides are lowered, so "virtualnetworks/SUBNETS" finds the subnet rule. The pointer leads
// into the static table, and the caller must not free it.
const TypeRule* findRule(std::string_view typePath) {
    const std::string wanted = base::text::lower(typePath);
    for (const auto& rule : rules()) {
        if (base::text::lower(rule.path) == wanted) return &rule;
    }
    return nullptr;
}

// Takes the version of the first table entry with this provider, in any letter case.
const char* apiVersionOf(std::string_view provider) {
    for (const auto& rule : rules()) {
        if (base::text::lower(rule.provider) == base::text::lower(provider)) return rule.apiVersion;
    }
    return nullptr;
}

// The modelled version comes first. Microsoft.Network gives 2021-02-01 and 2022-07-01,
// Microsoft.Compute just 2022-08-01.
std::vector<std::string> acceptedApiVersions(std::string_view provider) {
    const char* modelled = apiVersionOf(provider);
    if (modelled == nullptr) return {};
    if (base::text::lower(provider) == base::text::lower(kNetwork)) return {modelled, kNetworkSdkDefault};
    return {modelled};
}

void checkName(const TypeRule& rule, const std::string& name) {
    const NameRule& limits = nameRuleOf(rule);
    const std::size_t length = characters(name);
    std::string problem;
    // The length is tested first because fits may only see a name that is not empty. A virtual
    // network called "a" fails here with length 1 against a minimum of 2, while a subnet of that
    // name passes.
    if (length < limits.min || length > limits.max) {
        problem = "its length is " + std::to_string(length);
    } else if (!limits.fits(name)) {
        problem = "a character is not allowed there";
    }
    if (problem.empty()) return;
    const std::string what = limits.networkRule ? kNetworkNameRule : limits.rule;
    throw ArmFailure(400, "InvalidResourceName",
                     "Resource name '" + name + "' is invalid (" + problem + "). The name can be " +
                         std::to_string(limits.min) + " to " + std::to_string(limits.max) + " characters long. " + what);
}

// For type paths the caller knows to be in the table. A path that may be unknown goes through
// findRule and a null check, as this exception is not an ArmFailure with a status and body to
// answer with.
const TypeRule& ruleOf(std::string_view typePath) {
    if (const auto* rule = findRule(typePath)) return *rule;
    throw std::invalid_argument("fake ARM: no resource type " + std::string(typePath));
}

// Works on a copy and leaves the caller's body as it was. The order matters: the top level is
// checked first, then read-only members go and unknown ones are refused, then inline children are
// checked, and required members are looked for last. The resource name is not judged here; that is
// checkName's part.
base::Dict checkedBody(const TypeRule& rule, const base::Dict& body) {
    checkMembers(rule, body);
    base::Dict out = body;
    // An etag is accepted but not kept, whereas id, name and type stay in the result as sent.
    out.erase("etag");
    if (out.contains("properties")) {
        base::Dict& properties = out["properties"];
        // The names are gathered first because erasing a member while iterating over the same
        // object would invalidate the iterator.
        std::vector<std::string> names;
        for (const auto& item : properties.items()) names.push_back(item.key());
        for (const auto& name : names) {
            // Read-only members are dropped without an error, so a caller can send back a body it
            // has read, with provisioningState still in it.
            if (contains(rule.readOnly, name)) {
                properties.erase(name);
            } else if (!contains(rule.properties, name)) {
                refuse(rule, "unknown member 'properties." + name + "'");
            }
        }
        for (const auto& [member, value] : properties.items()) {
            const TypeRule* child = inlineChildRule(rule, member);
            if (child == nullptr) continue;
            if (!value.is_array()) refuse(rule, "'properties." + member + "' is no list");
            // Each child is replaced by its own checked copy, so a subnet inside a virtual network
            // loses its read-only members and must have an address prefix of its own. A refusal
            // then names the child's type, not the parent's.
            for (auto& item : value) item = checkedBody(*child, item);
        }
    }
    // Runs on the stripped copy and even when "properties" is absent, so a virtual network body of
    // {} is refused for its missing location.
    for (const char* required : rule.required) {
        const auto choices = base::text::split(required, '|');
        // One choice is enough: a subnet with only addressPrefixes satisfies
        // "properties.addressPrefix|properties.addressPrefixes". If neither is there, the message
        // names just the first.
        if (std::none_of(choices.begin(), choices.end(), [&](std::string_view c) { return hasPath(out, c); })) {
            throw ArmFailure(400, "MissingRequiredProperty", "The " + rule.armType() +
                                                                 " body lacks the required member '" +
                                                                 std::string(choices.front()) + "'.");
        }
    }
    return out;
}

}  // namespace fakes::azure
