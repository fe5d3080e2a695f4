// Test worlds: builds an AWS network described by a compact YAML file through our own AWS
// client (against moto), remembers the ids it got, and dumps what the cloud holds afterwards.
#include "support/world/world.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/error.hpp"
#include "base/yaml.hpp"
#include "cloud/aws/model.hpp"
#include "kelvo/routingtable.hpp"

namespace testsupport::world {
namespace {

using base::Dict;
using cloud::aws::Client;

// Taken by an instance whose spec gives no "type", so a world can list instances by little more
// than their subnet.
constexpr const char* kDefaultInstanceType = "t3.micro";

// A section that may be absent or empty. A reference into spec (or to a lasting empty value),
// so range-for loops over its items() never outlive it.
const Dict& section(const Dict& spec, const char* key, const Dict& empty) {
    // A spec that is itself null counts as empty too, not just a missing key. That is what lets a
    // resource be written as a bare name: with "eips: {a: }" the entry for a is null, and
    // mapOf(entry, "tags") still gives an empty map.
    if (!spec.is_object() || !spec.contains(key) || spec[key].is_null()) return empty;
    const Dict& v = spec[key];
    // The default also says which shape is wanted: an empty map asks for a map, an empty list for
    // a list. A section of the other shape is an error and not read as empty, so a misshapen world
    // file stops the seeding instead of leaving resources out.
    if (v.type() != empty.type())
        throw base::ValueError(
            fmt::format("world: '{}' must be a {}", key, empty.is_object() ? "map" : "list"));
    return v;
}
// The reference points into spec when the key is there, so spec must outlive its use. Callers that
// want to change the result copy it first, as seedTransitGateway does with the options.
const Dict& mapOf(const Dict& spec, const char* key) {
    static const Dict empty = Dict::object();
    return section(spec, key, empty);
}
// The list counterpart of mapOf, with its own lasting empty value, since section tells the wanted
// type from that value.
const Dict& listOf(const Dict& spec, const char* key) {
    static const Dict empty = Dict::array();
    return section(spec, key, empty);
}

// For required keys: the lookup goes through at and has no default. Optional keys are tested with
// base::has before this is called.
std::string text(const Dict& spec, const char* key) { return base::textForm(base::at(spec, key)); }

// Tags for a Create call, as the one-element list EC2 expects. The resource's name in the spec
// becomes its Name tag unless the spec sets one: name "web" with tags {env: 1} gives Name=web and
// env=1, while tags {Name: x} gives Name=x alone. named() finds resources in a dump by this tag,
// so leaving it out would break such lookups.
Dict tagSpecifications(const char* resourceType, const std::string& name, const Dict& spec) {
    Dict tags = Dict::array();
    Dict own = mapOf(spec, "tags");
    if (!own.contains("Name")) tags.push_back({{"Key", "Name"}, {"Value", name}});
    for (const auto& [k, v] : own.items()) tags.push_back({{"Key", k}, {"Value", base::textForm(v)}});
    return Dict::array({{{"ResourceType", resourceType}, {"Tags", tags}}});
}

// (Describe* operation, the list it returns) for every kind of resource a world holds.
struct Listing {
    const char* operation;
    // The member of the reply that holds the list. dump uses the same word as the key of its own
    // output, except for Reservations, which it unpacks into Instances.
    const char* key;
};
// EC2 operations only, each called by dump without parameters. Load balancers and buckets belong
// to other services, and the contents of transit gateway route tables need one query per table, so
// dump gathers those separately.
constexpr Listing kListings[] = {
    {"DescribeVpcs", "Vpcs"},
    {"DescribeSubnets", "Subnets"},
    {"DescribeRouteTables", "RouteTables"},
    {"DescribeInternetGateways", "InternetGateways"},
    {"DescribeAddresses", "Addresses"},
    {"DescribeNatGateways", "NatGateways"},
    {"DescribeVpnGateways", "VpnGateways"},
    {"DescribeCustomerGateways", "CustomerGateways"},
    {"DescribeVpnConnections", "VpnConnections"},
    {"DescribeTransitGateways", "TransitGateways"},
    {"DescribeTransitGatewayAttachments", "TransitGatewayAttachments"},
    {"DescribeTransitGatewayVpcAttachments", "TransitGatewayVpcAttachments"},
    {"DescribeTransitGatewayRouteTables", "TransitGatewayRouteTables"},
    {"DescribeVpcEndpoints", "VpcEndpoints"},
    {"DescribeVpcPeeringConnections", "VpcPeeringConnections"},
    {"DescribeInstances", "Reservations"},
};

}  // namespace

// Creates the resources of a spec in the cloud, phase by phase, and records each id under account,
// kind and name. Every phase runs over all accounts and regions before the next begins, because
// ref finds only what remember has already stored. The spec therefore needs no particular order
// between accounts, but a new kind of resource must be seeded in a phase after everything it
// refers to. A Seeder serves for one run, since run gives its world away.
class Seeder {
public:
    // Keeps a copy of the accounts section, so the references the phases take into it stay valid
    // however long the caller's spec lives.
    explicit Seeder(const Dict& spec) : spec_(mapOf(spec, "accounts")) {}

    World run() {
        // All accounts are opened before any resource is made. Peerings need the id and
        // credentials of the other account, and the phases hold references to elements of
        // accounts_, which would dangle if the vector still grew.
        for (const auto& [name, acc] : spec_.items()) openAccount(name, acc);
        for (auto& account : world_.accounts_) seedPolicies(account, mapOf(spec_.at(account.name), "policies"));
        // Makes the resources that the three later phases connect to each other: VPCs, subnets,
        // gateways, transit gateways with their attachments and VPN connections.
        forEachRegion([&](Account& a, const std::string& r, const Dict& s) { seedNetworks(a, r, s); });
        // Comes after the networks of every region, since a transit gateway route table may name
        // the attachment of a VPN connection, and those are made after the transit gateways.
        forEachRegion([&](Account& a, const std::string& r, const Dict& s) { seedTransitRouting(a, r, s); });
        // Both VPCs must exist by now, and the peer's may lie in an account or region that comes
        // later in the spec.
        forEachRegion([&](Account& a, const std::string& r, const Dict& s) { seedPeerings(a, r, s); });
        // Last, because a route can lead to any of the things made before, peerings included.
        forEachRegion([&](Account& a, const std::string& r, const Dict& s) { seedRouteTables(a, r, s); });
        // world_ is a member, so without the explicit move it would be copied.
        return std::move(world_);
    }

private:
    // Later phases refer to what earlier ones made, in any account.
    template <class Fn>
    void forEachRegion(Fn fn) {
        // The account is passed as a reference to the element in accounts_ itself; seedPeerings
        // compares addresses of such references to tell whether two accounts are the same.
        for (auto& account : world_.accounts_) {
            const Dict& regions = mapOf(spec_.at(account.name), "regions");
            for (const auto& [region, s] : regions.items()) fn(account, region, s);
        }
    }

