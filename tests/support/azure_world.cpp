// Azure test worlds seeded into the fake Azure.
#include "support/azure_world.hpp"

#include <fmt/format.h>

#include <cctype>

#include "base/error.hpp"
#include "base/text.hpp"
#include "base/yaml.hpp"
#include "cloud/http/http.hpp"
#include "cloud/http/url.hpp"
#include "fakes/azure/fake_azure.hpp"

namespace testsupport::azure_world {

using base::Dict;
using fakes::azure::App;
using fakes::azure::ArmWorld;

// Builds a test world in the fake Azure from a spec and keeps the ARM id of what it makes under
// kind and name. Seeder walks the spec in several passes, since a resource's body holds the ids of
// those it refers to, and AzureWorld carries the resulting ids and apps. A world can be seeded
// straight into an ArmWorld, into a scratch one just to learn the ids, or over HTTP into a test
// cloud, whose summary fromSummary reads back. A spec that refers to an unknown name or lacks a
// required member ends in a ValueError.
const std::string& AzureWorld::id(const std::string& kind, const std::string& name) const {
    if (!ids_.contains(kind) || !ids_[kind].contains(name)) {
        throw base::KeyError(fmt::format("the world has no {} named {}", kind, name));
    }
    return ids_[kind][name].get_ref<const std::string&>();
}

// App names are unique over all tenants of a seeded world, since remember refuses a second one, so
// the first match is the only one.
App AzureWorld::app(const std::string& name) const {
    for (const auto& a : apps_) {
        if (a.name == name) return a;
    }
    throw base::KeyError("the world has no app named " + name);
}

// Holds the app secrets in plain text, as the reader logs in with them. The keys must stay those
// that fromSummary reads.
Dict AzureWorld::summary() const {
    Dict apps = Dict::array();
    for (const auto& a : apps_) {
        apps.push_back({{"tenant", a.tenant},
                        {"name", a.name},
                        {"clientId", a.clientId},
                        {"secret", a.secret},
                        {"subscriptions", a.subscriptions}});
    }
    return {{"ids", ids_}, {"apps", apps}};
}

AzureWorld AzureWorld::fromSummary(const Dict& summary) {
    AzureWorld world;
    // at() raises on a missing key and get on a wrong type; both become one ValueError here.
    try {
        world.ids_ = summary.at("ids");
        for (const auto& a : summary.at("apps")) {
            world.apps_.push_back({a.at("tenant").get<std::string>(), a.at("name").get<std::string>(),
                                   a.at("clientId").get<std::string>(), a.at("secret").get<std::string>(),
                                   a.at("subscriptions").get<std::set<std::string>>()});
        }
    } catch (const Dict::exception& e) {
        throw base::ValueError(std::string("no summary of an Azure world: ") + e.what());
    }
    // Checked by itself because assigning ids raises nothing for a wrong type, and id() would
    // later report each name as unknown instead of the bad summary.
    if (!world.ids_.is_object()) throw base::ValueError("no summary of an Azure world: its ids are no object");
    return world;
}

// Serves one run: the names stay remembered in world_, so a second run would refuse them as
// duplicates. The spec and the ArmWorld are held by reference and must outlive it.
class Seeder {
public:
    Seeder(ArmWorld& arm, const Dict& spec) : arm_(arm), spec_(spec) {}

    AzureWorld run() {
        // Subscriptions come first because forEachGroup asks for their ids and the tenants' apps
        // refer to them.
        for (const auto& [name, sub] : section(spec_, "subscriptions").items()) addSubscription(name, sub);
        for (const auto& [name, tenant] : section(spec_, "tenants").items()) addTenant(name, tenant);
        // Order matters: what a resource refers to exists before it, and locks come last.
        forEachGroup([&](const Place& p, const Dict& g) { addTablesAndGroups(p, g); });
        forEachGroup([&](const Place& p, const Dict& g) { forEach(g, "vnets", [&](auto& n, auto& v) { addVnet(p, n, v); }); });
        // A gateway needs the id of its VNet's GatewaySubnet, which addVnet has remembered by now.
        forEachGroup([&](const Place& p, const Dict& g) {
            forEach(g, "vnets", [&](auto& n, auto& v) { addGateways(p, n, v); });
        });
        // Peerings stand at the top of the spec, not under a group, as their ends may lie in
        // different groups or subscriptions; by now each VNet has its id.
        for (const auto& peering : section(spec_, "peerings", emptyList())) addPeering(peering);
        forEachGroup([&](const Place& p, const Dict& g) { forEach(g, "virtualWans", [&](auto& n, auto& w) { addWan(p, n, w); }); });
        forEachGroup([&](const Place& p, const Dict& g) { forEach(g, "virtualMachines", [&](auto& n, auto& v) { addVm(p, n, v); }); });
        forEachGroup([&](const Place&, const Dict& g) { forEach(g, "vnets", [&](auto& n, auto& v) { addLocks(n, v); }); });
        return world_;
    }

private:
    struct Place {
        std::string subscription;  // its id
        std::string group;
        std::string location;
        // Ends in a slash so that callers append type and name: group rg-a gives
        // /subscriptions/<id>/resourceGroups/rg-a/providers/Microsoft.Network/, then
        // routeTables/rt-a.
        std::string prefix(const char* provider = "Microsoft.Network") const {
            return "/subscriptions/" + subscription + "/resourceGroups/" + group + "/providers/" + provider + "/";
        }
    };