    void openAccount(const std::string& name, const Dict& spec) {
        Account account;
        account.name = name;
        for (const auto& [region, _] : mapOf(spec, "regions").items()) account.regions.push_back(region);
        // Only the STS calls below use this region. An account may have no regions at all, for
        // example when it holds nothing but policies.
        std::string home = account.regions.empty() ? "us-east-1" : account.regions.front();
        // With a role, the spec must give the account id, because the role's ARN is built from it:
        // id 111122223333 and role admin give arn:aws:iam::111122223333:role/admin. Without a role
        // the account is the one the test already runs as: STS is asked for its id, and its
        // credentials stay as default-constructed.
        if (base::has(spec, "role")) {
            account.id = text(spec, "id");
            Client sts("sts", home);
            auto reply =
                sts.call("AssumeRole",
                         {{"RoleArn", fmt::format("arn:aws:iam::{}:role/{}", account.id, text(spec, "role"))},
                          {"RoleSessionName", "kelvo-world"}});
            const auto& c = base::at(reply, "Credentials");
            // The order is key id, secret, session token. Temporary credentials from AssumeRole do
            // not work without the token.
            account.credentials = {base::at(c, "AccessKeyId").get<std::string>(),
                                   base::at(c, "SecretAccessKey").get<std::string>(),
                                   base::at(c, "SessionToken").get<std::string>()};
        } else {
            account.id =
                base::at(Client("sts", home).call("GetCallerIdentity"), "Account").get<std::string>();
        }
        // The entry has to exist even while it is empty: ref and routeParams look the account up
        // with at, which does not add a missing key.
        world_.ids_[name] = Dict::object();
        world_.accounts_.push_back(std::move(account));
    }

    // Managed policies with their versions in order; the one marked default (else the last) is
    // the default version: v1 is the default from its creation on, later ones become it.
    void seedPolicies(Account& a, const Dict& policies) {
        // IAM is global, so policies belong to the account and not to one of its regions; the
        // region here only serves to build the client.
        auto iam = world_.client(a.name, "iam", "us-east-1");
        for (const auto& [name, s] : policies.items()) {
            const Dict& versions = listOf(s, "versions");
            // The first version is created together with the policy, so there is nothing to create
            // without one.
            if (versions.empty()) throw base::ValueError(fmt::format("world: policy '{}' has no versions", name));
            bool marked = false;
            // Looks at the whole list first, since the last version becomes the default only when
            // no version at all is marked.
            for (const auto& v : versions) marked = marked || base::isTrue(v.value("default", Dict(false)));
            // What is remembered for a policy is its ARN, which CreatePolicyVersion below takes as
            // well.
            const auto arn = remember(
                a, "policy", name,
                iam.call("CreatePolicy", {{"PolicyName", name}, {"PolicyDocument", versions[0]["document"].dump()}})["Policy"]
                   ["Arn"]);
            for (std::size_t i = 1; i < versions.size(); ++i) {
                // With three unmarked versions v2 is sent with false and v3 with true, so v3 ends
                // as the default. If v2 is marked, v2 gets true and v3 false. If only v1 is
                // marked, no later version gets true and v1 stays the default. If several are
                // marked, the last marked one wins, since each new default replaces the one
                // before.
                const bool isDefault = marked ? base::isTrue(versions[i].value("default", Dict(false))) : i + 1 == versions.size();
                iam.call("CreatePolicyVersion", {{"PolicyArn", arn},
                                                 {"PolicyDocument", versions[i]["document"].dump()},
                                                 {"SetAsDefault", isDefault}});
            }
        }
    }

    // Ids are returned as copies: later insertions may move what the map holds.
    std::string remember(const Account& a, const char* kind, const std::string& name, const Dict& id) {
        // The kind's map is made on first use. Names are unique per kind within a whole account,
        // not per VPC or region, so two VPCs of one account cannot both have a subnet "a"; ref
        // could not tell them apart.
        auto& slot = world_.ids_[a.name][kind];
        if (slot.contains(name))
            throw base::ValueError(
                fmt::format("world: {} '{}' is defined twice in account {}", kind, name, a.name));
        slot[name] = id;
        return id.get<std::string>();
    }

    // Turns a name from the spec into the cloud's id. It sees only what has been recorded so far,
    // so an error here means either a misspelt name or a reference to something seeded later.
    std::string ref(const Account& a, const char* kind, const Dict& name) const {
        const auto& kinds = world_.ids_.at(a.name);
        std::string n = base::textForm(name);
        if (kinds.contains(kind) && kinds[kind].contains(n)) return kinds[kind][n].get<std::string>();
        throw base::ValueError(fmt::format("world: {} '{}' is not defined in account {}", kind, n, a.name));
    }

    // Keeps the order of the names, and gives an empty list for an empty one. One undefined name
    // fails the whole list.
    Dict refs(const Account& a, const char* kind, const Dict& names) const {
        Dict ids = Dict::array();
        for (const auto& n : names) ids.push_back(ref(a, kind, n));
        return ids;
    }

    // --- networks: VPCs with everything inside them, gateways, transit gateways, VPNs -------

    void seedNetworks(Account& a, const std::string& region, const Dict& spec) {
        auto ec2 = world_.client(a.name, "ec2", region);
        // Elastic IPs come before the VPCs, whose NAT gateways may name them.
        for (const auto& [name, s] : mapOf(spec, "eips").items()) allocateAddress(a, ec2, name, s);
        // The steps below rely on this one: VPN gateways attach to a VPC, transit gateway
        // attachments need a VPC with subnets, and instances need a subnet.
        for (const auto& [name, s] : mapOf(spec, "vpcs").items()) seedVpc(a, ec2, name, s);
        for (const auto& [name, s] : mapOf(spec, "vpnGateways").items()) {
            Dict params = {{"Type", "ipsec.1"},
                           {"TagSpecifications", tagSpecifications("vpn-gateway", name, s)}};
            if (base::has(s, "asn")) params["AmazonSideAsn"] = base::at(s, "asn");
            auto id = remember(a, "vpnGateway", name,
                               ec2.call("CreateVpnGateway", params)["VpnGateway"]["VpnGatewayId"]);
            // The attachment is optional; a gateway without "vpc" is created and left detached.
            if (base::has(s, "vpc"))
                ec2.call("AttachVpnGateway", {{"VpnGatewayId", id}, {"VpcId", ref(a, "vpc", s["vpc"])}});
        }
        for (const auto& [name, s] : mapOf(spec, "customerGateways").items()) {
            Dict params = {{"Type", "ipsec.1"},
                           {"IpAddress", text(s, "ip")},
                           {"BgpAsn", base::get(s, "asn", 65000)},
                           {"TagSpecifications", tagSpecifications("customer-gateway", name, s)}};
            remember(a, "customerGateway", name,
                     ec2.call("CreateCustomerGateway", params)["CustomerGateway"]["CustomerGatewayId"]);
        }
        for (const auto& [name, s] : mapOf(spec, "buckets").items()) seedBucket(a, region, name, s);
        // Prefix lists are made in this phase so that seedRouteTables can use them as route
        // destinations.
        for (const auto& [name, s] : mapOf(spec, "prefixLists").items()) {
            Dict entries = Dict::array();
            for (const auto& cidr : listOf(s, "cidrs")) entries.push_back({{"Cidr", cidr}});
            // MaxEntries is fixed at creation and has to cover the entries sent along: a list with
            // more than ten CIDRs must set maxEntries itself.
            Dict params = {{"PrefixListName", name},
                           {"AddressFamily", base::get(s, "family", "IPv4")},
                           {"MaxEntries", base::get(s, "maxEntries", 10)},
                           {"Entries", entries},
                           {"TagSpecifications", tagSpecifications("prefix-list", name, s)}};
            remember(a, "prefixList", name,
                     ec2.call("CreateManagedPrefixList", params)["PrefixList"]["PrefixListId"]);
        }
        // Needs the VPCs above, and must precede the VPN connections, which may end on a transit
        // gateway.
        for (const auto& [name, s] : mapOf(spec, "transitGateways").items())
            seedTransitGateway(a, ec2, name, s);
        for (const auto& [name, s] : mapOf(spec, "vpnConnections").items())
            seedVpnConnection(a, ec2, name, s);
        // A second walk over the VPCs, after all of them are complete, so an instance may name a
        // subnet of a VPC that comes later in the region than its own entry.
        for (const auto& [vpcName, v] : mapOf(spec, "vpcs").items())
            for (const auto& [name, s] : mapOf(v, "instances").items()) {
                Dict params = {{"ImageId", base::get(s, "image", kDefaultImage)},
                               {"InstanceType", base::get(s, "type", kDefaultInstanceType)},
                               {"MinCount", 1},
                               {"MaxCount", 1},
                               {"SubnetId", ref(a, "subnet", base::at(s, "subnet"))},
                               {"TagSpecifications", tagSpecifications("instance", name, s)}};
                // Exactly one instance is asked for (MinCount and MaxCount are both 1), so the
                // first of the reply is the one to record.
                remember(a, "instance", name, ec2.call("RunInstances", params)["Instances"][0]["InstanceId"]);
            }
    }

    void seedBucket(const Account& a, const std::string& region, const std::string& name, const Dict& spec) {
        auto s3 = world_.client(a.name, "s3", region);
        Dict params = {{"Bucket", name}};
        // us-east-1 is the one region S3 refuses to be told about.
        if (region != "us-east-1") params["CreateBucketConfiguration"] = {{"LocationConstraint", region}};
        s3.call("CreateBucket", params);
        // A bucket has no id apart from its name, so the name is stored as its own id. That keeps
        // buckets within the same lookups as every other kind.
        remember(a, "bucket", name, name);
        const Dict& tags = mapOf(spec, "tags");
        // Buckets get their tags by a separate call after creation, and only the tags the spec
        // lists. Unlike tagSpecifications, this adds no Name tag.
        if (tags.empty()) return;
        Dict tagSet = Dict::array();
        for (const auto& [k, v] : tags.items()) tagSet.push_back({{"Key", k}, {"Value", base::textForm(v)}});
        s3.call("PutBucketTagging", {{"Bucket", name}, {"Tagging", {{"TagSet", tagSet}}}});
    }

    // Serves both the region's "eips" and the addresses seedVpc allocates for NAT gateways that
    // name none, so both are recorded as kind eip.
    std::string allocateAddress(const Account& a, Client& ec2, const std::string& name, const Dict& spec) {
        Dict params = {{"Domain", "vpc"}, {"TagSpecifications", tagSpecifications("elastic-ip", name, spec)}};
        return remember(a, "eip", name, ec2.call("AllocateAddress", params)["AllocationId"]);
    }

    void seedVpc(const Account& a, Client& ec2, const std::string& name, const Dict& spec) {
        auto vpc =
            remember(a, "vpc", name,
                     ec2.call("CreateVpc",
                              {{"CidrBlock", text(spec, "cidr")},
                               {"TagSpecifications", tagSpecifications("vpc", name, spec)}})["Vpc"]["VpcId"]);
        for (const auto& cidr : listOf(spec, "cidrs"))
            ec2.call("AssociateVpcCidrBlock", {{"VpcId", vpc}, {"CidrBlock", cidr}});
        for (const auto& [subnet, s] : mapOf(spec, "subnets").items()) {
            Dict params = {{"VpcId", vpc},
                           {"CidrBlock", text(s, "cidr")},
                           {"TagSpecifications", tagSpecifications("subnet", subnet, s)}};
            // Without "az" the choice of zone is left to the cloud, so a test that depends on
            // zones must set it.
            if (base::has(s, "az")) params["AvailabilityZone"] = text(s, "az");
            remember(a, "subnet", subnet, ec2.call("CreateSubnet", params)["Subnet"]["SubnetId"]);
        }
        // The value is just the gateway's name, not a map, so its only tag is Name. It is attached
        // before the NAT gateways are made, because AWS refuses a public NAT gateway in a VPC that
        // has no internet gateway.
        if (base::has(spec, "internetGateway")) {
            auto igwName = text(spec, "internetGateway");
            auto igw = remember(
                a, "internetGateway", igwName,
                ec2.call("CreateInternetGateway",
                         {{"TagSpecifications",
                           tagSpecifications("internet-gateway", igwName,
                                             Dict::object())}})["InternetGateway"]["InternetGatewayId"]);
            ec2.call("AttachInternetGateway", {{"InternetGatewayId", igw}, {"VpcId", vpc}});
        }
        for (const auto& [nat, s] : mapOf(spec, "natGateways").items()) {
            Dict params = {{"SubnetId", ref(a, "subnet", base::at(s, "subnet"))},
                           {"TagSpecifications", tagSpecifications("natgateway", nat, s)}};
            // A private NAT gateway has no Elastic IP.
            const std::string connectivity = base::has(s, "connectivity") ? text(s, "connectivity") : "";
            if (!connectivity.empty()) params["ConnectivityType"] = connectivity;
            // Three cases: a private gateway gets no address; one with "eip" uses that address,
            // already allocated; any other gets a new one named after it, "nat-a-eip" for "nat-a".
            // plannedIds repeats this rule, so a change here belongs there too.
            if (connectivity != "private")
                params["AllocationId"] = base::has(s, "eip") ? ref(a, "eip", s["eip"])
                                                             : allocateAddress(a, ec2, nat + "-eip", Dict::object());
            const std::string natId = remember(a, "natGateway", nat,
                                               ec2.call("CreateNatGateway", params)["NatGateway"]["NatGatewayId"]);
            // The metric samples are tied to the gateway by its id, so they can be sent only once
            // it exists.
            for (const auto& sample : listOf(s, "traffic")) putNatGatewayTraffic(a, ec2.region(), natId, sample);
        }
        seedLoadBalancers(a, ec2.region(), vpc, spec);
    }