    // A reference, not a copy: loops run over it.
    static const Dict& section(const Dict& d, const char* name, const Dict& fallback = emptyObject()) {
        // A missing section, a null one (a YAML key with nothing under it) and a parent that is no
        // object all give the fallback, so callers loop without checks. The fallback must outlive
        // the loop, hence the static empty values.
        if (!d.is_object() || !d.contains(name) || d[name].is_null()) return fallback;
        return d[name];
    }
    static const Dict& emptyObject() {
        static const Dict empty = Dict::object();
        return empty;
    }
    static const Dict& emptyList() {
        static const Dict empty = Dict::array();
        return empty;
    }
    template <typename F>
    static void forEach(const Dict& d, const char* name, F f) {
        for (const auto& [key, value] : section(d, name).items()) f(key, value);
    }
    template <typename F>
    void forEachGroup(F f) {
        for (const auto& [subName, sub] : section(spec_, "subscriptions").items()) {
            for (const auto& [group, g] : section(sub, "resourceGroups").items()) {
                // The location falls back from the resource to its group to westeurope: a VNet
                // without one in a group at northeurope lands in northeurope.
                const std::string location = base::get(g, "location", "westeurope");
                f(Place{id("subscription", subName), group, location}, g);
            }
        }
    }

    const std::string& id(const std::string& kind, const std::string& name) const {
        // A name not found here is a mistake in the world's spec, so it is reported as a bad value
        // and not as a failed lookup.
        try {
            return world_.id(kind, name);
        } catch (const base::KeyError& e) {
            throw base::ValueError("azure world: " + e.key());
        }
    }
    // Names are unique per kind over the whole world, not per group, because lookups go by kind
    // and name alone: two VNets called vnet-a are refused even in different subscriptions.
    void remember(const std::string& kind, const std::string& name, const std::string& value) {
        if (world_.ids_.contains(kind) && world_.ids_[kind].contains(name)) {
            throw base::ValueError(fmt::format("azure world: two {} named {}", kind, name));
        }
        world_.ids_[kind][name] = value;
    }
    Dict put(const std::string& kind, const std::string& name, const std::string& resourceId, const Dict& body) {
        // Comes before the seeding so that a duplicate name is refused before it could touch the
        // earlier resource.
        remember(kind, name, resourceId);
        return arm_.seed(resourceId, body);
    }

    void addSubscription(const std::string& name, const Dict& sub) {
        // Without an id of its own the subscription gets one derived from its name. The kind is
        // part of the text, so a tenant and a subscription both called main do not ask for the
        // same id.
        const std::string subId = base::get(sub, "id", fakes::azure::stableGuid("subscription " + name)).get<std::string>();
        arm_.addSubscription(subId);
        remember("subscription", name, subId);
        // The groups of every subscription are made in this pass, before a resource is put into
        // one.
        for (const auto& [group, g] : section(sub, "resourceGroups").items()) {
            remember("resourceGroup", group, arm_.addResourceGroup(subId, group));
        }
    }

    void addTenant(const std::string& name, const Dict& tenant) {
        const std::string tenantId = base::get(tenant, "id", fakes::azure::stableGuid("tenant " + name)).get<std::string>();
        arm_.addTenant(tenantId);
        remember("tenant", name, tenantId);
        for (const auto& [appName, app] : section(tenant, "apps").items()) {
            std::vector<std::string> subs;
            // Apps list subscriptions by their names in the spec, while the fake takes ids.
            for (const auto& s : section(app, "subscriptions", emptyList())) subs.push_back(id("subscription", s.get<std::string>()));
            const App made = arm_.addApp(tenantId, appName, subs);
            // The returned app is kept since the client id and the secret come from the fake, not
            // from the spec.
            world_.apps_.push_back(made);
            remember("app", appName, made.clientId);
        }
    }

    static Dict located(const Place& p, const Dict& spec, Dict properties) {
        Dict body = {{"location", base::get(spec, "location", p.location)}, {"properties", std::move(properties)}};
        // Copied only when given, so an untagged resource has no tags member rather than a null
        // one.
        if (spec.contains("tags")) body["tags"] = spec["tags"];
        return body;
    }

    void addTablesAndGroups(const Place& p, const Dict& g) {
        forEach(g, "routeTables", [&](const std::string& name, const Dict& t) {
            // The key is the table's name within the spec, and "name" may give Azure another: key
            // rt-copy with name rt-main makes .../routeTables/rt-main, found as rt-copy. Tables
            // with the same Azure name in two groups can thus both be seeded.
            const std::string azureName = base::get(t, "name", name).get<std::string>();
            Dict routes = Dict::array();
            forEach(t, "routes", [&](const std::string& route, const Dict& r) {
                Dict properties = {{"addressPrefix", r.at("prefix")}, {"nextHopType", r.at("nextHop")}};
                // Only hops to a virtual appliance have an address, so it is left out unless
                // given.
                if (r.contains("ip")) properties["nextHopIpAddress"] = r["ip"];
                routes.push_back({{"name", route}, {"properties", properties}});
                // Only noted, not put: the routes reach the fake inside the table's body below.
                remember("route", name + "/" + route, p.prefix() + "routeTables/" + azureName + "/routes/" + route);
            });
            put("routeTable", name, p.prefix() + "routeTables/" + azureName,
                located(p, t,
                        {{"disableBgpRoutePropagation", base::get(t, "disableBgpRoutePropagation", false)},
                         {"routes", routes}}));
        });
        forEach(g, "networkSecurityGroups", [&](const std::string& name, const Dict& n) {
            put("nsg", name, p.prefix() + "networkSecurityGroups/" + name,
                located(p, n, {{"securityRules", base::get(n, "securityRules", Dict::array())}}));
        });
    }

    Dict subnetBody(const std::string& name, const Dict& s) {
        Dict properties = Dict::object();
        if (s.contains("prefix")) properties["addressPrefix"] = s["prefix"];
        if (s.contains("prefixes")) properties["addressPrefixes"] = s["prefixes"];
        // Table and NSG are given by their keys in the spec and may belong to another group, which
        // is why that pass runs over all groups before the first VNet.
        if (s.contains("routeTable")) properties["routeTable"] = {{"id", id("routeTable", s["routeTable"].get<std::string>())}};
        if (s.contains("nsg")) properties["networkSecurityGroup"] = {{"id", id("nsg", s["nsg"].get<std::string>())}};
        if (s.contains("serviceEndpoints")) {
            properties["serviceEndpoints"] = Dict::array();
            for (const auto& e : s["serviceEndpoints"]) properties["serviceEndpoints"].push_back({{"service", e}});
        }
        if (s.contains("delegations")) {
            properties["delegations"] = Dict::array();
            for (const auto& d : s["delegations"]) {
                // A delegation is named after its service, so Microsoft.Web/serverFarms becomes
                // both the name and the serviceName.
                properties["delegations"].push_back({{"name", d}, {"properties", {{"serviceName", d}}}});
            }
        }
        if (s.contains("privateEndpointNetworkPolicies")) {
            properties["privateEndpointNetworkPolicies"] = s["privateEndpointNetworkPolicies"];
        }
        return {{"name", name}, {"properties", properties}};
    }

    void addVnet(const Place& p, const std::string& name, const Dict& v) {
        Dict subnets = Dict::array();
        forEach(v, "subnets", [&](const std::string& subnet, const Dict& s) {
            subnets.push_back(subnetBody(subnet, s));
            // Kept as vnet/subnet because names such as GatewaySubnet recur from VNet to VNet. The
            // subnet itself goes to the fake within the VNet's body.
            remember("subnet", name + "/" + subnet, p.prefix() + "virtualNetworks/" + name + "/subnets/" + subnet);
        });
        Dict properties = {{"addressSpace", {{"addressPrefixes", v.at("addressSpace")}}}, {"subnets", subnets}};
        if (v.contains("dnsServers")) properties["dhcpOptions"] = {{"dnsServers", v["dnsServers"]}};
        put("vnet", name, p.prefix() + "virtualNetworks/" + name, located(p, v, properties));
        // A second walk, because a NIC is attached to a subnet that the put above has just made.
        forEach(v, "subnets", [&](const std::string& subnet, const Dict& s) {
            for (const auto& nic : section(s, "nics", emptyList())) {
                const std::string nicName = nic.get<std::string>();
                const std::string nicId = arm_.attachNic(id("subnet", name + "/" + subnet), nicName);
                // A NIC may be listed under several subnets: it is attached to each, and the first
                // id is kept. Without this test remember would refuse the second.
                if (!world_.ids_.contains("nic") || !world_.ids_["nic"].contains(nicName)) remember("nic", nicName, nicId);
            }
        });
    }