    // Target groups of the VPC first: listeners forward to them.
    void seedLoadBalancers(const Account& a, const std::string& region, const std::string& vpc,
                           const Dict& spec) {
        // Most of the work here needs an ELBv2 client, which a VPC without load balancers and
        // target groups can do without.
        if (mapOf(spec, "loadBalancers").empty() && mapOf(spec, "targetGroups").empty()) return;
        auto elbv2 = world_.client(a.name, "elbv2", region);
        for (const auto& [name, s] : mapOf(spec, "targetGroups").items()) {
            Dict params = {{"Name", name},
                           {"VpcId", vpc},
                           {"Protocol", base::get(s, "protocol", "HTTP")},
                           {"Port", base::get(s, "port", 80)}};
            // For target groups, load balancers and listeners the recorded id is the ARN, which is
            // what the calls that refer to them take.
            remember(a, "targetGroup", name,
                     elbv2.call("CreateTargetGroup", params)["TargetGroups"][0]["TargetGroupArn"]);
        }
        for (const auto& [name, s] : mapOf(spec, "loadBalancers").items()) {
            Dict params = {{"Name", name},
                           {"Subnets", refs(a, "subnet", listOf(s, "subnets"))},
                           {"Scheme", base::get(s, "scheme", "internal")},
                           {"Type", base::get(s, "type", "application")}};
            auto lb = remember(a, "loadBalancer", name,
                               elbv2.call("CreateLoadBalancer", params)["LoadBalancers"][0]["LoadBalancerArn"]);
            // The name of a listener exists only in the spec and the recorded ids; it is not sent
            // to AWS. It must still be unique in the account, even between listeners of different
            // load balancers.
            for (const auto& [listener, l] : mapOf(s, "listeners").items()) {
                Dict p = {{"LoadBalancerArn", lb},
                          {"Protocol", base::get(l, "protocol", "HTTP")},
                          {"Port", base::at(l, "port")},
                          {"DefaultActions",
                           Dict::array({{{"Type", "forward"},
                                         {"TargetGroupArn", ref(a, "targetGroup", base::at(l, "forward"))}}})}};
                remember(a, "listener", listener,
                         elbv2.call("CreateListener", p)["Listeners"][0]["ListenerArn"]);
            }
        }
    }