    void addGateways(const Place& p, const std::string& vnet, const Dict& v) {
        forEach(v, "gateways", [&](const std::string& name, const Dict& gw) {
            // Azure places a virtual network gateway only in a subnet named GatewaySubnet, so the
            // VNet has to declare one; without it id() throws.
            const Dict config = {{"name", "default"},
                                 {"properties", {{"subnet", {{"id", id("subnet", vnet + "/GatewaySubnet")}}}}}};
            put("gateway", name, p.prefix() + "virtualNetworkGateways/" + name,
                located(p, gw,
                        {{"gatewayType", base::get(gw, "type", "Vpn")},
                         {"vpnType", "RouteBased"},
                         {"ipConfigurations", Dict::array({config})}}));
        });
    }

    void addPeering(const Dict& spec) {
        const std::string from = spec.at("from").get<std::string>();
        const std::string to = spec.at("to").get<std::string>();
        // Writes one end, a resource below the local VNet. For a spec from spoke to hub with both
        // gateway flags true, spoke-to-hub gets useRemoteGateways true and allowGatewayTransit
        // false, and hub-to-spoke the reverse. The two access flags are the same at both ends.
        const auto end = [&](const std::string& local, const std::string& remote, const std::string& name,
                             bool usesRemote) {
            Dict properties = {{"remoteVirtualNetwork", {{"id", id("vnet", remote)}}},
                               {"allowVirtualNetworkAccess", base::get(spec, "allowVirtualNetworkAccess", true)},
                               {"allowForwardedTraffic", base::get(spec, "allowForwardedTraffic", false)}};
            // The gateway flags belong to one end each: "from" uses the gateway that "to" lends.
            properties["allowGatewayTransit"] = usesRemote ? Dict(false) : base::get(spec, "allowGatewayTransit", false);
            // Dict(false) gives both branches of the conditional the same type.
            properties["useRemoteGateways"] = usesRemote ? base::get(spec, "useRemoteGateways", false) : Dict(false);
            put("peering", local + "/" + name, id("vnet", local) + "/virtualNetworkPeerings/" + name,
                {{"properties", properties}});
        };
        end(from, to, base::get(spec, "name", from + "-to-" + to).get<std::string>(), true);
        // The way back is made unless "both" says no, which leaves a peering with only its "from"
        // end.
        if (base::isTrue(base::get(spec, "both", true))) {
            end(to, from, base::get(spec, "back", to + "-to-" + from).get<std::string>(), false);
        }
    }

    void addWan(const Place& p, const std::string& name, const Dict& w) {
        const std::string wanId = p.prefix() + "virtualWans/" + name;
        put("virtualWan", name, wanId, located(p, w, Dict::object()));
        forEach(w, "hubs", [&](const std::string& hub, const Dict& h) {
            // Hubs are siblings of the WAN in the same group, not children in its path; the
            // virtualWan id in the body ties them together.
            const std::string hubId = p.prefix() + "virtualHubs/" + hub;
            put("hub", hub, hubId,
                located(p, h, {{"virtualWan", {{"id", wanId}}}, {"addressPrefix", h.at("addressPrefix")}}));
            forEach(h, "connections", [&](const std::string& conn, const Dict& c) {
                // Members other than vnet are the connection's own properties, as ARM names them.
                Dict properties = c;
                // "vnet" is the spec's own word and no ARM property; its place is taken by
                // remoteVirtualNetwork with the id behind that name.
                properties.erase("vnet");
                properties["remoteVirtualNetwork"] = {{"id", id("vnet", c.at("vnet").get<std::string>())}};
                put("hubConnection", hub + "/" + conn, hubId + "/hubVirtualNetworkConnections/" + conn,
                    {{"properties", properties}});
            });
        });
    }