    // "2027-01-15T08:00:00Z" as given, or that long before now for "ago: 90m" / "ago: 3h" (a
    // world seeded for commands that read the real clock).
    static std::string sampleTime(const Dict& sample) {
        // "ago" wins when a sample has both keys, and "time" is then not read.
        if (!base::has(sample, "ago")) return text(sample, "time");
        const std::string ago = text(sample, "ago");
        // Position of the first character that is not a digit, which is also the number of leading
        // digits: "90m" gives 2 and unit "m". "90" has no such character and gets an empty unit,
        // which is refused below.
        const std::size_t digits = ago.find_first_not_of("0123456789");
        const std::string unit = digits == std::string::npos ? "" : ago.substr(digits);
        // Refuses a missing number ("m"), a missing or unknown unit ("90", "90s") and anything
        // after the unit ("90mm"). At most six digits are let through, so stol cannot overflow.
        if (digits == 0 || digits > 6 || (unit != "m" && unit != "h"))
            throw base::ValueError("traffic ago: not <minutes>m or <hours>h: " + ago);
        const long amount = std::stol(ago.substr(0, digits));
        // The two branches have the common type minutes, so "3h" is subtracted as 180 minutes and
        // no precision is lost.
        const auto at = std::chrono::system_clock::now() -
                        (unit == "h" ? std::chrono::hours(amount) : std::chrono::minutes(amount));
        // gmtime gives UTC, which the literal Z at the end promises; local time here would shift
        // the sample by the zone's offset.
        return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::chrono::system_clock::to_time_t(at)));
    }

    // One sample of a NAT gateway's CloudWatch metrics, as AWS publishes them.
    void putNatGatewayTraffic(const Account& a, const std::string& region, const std::string& natId,
                              const Dict& sample) {
        // The NatGatewayId dimension is what assigns the value to one gateway; the metric name is
        // passed on as the spec writes it.
        Dict datum = {{"MetricName", text(sample, "metric")},
                      {"Dimensions", Dict::array({{{"Name", "NatGatewayId"}, {"Value", natId}}})},
                      {"Timestamp", sampleTime(sample)},
                      {"Value", base::at(sample, "bytes")},
                      {"Unit", "Bytes"}};
        world_.client(a.name, "cloudwatch", region)
            .call("PutMetricData", {{"Namespace", "AWS/NATGateway"}, {"MetricData", Dict::array({datum})}});
    }

    void seedTransitGateway(const Account& a, Client& ec2, const std::string& name, const Dict& spec) {
        Dict options = mapOf(spec, "options");  // a copy: the ASN joins it
        // Replaces an AmazonSideAsn that the options may already hold, so "asn" has the last word.
        if (base::has(spec, "asn")) options["AmazonSideAsn"] = base::at(spec, "asn");
        Dict params = {{"TagSpecifications", tagSpecifications("transit-gateway", name, spec)}};
        if (!options.empty()) params["Options"] = options;
        auto tgw = remember(a, "transitGateway", name,
                            ec2.call("CreateTransitGateway", params)["TransitGateway"]["TransitGatewayId"]);
        // The VPCs and subnets named here must already be recorded, which is why seedNetworks
        // makes transit gateways after them.
        for (const auto& [att, s] : mapOf(spec, "attachments").items()) {
            Dict p = {{"TransitGatewayId", tgw},
                      {"VpcId", ref(a, "vpc", base::at(s, "vpc"))},
                      {"SubnetIds", refs(a, "subnet", listOf(s, "subnets"))},
                      {"TagSpecifications", tagSpecifications("transit-gateway-attachment", att, s)}};
            remember(a, "transitGatewayAttachment", att,
                     ec2.call("CreateTransitGatewayVpcAttachment",
                              p)["TransitGatewayVpcAttachment"]["TransitGatewayAttachmentId"]);
        }
        // The tables are only created here. Their associations, propagations and routes wait for
        // seedTransitRouting, because they may name attachments of VPN connections that do not
        // exist yet.
        for (const auto& [rt, s] : mapOf(spec, "routeTables").items()) {
            Dict p = {{"TransitGatewayId", tgw},
                      {"TagSpecifications", tagSpecifications("transit-gateway-route-table", rt, s)}};
            remember(a, "transitGatewayRouteTable", rt,
                     ec2.call("CreateTransitGatewayRouteTable",
                              p)["TransitGatewayRouteTable"]["TransitGatewayRouteTableId"]);
        }
    }

    void seedVpnConnection(const Account& a, Client& ec2, const std::string& name, const Dict& spec) {
        Dict params = {{"Type", "ipsec.1"},
                       {"CustomerGatewayId", ref(a, "customerGateway", base::at(spec, "customerGateway"))},
                       {"TagSpecifications", tagSpecifications("vpn-connection", name, spec)}};
        if (base::has(spec, "vpnGateway")) params["VpnGatewayId"] = ref(a, "vpnGateway", spec["vpnGateway"]);
        if (base::has(spec, "transitGateway"))
            params["TransitGatewayId"] = ref(a, "transitGateway", spec["transitGateway"]);
        if (base::has(spec, "staticRoutesOnly"))
            params["Options"] = {{"StaticRoutesOnly", base::at(spec, "staticRoutesOnly")}};
        auto vpn = remember(a, "vpnConnection", name,
                            ec2.call("CreateVpnConnection", params)["VpnConnection"]["VpnConnectionId"]);
        // Only a connection that ends on a transit gateway has an attachment to look up; one on a
        // VPN gateway is done.
        if (!params.contains("TransitGatewayId")) return;
        // AWS creates this attachment by itself along with the connection, so its id is not one we
        // get from a create call. It is found through the connection's id, which is the
        // attachment's resource id.
        auto found = ec2.call("DescribeTransitGatewayAttachments",
                              {{"Filters", Dict::array({{{"Name", "resource-id"}, {"Values", {vpn}}}})}});
        const auto& atts = base::at(found, "TransitGatewayAttachments");
        if (atts.empty())
            throw base::ValueError(
                fmt::format("world: VPN connection {} has no transit gateway attachment", vpn));
        // Recorded under the connection's own name, in the same kind as the VPC attachments. A
        // route table can thus list "vpn-a" among its associations like any attachment, but a VPC
        // attachment of the same name in the account would be a duplicate.
        remember(a, "transitGatewayAttachment", name, atts[0]["TransitGatewayAttachmentId"]);
    }

    // --- transit gateway route tables: associations, propagations, static routes ------------

    void seedTransitRouting(Account& a, const std::string& region, const Dict& spec) {
        auto ec2 = world_.client(a.name, "ec2", region);
        for (const auto& [_, tgw] : mapOf(spec, "transitGateways").items())
            for (const auto& [name, s] : mapOf(tgw, "routeTables").items()) {
                // The part common to all calls for this table. Each call works on its own copy, so
                // an attachment set for one cannot leak into the next.
                Dict table = {{"TransitGatewayRouteTableId", ref(a, "transitGatewayRouteTable", name)}};
                for (const auto& att : listOf(s, "associations")) {
                    Dict p = table;
                    p["TransitGatewayAttachmentId"] = ref(a, "transitGatewayAttachment", att);
                    ec2.call("AssociateTransitGatewayRouteTable", p);
                }
                for (const auto& att : listOf(s, "propagations")) {
                    Dict p = table;
                    p["TransitGatewayAttachmentId"] = ref(a, "transitGatewayAttachment", att);
                    ec2.call("EnableTransitGatewayRouteTablePropagation", p);
                }
                for (const auto& route : listOf(s, "routes")) {
                    Dict p = table;
                    p["DestinationCidrBlock"] = text(route, "destination");
                    if (base::has(route, "attachment"))
                        p["TransitGatewayAttachmentId"] =
                            ref(a, "transitGatewayAttachment", route["attachment"]);
                    if (base::has(route, "blackhole")) p["Blackhole"] = base::at(route, "blackhole");
                    ec2.call("CreateTransitGatewayRoute", p);
                }
            }
    }

    // --- peerings: requested by the VPC's account, accepted by the peer's --------------------

    void seedPeerings(Account& a, const std::string& region, const Dict& spec) {
        auto ec2 = world_.client(a.name, "ec2", region);
        for (const auto& [name, s] : mapOf(spec, "peerings").items()) {
            // Refers to the element in World's own list of accounts or to a, never to a copy; the
            // address comparison below depends on that.
            const Account& peer = base::has(s, "peerAccount") ? world_.account(text(s, "peerAccount")) : a;
            // A peering without "peerRegion" stays within the region it is listed in.
            std::string peerRegion = base::has(s, "peerRegion") ? text(s, "peerRegion") : region;
            Dict params = {{"VpcId", ref(a, "vpc", base::at(s, "vpc"))},
                           {"PeerVpcId", ref(peer, "vpc", base::at(s, "peerVpc"))},
                           {"PeerOwnerId", peer.id},
                           {"PeerRegion", peerRegion},
                           {"TagSpecifications", tagSpecifications("vpc-peering-connection", name, s)}};
            auto id = remember(a, "peering", name,
                               ec2.call("CreateVpcPeeringConnection",
                                        params)["VpcPeeringConnection"]["VpcPeeringConnectionId"]);
            // The peer records the same id under the same name, so that routes on either side can
            // name the peering. When both sides are one account this is skipped, since remember
            // would refuse the second entry as a duplicate.
            if (&peer != &a) remember(peer, "peering", name, id);
            // Acceptance is the default; "accept: false" leaves the peering waiting. The call is
            // made with the peer's credentials and in the peer's region, since the request can be
            // accepted only there.
            if (base::isTrue(base::get(s, "accept", true)))
                world_.client(peer.name, "ec2", peerRegion)
                    .call("AcceptVpcPeeringConnection", {{"VpcPeeringConnectionId", id}});
        }
    }

    // --- VPC route tables and the endpoints that use them ------------------------------------

    void seedRouteTables(Account& a, const std::string& region, const Dict& spec) {
        auto ec2 = world_.client(a.name, "ec2", region);
        for (const auto& [vpcName, v] : mapOf(spec, "vpcs").items()) {
            auto vpc = ref(a, "vpc", vpcName);
            for (const auto& [name, s] : mapOf(v, "routeTables").items()) {
                // copySpec changes nothing but the tags. The routes and subnets used below are
                // always those of the table's own entry, so a copy does not inherit the origin's.
                const Dict tableSpec = base::has(s, "copyOf") ? copySpec(a, mapOf(v, "routeTables"), s) : s;
                // "main: true" adopts the table the VPC already has; any other entry creates a new
                // one. Both ways give back the id the routes and associations need.
                auto table = base::isTrue(base::get(s, "main", false))
                                 ? mainRouteTable(a, ec2, vpc, name, s)
                                 : createRouteTable(a, ec2, vpc, name, tableSpec);
                for (const auto& route : listOf(s, "routes"))
                    ec2.call("CreateRoute", routeParams(a, table, route));
                for (const auto& subnet : listOf(s, "subnets"))
                    ec2.call("AssociateRouteTable",
                             {{"RouteTableId", table}, {"SubnetId", ref(a, "subnet", subnet)}});
            }
            // Endpoints come after the VPC's route tables, because a gateway endpoint refers to
            // them by id.
            for (const auto& [name, s] : mapOf(v, "endpoints").items()) {
                Dict params = {{"VpcId", vpc},
                               {"ServiceName", text(s, "service")},
                               {"VpcEndpointType", base::get(s, "type", "Gateway")},
                               {"TagSpecifications", tagSpecifications("vpc-endpoint", name, s)}};
                if (base::has(s, "routeTables"))
                    params["RouteTableIds"] = refs(a, "routeTable", s["routeTables"]);
                if (base::has(s, "subnets")) params["SubnetIds"] = refs(a, "subnet", s["subnets"]);
                remember(a, "vpcEndpoint", name,
                         ec2.call("CreateVpcEndpoint", params)["VpcEndpoint"]["VpcEndpointId"]);
            }
        }
    }

    std::string mainRouteTable(const Account& a, Client& ec2, const std::string& vpc, const std::string& name,
                               const Dict& spec) {
        // AWS creates the main table together with the VPC, so it is looked up by VPC and by its
        // main association instead of being created.
        auto found =
            ec2.call("DescribeRouteTables",
                     {{"Filters", Dict::array({{{"Name", "vpc-id"}, {"Values", {vpc}}},
                                               {{"Name", "association.main"}, {"Values", {"true"}}}})}});
        const auto& tables = base::at(found, "RouteTables");
        if (tables.empty()) throw base::ValueError(fmt::format("world: VPC {} has no main route table", vpc));
        auto id = remember(a, "routeTable", name, tables[0]["RouteTableId"]);
        // The table exists already, so its tags cannot go with a create call. The list inside the
        // tag specification is reused, which gives the main table the same Name rule as the
        // others.
        ec2.call("CreateTags",
                 {{"Resources", {id}}, {"Tags", tagSpecifications("route-table", name, spec)[0]["Tags"]}});
        return id;
    }

    std::string createRouteTable(const Account& a, Client& ec2, const std::string& vpc,
                                 const std::string& name, const Dict& spec) {
        Dict params = {{"VpcId", vpc}, {"TagSpecifications", tagSpecifications("route-table", name, spec)}};
        return remember(a, "routeTable", name,
                        ec2.call("CreateRouteTable", params)["RouteTable"]["RouteTableId"]);
    }

    // A route table as the VPC module makes a copy of origin (per zone with az): the origin's
    // own tags but its Name, the copy's, and the module's marks.
    Dict copySpec(const Account& a, const Dict& tables, const Dict& spec) const {
        const std::string origin = text(spec, "copyOf");
        // Only the tables of the same VPC are passed in, so a copy cannot name an origin from
        // another VPC.
        if (!tables.contains(origin))
            throw base::ValueError(fmt::format("world: copyOf names no route table {} of its VPC", origin));
        Dict tags = Dict::object();
        // The Name is left out so that the copy does not carry the origin's; tagSpecifications
        // then adds the copy's own. The copy's tags go on top: origin {Name: a, env: prod} and
        // copy {env: test} give {env: test}.
        for (const auto& [k, v] : mapOf(tables[origin], "tags").items())
            if (k != "Name") tags[k] = v;
        tags.update(mapOf(spec, "tags"));
        // Holds the origin's real id, so the origin must already have been seeded when its copy is
        // reached. An origin rtb-1 gives "org_rtb-1"; with "az" an underscore and the zone's
        // letter follow, which keeps the copies for different zones apart.
        std::string key = "org_" + ref(a, "routeTable", origin);
        if (base::has(spec, "az")) key += "_" + kelvo::zoneLetter(text(spec, "az"));
        // The marks are set after both sets of tags have been merged, so neither the origin nor
        // the copy can override them.
        tags["Org_RT"] = key;
        tags["Norvalis-Created-Resource"] = "true";
        tags["Norvalis_SwitchedTraffic"] = "false";  // as applied, before the switch
        Dict out = spec;
        out["tags"] = tags;
        return out;
    }

    Dict routeParams(const Account& a, const std::string& table, const Dict& route) const {
        Dict p = {{"RouteTableId", table}};
        // A route has one destination, and the first of these keys that is present decides:
        // ipv6Destination, then prefixList, then destination, which is required when the other two
        // are missing.
        if (base::has(route, "ipv6Destination"))
            p["DestinationIpv6CidrBlock"] = text(route, "ipv6Destination");
        else if (base::has(route, "prefixList"))
            p["DestinationPrefixListId"] = ref(a, "prefixList", route["prefixList"]);
        else
            p["DestinationCidrBlock"] = text(route, "destination");
        if (base::has(route, "gateway")) {
            auto gw = base::textForm(route["gateway"]);
            const auto& kinds = world_.ids_.at(a.name);
            // AWS takes both kinds of gateway as GatewayId, so the spec has a single key "gateway"
            // and the kind is found from the recorded names. If a VPN gateway and an internet
            // gateway share a name, the VPN gateway is chosen; a name that is neither is reported
            // as a missing internetGateway.
            bool vgw = kinds.contains("vpnGateway") && kinds["vpnGateway"].contains(gw);
            p["GatewayId"] = ref(a, vgw ? "vpnGateway" : "internetGateway", gw);
        }
        if (base::has(route, "natGateway")) p["NatGatewayId"] = ref(a, "natGateway", route["natGateway"]);
        if (base::has(route, "transitGateway"))
            p["TransitGatewayId"] = ref(a, "transitGateway", route["transitGateway"]);
        if (base::has(route, "peering")) p["VpcPeeringConnectionId"] = ref(a, "peering", route["peering"]);
        if (base::has(route, "instance")) p["InstanceId"] = ref(a, "instance", route["instance"]);
        return p;
    }

    Dict spec_;
    // Filled during the phases: remember writes the ids, ref reads them back. After run it has
    // been moved out.
    World world_;
};

// The reference points into this World and is valid only as long as it lives. An unknown name
// throws, so there is no null case for callers to check.
const Account& World::account(const std::string& name) const {
    for (const auto& a : accounts_)
        if (a.name == name) return a;
    throw base::KeyError(name);
}

const std::string& World::id(const std::string& account, const std::string& kind,
                             const std::string& name) const {
    const auto& kinds = base::at(ids_, account);
    // Both levels are checked first, since reading a key that a const map lacks cannot add it. The
    // error names kind and resource, not the account.
    if (!kinds.contains(kind) || !kinds[kind].contains(name)) throw base::KeyError(kind + " " + name);
    return kinds[kind][name].get_ref<const std::string&>();
}

Client World::client(const std::string& account, const std::string& service,
                     const std::string& region) const {
    // The parameter account hides the method of that name, hence this->. Every client carries the
    // credentials of its account, so calls for several accounts can be mixed freely.
    return Client(service, region, this->account(account).credentials);
}

World seed(const Dict& spec) { return Seeder(spec).run(); }

// What Seeder records, walked without a cloud; a kind it learns to record is added here too
// (the world test holds the two together).
Dict plannedIds(const Dict& spec) {
    Dict ids = Dict::object();
    // Each name stands as its own id: subnet "web" gets the id "web". A name noted twice simply
    // overwrites itself, so duplicates, which remember refuses, go unnoticed here.
    const auto note = [&ids](const std::string& account, const char* kind, const std::string& name) {
        ids[account][kind][name] = name;
    };
    const auto noteAll = [&](const std::string& account, const char* kind, const Dict& named) {
        for (const auto& [name, _] : named.items()) note(account, kind, name);
    };
    for (const auto& [account, a] : mapOf(spec, "accounts").items()) {
        ids[account] = Dict::object();
        noteAll(account, "policy", mapOf(a, "policies"));
        // The regions are folded together, since recorded ids are kept per account and kind
        // without the region.
        for (const auto& [_, r] : mapOf(a, "regions").items()) {
            noteAll(account, "eip", mapOf(r, "eips"));
            for (const auto& [vpc, v] : mapOf(r, "vpcs").items()) {
                note(account, "vpc", vpc);
                noteAll(account, "subnet", mapOf(v, "subnets"));
                if (base::has(v, "internetGateway")) note(account, "internetGateway", text(v, "internetGateway"));
                for (const auto& [nat, n] : mapOf(v, "natGateways").items()) {
                    note(account, "natGateway", nat);
                    // Same rule as in seedVpc: only a gateway that is not private and names no eip
                    // gets an address of its own, recorded as "<nat>-eip".
                    const bool isPrivate = base::has(n, "connectivity") && text(n, "connectivity") == "private";
                    if (!isPrivate && !base::has(n, "eip")) note(account, "eip", nat + "-eip");
                }
                noteAll(account, "targetGroup", mapOf(v, "targetGroups"));
                for (const auto& [lb, l] : mapOf(v, "loadBalancers").items()) {
                    note(account, "loadBalancer", lb);
                    noteAll(account, "listener", mapOf(l, "listeners"));
                }
                noteAll(account, "instance", mapOf(v, "instances"));
                noteAll(account, "routeTable", mapOf(v, "routeTables"));
                noteAll(account, "vpcEndpoint", mapOf(v, "endpoints"));
            }
            noteAll(account, "vpnGateway", mapOf(r, "vpnGateways"));
            noteAll(account, "customerGateway", mapOf(r, "customerGateways"));
            noteAll(account, "bucket", mapOf(r, "buckets"));
            noteAll(account, "prefixList", mapOf(r, "prefixLists"));
            for (const auto& [tgw, t] : mapOf(r, "transitGateways").items()) {
                note(account, "transitGateway", tgw);
                noteAll(account, "transitGatewayAttachment", mapOf(t, "attachments"));
                noteAll(account, "transitGatewayRouteTable", mapOf(t, "routeTables"));
            }
            for (const auto& [vpn, c] : mapOf(r, "vpnConnections").items()) {
                note(account, "vpnConnection", vpn);
                // Mirrors seedVpnConnection, which records the attachment AWS makes for such a
                // connection under the connection's name.
                if (base::has(c, "transitGateway")) note(account, "transitGatewayAttachment", vpn);
            }
            for (const auto& [peering, p] : mapOf(r, "peerings").items()) {
                note(account, "peering", peering);
                if (base::has(p, "peerAccount")) note(text(p, "peerAccount"), "peering", peering);
            }
        }
    }
    return ids;
}