    void addVm(const Place& p, const std::string& name, const Dict& v) {
        const std::string vmId = p.prefix("Microsoft.Compute") + "virtualMachines/" + name;
        put("vm", name, vmId, located(p, v, {{"hardwareProfile", {{"vmSize", base::get(v, "size", "Standard_B1s")}}}}));
        // Set by its own call once the VM exists, since the power state is no part of the body;
        // when it is not given, the fake's own starting state stands.
        if (v.contains("powerState")) arm_.setPowerState(vmId, v["powerState"].get<std::string>());
    }

    void addLocks(const std::string& vnet, const Dict& v) {
        forEach(v, "locks", [&](const std::string& name, const Dict& l) {
            // CanNotDelete still allows changes to the VNet, while ReadOnly blocks both changes
            // and deletion.
            Dict properties = {{"level", base::get(l, "level", "CanNotDelete")}};
            if (l.contains("notes")) properties["notes"] = l["notes"];
            // A lock is an extension resource: its id is the VNet's whole id followed by its own
            // provider path.
            put("lock", vnet + "/" + name, id("vnet", vnet) + "/providers/Microsoft.Authorization/locks/" + name,
                {{"properties", properties}});
        });
    }

    ArmWorld& arm_;
    const Dict& spec_;
    AzureWorld world_;
};

AzureWorld seed(ArmWorld& arm, const Dict& spec) {
    // Covers missing members and wrong types anywhere in the walk. Nothing is rolled back: what
    // was seeded before the error stays in arm.
    try {
        return Seeder(arm, spec).run();
    } catch (const Dict::exception& e) {
        throw base::ValueError(std::string("azure world: ") + e.what());
    }
}

AzureWorld seedFile(ArmWorld& arm, const std::string& path) { return seed(arm, base::yaml::loadFile(path)); }

// Runs the full seeding on a throwaway world, so the rules for ids stay in one place and the spec
// meets the same checks as in a real run.
Dict plannedIds(const Dict& spec) {
    ArmWorld scratch;
    return seed(scratch, spec).ids();
}

RemoteFake RemoteFake::fromEnvironment() {
    RemoteFake fake{base::text::env("KELVO_ARM_ENDPOINT"), base::text::env("KELVO_AZURE_CA_BUNDLE"),
                    base::text::env("KELVO_AZURE_SEED_KEY")};
    // The CA bundle is not among the required values and may be empty.
    if (fake.endpoint.empty() || fake.seedKey.empty()) {
        throw base::ValueError("KELVO_ARM_ENDPOINT and KELVO_AZURE_SEED_KEY name no test cloud (read its environment file)");
    }
    const std::string host = cloud::http::Url::parse(fake.endpoint).hostName();
    if (host != "127.0.0.1" && host != "localhost" && host != "::1") {
        throw base::ValueError("KELVO_ARM_ENDPOINT " + cloud::http::redactedUrl(fake.endpoint) +
                               " is not on loopback: Azure worlds are seeded into the test cloud only");
    }
    return fake;
}

AzureWorld seedRemote(const RemoteFake& fake, const Dict& spec) {
    cloud::http::Request request;
    request.method = "POST";
    request.url = fake.endpoint + fakes::azure::FakeAzure::kSeedPath;
    request.headers = {{"Content-Type", "application/json"}, {fakes::azure::FakeAzure::kSeedKeyHeader, fake.seedKey}};
    request.body = spec.dump();
    cloud::http::Options options;
    options.caBundle = fake.caBundle;
    const cloud::http::Response response = cloud::http::send(request, options);
    Dict answer;
    // Parsed before the status is looked at, because a refusal carries its message as JSON too. A
    // body that is no JSON is reported by its status alone.
    try {
        answer = Dict::parse(response.body);
    } catch (const Dict::exception&) {
        throw base::ValueError(fmt::format("the test cloud's Azure answered {} without JSON", response.status));
    }
    if (response.status != 200) {
        // Both lookups have a fallback, so a refusal without an error message still reports its
        // status.
        throw base::ValueError(fmt::format("the test cloud's Azure refused the world ({}): {}", response.status,
                                           base::get(base::get(answer, "error", Dict::object()), "message", "").get<std::string>()));
    }
    return AzureWorld::fromSummary(answer);
}

std::string secretVariable(const std::string& appName) {
    std::string name = "KELVO_AZURE_SECRET_";
    // The unsigned type matters, as isalnum and toupper are undefined for negative values. App
    // net-reader gives KELVO_AZURE_SECRET_NET_READER, and net.reader gives the same name, so apps
    // that differ only in such characters share a variable.
    for (unsigned char c : appName) name += std::isalnum(c) ? static_cast<char>(std::toupper(c)) : '_';
    return name;
}

}  // namespace testsupport::azure_world