World seedFile(const std::string& path) { return seed(base::yaml::loadFile(path)); }

namespace {

// All items of a list operation as one array, whether or not the answer comes in pages.
Dict listAll(Client& client, const char* operation, const char* key, const Dict& params) {
    const auto& paginators = cloud::aws::model::service(client.service()).paginators();
    Dict items = Dict::array();
    auto collect = [&items, key](const Dict& page) {
        // A reply without the list counts as an empty page, so an account that has none of the
        // resource gives an empty array and no error.
        for (const auto& item : base::get(page, key, Dict::array())) items.push_back(item);
        return true;
    };
    // Only operations the service model describes as paginated can go through paginate; the others
    // are answered by a single call. Both feed the same collect, so callers need not know which it
    // was.
    if (paginators.contains(operation))
        client.paginate(operation, params, collect);
    else
        collect(client.call(operation, params));
    return items;
}

// Routes, associations and propagations of each transit gateway route table, by its id.
Dict transitRouteTableContents(Client& ec2, const Dict& tables) {
    Dict contents = Dict::object();
    for (const auto& table : tables) {
        const auto& id = base::at(table, "TransitGatewayRouteTableId").get_ref<const std::string&>();
        Dict byTable = {{"TransitGatewayRouteTableId", id}};
        Dict search = byTable;
        // The search does not work without a filter, so it asks for both types a route can have,
        // which amounts to all routes.
        search["Filters"] = Dict::array({{{"Name", "type"}, {"Values", {"static", "propagated"}}}});
        contents[id] = {
            {"Routes", base::get(ec2.call("SearchTransitGatewayRoutes", search), "Routes", Dict::array())},
            {"Associations",
             listAll(ec2, "GetTransitGatewayRouteTableAssociations", "Associations", byTable)},
            {"Propagations", listAll(ec2, "GetTransitGatewayRouteTablePropagations",
                                     "TransitGatewayRouteTablePropagations", byTable)}};
    }
    return contents;
}

// The account's buckets in this region, each with its tags ("Tags", as the bucket has them).
Dict bucketsIn(Client s3, const std::string& region) {
    Dict out = Dict::array();
    for (const auto& bucket : base::get(s3.call("ListBuckets"), "Buckets", Dict::array())) {
        Dict name = {{"Bucket", base::at(bucket, "Name")}};
        // ListBuckets names the buckets of all regions, so each one's region is asked for
        // separately. A reply that gives none is taken as us-east-1. Without this filter a bucket
        // would appear in the dump under every region of the account.
        auto bucketRegion = base::get(s3.call("HeadBucket", name), "BucketRegion", "us-east-1");
        if (bucketRegion != region) continue;
        Dict item = bucket;
        try {
            item["Tags"] = base::get(s3.call("GetBucketTagging", name), "TagSet", Dict::array());
        } catch (const cloud::aws::ClientError& e) {
            // S3 answers with this error when a bucket has no tags, so it means an empty list. Any
            // other error is passed on, or a failed read would look like an untagged bucket.
            if (e.code() != "NoSuchTagSet") throw;
            item["Tags"] = Dict::array();
        }
        out.push_back(std::move(item));
    }
    return out;
}

// "LoadBalancers" and "TargetGroups" as described, and "Listeners": those of every load balancer.
void addLoadBalancing(Client elbv2, Dict& lists) {
    // Load balancers are fetched first because listeners can be listed only for a given load
    // balancer; the loop below joins them in one list.
    lists["LoadBalancers"] = listAll(elbv2, "DescribeLoadBalancers", "LoadBalancers", Dict::object());
    Dict listeners = Dict::array();
    for (const auto& lb : lists["LoadBalancers"])
        for (auto& l : listAll(elbv2, "DescribeListeners", "Listeners",
                               {{"LoadBalancerArn", base::at(lb, "LoadBalancerArn")}}))
            listeners.push_back(std::move(l));
    lists["Listeners"] = std::move(listeners);
    lists["TargetGroups"] = listAll(elbv2, "DescribeTargetGroups", "TargetGroups", Dict::object());
}

}  // namespace

base::Dict dump(const World& world) {
    Dict out = Dict::object();
    for (const auto& account : world.accounts()) {
        // The references into out are used only within their own pass of the loop, before another
        // account or region is added beside them, so they cannot be left dangling.
        Dict& regions = out[account.name] = Dict::object();
        for (const auto& region : account.regions) {
            auto ec2 = world.client(account.name, "ec2", region);
            Dict& lists = regions[region] = Dict::object();
            for (const auto& [operation, key] : kListings) {
                Dict items = listAll(ec2, operation, key, Dict::object());
                // DescribeInstances groups instances by the launch that made them. The grouping is
                // dropped: two reservations with one instance each become a list of two Instances.
                if (std::string(key) != "Reservations") {
                    lists[key] = std::move(items);
                    continue;
                }
                Dict instances = Dict::array();
                for (const auto& r : items)
                    for (const auto& i : base::get(r, "Instances", Dict::array())) instances.push_back(i);
                lists["Instances"] = std::move(instances);
            }
            addLoadBalancing(world.client(account.name, "elbv2", region), lists);
            lists["Buckets"] = bucketsIn(world.client(account.name, "s3", region), region);
            // Must follow the loop over kListings, which fills the list of transit gateway route
            // tables read here.
            lists["TransitGatewayRouteTableContents"] =
                transitRouteTableContents(ec2, lists["TransitGatewayRouteTables"]);
        }
    }
    return out;
}

// Finds an item of a dump by its Name tag; the first match wins, and items without tags are passed
// over. The result refers into items, so a temporary must not be passed in.
const base::Dict& named(const base::Dict& items, const std::string& name) {
    for (const auto& item : items)
        for (const auto& tag : base::get(item, "Tags", Dict::array()))
            if (tag.value("Key", "") == "Name" && tag.value("Value", "") == name) return item;
    throw base::KeyError(name);
}

// The state of one region without what may differ between two equal states: the ids of route table
// associations, which are new each time a table is associated, and the order of lists that carry
// no meaning in it.
Dict switchComparable(const World& world, const std::string& account, const std::string& region) {
    const auto sorted = [](Dict& list) {
        // Sorting by the serialized text needs no knowledge of the fields. Any fixed order will
        // do, as long as equal contents end up in the same one.
        std::sort(list.begin(), list.end(), [](const Dict& a, const Dict& b) { return a.dump() < b.dump(); });
    };
    Dict state = dump(world)[account][region];
    for (Dict& table : state["RouteTables"]) {
        // The ids go before the sort; otherwise they would take part in the compared text, and
        // equal associations could end up in a different order.
        for (Dict& association : table["Associations"]) association.erase("RouteTableAssociationId");
        sorted(table["Associations"]);
    }
    for (auto& [table, contents] : state["TransitGatewayRouteTableContents"].items()) {
        sorted(contents["Routes"]);
        sorted(contents["Propagations"]);
    }
    return state;
}

}  // namespace testsupport::world
