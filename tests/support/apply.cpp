// The simulated apply of an account folder: the module calls read through tfmodule, then the
// module's resources created one kind after the other, in the order they depend on each other.
#include "support/apply.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <utility>

#include <fmt/format.h>

#include "base/value.hpp"
#include "cloud/aws/client.hpp"
#include "kelvo/arm/norvalis.hpp"
#include "support/process.hpp"
#include "support/world/world.hpp"
#include "test_paths.hpp"

namespace testsupport::apply {
namespace {

namespace fs = std::filesystem;
using base::Dict;
using cloud::aws::Client;

// Runs the KELVO_TFMODULE program with args and parses its standard output. A non-zero exit
// becomes an ApplyError that carries both output streams, so the tool's own message reaches the
// caller.
Dict runTool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {KELVO_TFMODULE};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessResult result = runProcess(argv);
    if (result.status != 0) throw ApplyError(result.out + result.err);
    return Dict::parse(result.out);
}

// Goes through textForm, so a field can be used as a request string whatever type the tool gave
// it.
std::string text(const Dict& map, const char* key) { return base::textForm(base::at(map, key)); }

// One VPC file with the variables file Terraform would read its route tables from.
struct ModuleCall {
    fs::path vpcFile;
    Dict inputs;
    Dict locals;
    Dict resources;  // the planned instances by address
};

Dict evaluateVpcFile(const fs::path& file) {
    fs::path vars = fs::path(file).replace_extension(".auto.tfvars");
    if (!fs::exists(vars)) vars += ".json";
    if (!fs::exists(vars)) throw ApplyError(fmt::format("no route-table variables beside {}", file.string()));
    return runTool({"eval", file.string(), vars.string()});
}

std::vector<ModuleCall> readModuleCalls(const fs::path& folder) {
    // Both anchors matter: aws-eu-west-1-vpc-0a1b.tf matches, while the .auto.tfvars file beside
    // it and other .tf files of the folder do not. The id part takes lower-case hex digits only.
    static const std::regex vpcFileName(R"(^aws-.+-vpc-[0-9a-f]+\.tf$)");
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && std::regex_match(name, vpcFileName)) files.push_back(entry.path());
    }
    // directory_iterator gives no particular order, so the sort is what makes the apply order, and
    // with it the order of the results, repeatable.
    std::sort(files.begin(), files.end());
    std::vector<ModuleCall> calls;
    for (const fs::path& file : files) {
        // Each file is evaluated here, before the caller makes its first cloud call, so a file the
        // tool rejects stops the apply early. The three parts are copied into the ModuleCall,
        // since evaluated ends with the iteration.
        const Dict evaluated = evaluateVpcFile(file);
        calls.push_back(
            {file, base::at(evaluated, "inputs"), base::at(evaluated, "locals"), base::at(evaluated, "resources")});
    }
    return calls;
}

// The account the folder's providers assume a role in.
cloud::aws::Credentials folderCredentials(const fs::path& folder, const std::string& region) {
    // The role comes from two variables of terraform.tfvars: account_id 111122223333 and
    // aws_account_role deploy give arn:aws:iam::111122223333:role/deploy. The STS client gets no
    // explicit credentials, unlike the EC2 clients, which work with the keys returned here.
    const Dict vars = runTool({"vars", (folder / "terraform.tfvars").string()});
    const Dict reply = Client("sts", region).call(
        "AssumeRole", {{"RoleArn", fmt::format("arn:aws:iam::{}:role/{}", text(vars, "account_id"),
                                               text(vars, "aws_account_role"))},
                       {"RoleSessionName", "kelvo-apply"}});
    const Dict& c = base::at(reply, "Credentials");
    return {text(c, "AccessKeyId"), text(c, "SecretAccessKey"), text(c, "SessionToken")};
}

// Turns a plain name-to-value map into the list form EC2 takes when a resource is created:
// {"Name": "a"} becomes one specification with the tag Key=Name, Value=a. resourceType has to name
// the kind being created, because EC2 rejects a specification for another kind.
Dict tagSpecifications(const char* resourceType, const Dict& tags) {
    Dict list = Dict::array();
    for (const auto& [key, value] : tags.items()) list.push_back({{"Key", key}, {"Value", base::textForm(value)}});
    return Dict::array({{{"ResourceType", resourceType}, {"Tags", list}}});
}

// The route argument each target kind goes to, by the prefix of its id.
constexpr std::pair<const char*, const char*> kRouteTargets[] = {
    {"igw-", "GatewayId"},          {"vgw-", "GatewayId"},
    {"nat-", "NatGatewayId"},       {"tgw-", "TransitGatewayId"},
    {"pcx-", "VpcPeeringConnectionId"}, {"eni-", "NetworkInterfaceId"},
    {"vpce-", "VpcEndpointId"},     {"eigw-", "EgressOnlyInternetGatewayId"},
    {"cagw-", "CarrierGatewayId"},  {"lgw-", "LocalGatewayId"},
};

Dict routeParams(const std::string& table, const std::string& destination, const std::string& target) {
    Dict params = {{"RouteTableId", table}};
    if (destination.starts_with("pl-"))
        params["DestinationPrefixListId"] = destination;
    else if (destination.find(':') != std::string::npos)
        params["DestinationIpv6CidrBlock"] = destination;
    else
        params["DestinationCidrBlock"] = destination;
    // The order of the table does not matter, as no prefix in it begins with another: eigw-1 does
    // not start with igw-. A target outside the table, such as an instance id i-1, falls through
    // to the throw instead of being sent without a target.
    for (const auto& [prefix, argument] : kRouteTargets) {
        if (target.starts_with(prefix)) {
            params[argument] = target;
            return params;
        }
    }
    throw ApplyError(fmt::format("route to {}: no route target kind for {}", destination, target));
}

// Without a Terraform state, a second apply would make every copy twice: a VPC that has copies
// already is refused.
void refuseAppliedVpc(const ModuleCall& call, const cloud::aws::Credentials& credentials) {
    // EC2 joins separate filters with AND, so this finds tables that are in this VPC and carry an
    // Org_RT tag, whatever its value. createRouteTableCopies puts that tag on each copy, so a
    // single hit is proof enough. The check only reads.
    const std::string vpcId = text(call.inputs, "vpc_id");
    const Dict found = Client("ec2", text(call.inputs, "region"), credentials)
                           .call("DescribeRouteTables", {{"Filters", Dict::array({
                                                              {{"Name", "vpc-id"}, {"Values", Dict::array({vpcId})}},
                                                              {{"Name", "tag-key"}, {"Values", Dict::array({"Org_RT"})}},
                                                          })}});
    if (!base::at(found, "RouteTables").empty())
        throw ApplyError(fmt::format("{} has route-table copies (Org_RT) already: applied before", vpcId));
}

// Applies one module call and collects the new ids in out_ as it goes. An object is meant for a
// single run(), since a second one would create everything again and append to the same lists. The
// call and the controller are held by reference and must outlive it.
class VpcApply {
public:
    VpcApply(const ModuleCall& call, const cloud::aws::Credentials& credentials, const Controller& controller)
        : in_(call.inputs),
          locals_(call.locals),
          resources_(call.resources),
          ec2_("ec2", text(in_, "region"), credentials),
          controller_(controller) {
        out_.vpcId = text(in_, "vpc_id");
        out_.region = text(in_, "region");
    }

    AppliedVpc run() {
        // The copies do not depend on gateways, so they are made even when the VPC has none. In
        // that case run() stops after them.
        createRouteTableCopies();
        const Dict& gateways = base::at(locals_, "gateways");
        if (gateways.empty()) return out_;
        // Has to come before the subnets, because createSpokeSubnet associates each new subnet
        // with out_.spokeRouteTable.
        createSpokeRouteTable();
        std::map<std::string, std::string> subnetByCidr;
        // A planned gateway names its subnet by CIDR, but RunInstances needs the subnet id, so the
        // ids are kept by CIDR. A planned gateway whose CIDR has no entry in the gateways local
        // makes the at() below throw std::out_of_range.
        for (const Dict& gateway : gateways) subnetByCidr[text(gateway, "nrvs_cidr")] = createSpokeSubnet(gateway);
        // All primaries are created before the first ha1, which also fixes the order of
        // out_.gateways and out_.instances.
        for (const char* kind : {"norvalis_spoke_gateway.primary", "norvalis_spoke_gateway.ha1"}) {
            for (const Dict& gateway : plannedInstances(kind))
                createSpokeGateway(gateway, subnetByCidr.at(text(gateway, "subnet")));
        }
        return out_;
    }

private:
    // The instances of a counted resource, in index order.
    std::vector<Dict> plannedInstances(const std::string& resource) const {
        std::vector<Dict> instances;
        // Counts up until an address is missing, so the first gap ends the list: with [0], [1] and
        // [3] planned, two instances are returned. A resource without [0] gives an empty list, and
        // its loop in run() does nothing.
        for (std::size_t i = 0; resources_.contains(fmt::format("{}[{}]", resource, i)); ++i)
            instances.push_back(resources_.at(fmt::format("{}[{}]", resource, i)));
        return instances;
    }

    // Works in passes: first all tables, then the plain routes, then the endpoint associations.
    // The later passes find a copy's new id through rtb_key in out_.routeTableCopies, so a route
    // whose key is not in route_tables throws std::out_of_range.
    void createRouteTableCopies() {
        for (const auto& [key, table] : base::at(in_, "route_tables").items()) {
            Dict tags = Dict::object();
            // AWS reserves tag keys that start with aws: and refuses requests that set them, so
            // copying them would make CreateRouteTable fail.
            for (const auto& [k, v] : base::at(table, "tags").items())
                if (!k.starts_with("aws:")) tags[k] = v;
            // Set after the original tags are copied, so these three marks win over tags of the
            // same name on the source table.
            tags["Org_RT"] = key;
            tags["Norvalis-Created-Resource"] = "true";
            tags["Norvalis_SwitchedTraffic"] = base::lowerText(base::at(in_, "switch_traffic"));
            out_.routeTableCopies[key] = createRouteTable(tags);
        }
        const Dict& endpointRoutes = base::at(locals_, "endpoint_routes");
        for (const auto& [key, route] : base::at(locals_, "plain_routes").items())
            ec2_.call("CreateRoute", routeParams(out_.routeTableCopies.at(text(route, "rtb_key")),
                                                 text(route, "destination"), text(route, "target")));
        // Routes to a gateway endpoint cannot be made with CreateRoute. AWS adds them itself once
        // the table is associated with the endpoint, so the endpoint is modified here and the
        // route's destination is not needed.
        for (const auto& [key, route] : endpointRoutes.items())
            ec2_.call("ModifyVpcEndpoint",
                      {{"VpcEndpointId", text(route, "target")},
                       {"AddRouteTableIds", Dict::array({out_.routeTableCopies.at(text(route, "rtb_key"))})}});
    }

    std::string createRouteTable(const Dict& tags) {
        const Dict reply = ec2_.call("CreateRouteTable", {{"VpcId", out_.vpcId},
                                                          {"TagSpecifications", tagSpecifications("route-table", tags)}});
        return text(base::at(reply, "RouteTable"), "RouteTableId");
    }

    // This table carries no Org_RT tag, so refuseAppliedVpc does not count it as a copy. Its
    // default route needs a gateway id first, and internetGateway may create a gateway to get one.
    void createSpokeRouteTable() {
        const std::string name = text(locals_, "spoke_gw_name");
        out_.spokeRouteTable = createRouteTable({{"Name", name + "-rtb"}, {"Norvalis-Created-Resource", "true"}});
        ec2_.call("CreateRoute", routeParams(out_.spokeRouteTable, "0.0.0.0/0", internetGateway(name)));
    }

    // The VPC file's internet gateway: an id, the address of the VPC's imported one, or none
    // (then the module makes one).
    std::string internetGateway(const std::string& spokeName) {
        const Dict& igw = base::at(in_, "igw_id");
        if (igw.is_null()) return createInternetGateway(spokeName);
        const std::string given = base::textForm(igw);
        if (given.starts_with("igw-")) return given;
        // The address itself is not resolved. A VPC has at most one internet gateway attached, so
        // the one found by attachment must be the one meant, and front() is enough.
        const Dict found = ec2_.call("DescribeInternetGateways",
                                     {{"Filters", Dict::array({{{"Name", "attachment.vpc-id"},
                                                                {"Values", Dict::array({out_.vpcId})}}})}});
        const Dict& gateways = base::at(found, "InternetGateways");
        if (gateways.empty()) throw ApplyError(fmt::format("{}: {} has no internet gateway to import", given, out_.vpcId));
        return text(gateways.front(), "InternetGatewayId");
    }

    std::string createInternetGateway(const std::string& spokeName) {
        const Dict reply = ec2_.call(
            "CreateInternetGateway",
            {{"TagSpecifications", tagSpecifications("internet-gateway", {{"Name", spokeName + "-igw"}})}});
        const std::string id = text(base::at(reply, "InternetGateway"), "InternetGatewayId");
        // A new internet gateway is not attached to any VPC, and a route can only point to one
        // attached to the table's VPC. It is therefore attached before the id goes back to
        // createSpokeRouteTable.
        ec2_.call("AttachInternetGateway", {{"InternetGatewayId", id}, {"VpcId", out_.vpcId}});
        return id;
    }

    std::string createSpokeSubnet(const Dict& gateway) {
        const Dict reply = ec2_.call(
            "CreateSubnet",
            {{"VpcId", out_.vpcId},
             {"CidrBlock", text(gateway, "nrvs_cidr")},
             {"AvailabilityZone", text(gateway, "gw_zone")},
             {"TagSpecifications", tagSpecifications("subnet", {{"Name", text(gateway, "gw_name") + "-subnet"}})}});
        const std::string id = text(base::at(reply, "Subnet"), "SubnetId");
        // Without an explicit association the subnet would follow the VPC's main route table, not
        // the spoke table with its default route to the internet gateway.
        ec2_.call("AssociateRouteTable", {{"RouteTableId", out_.spokeRouteTable}, {"SubnetId", id}});
        out_.spokeSubnets.push_back(id);
        return id;
    }

    // One planned norvalis_spoke_gateway instance, its arguments as the provider would send them.
    void createSpokeGateway(const Dict& gateway, const std::string& subnetId) {
        const std::string name = text(gateway, "gw_name");
        // The controller is given the subnet as the CIDR from the plan, while the EC2 call further
        // down uses subnetId for the same subnet.
        Dict payload = {{"action", "create_spoke_gw"},
                        {"CID", controller_.CID},
                        {"account_name", text(gateway, "account_name")},
                        {"cloud_type", text(gateway, "cloud_type")},
                        {"region", text(gateway, "vpc_reg")},
                        {"vpc_id", text(gateway, "vpc_id")},
                        {"public_subnet", text(gateway, "subnet")},
                        {"zone", text(gateway, "zone")},
                        {"gw_name", name},
                        {"gw_size", text(gateway, "gw_size")}};
        // Arguments that are null in the plan are left out of the request altogether, not sent as
        // the text form of null.
        if (!base::at(gateway, "eip").is_null()) payload["eip"] = text(gateway, "eip");
        if (!base::at(gateway, "included_advertised_spoke_routes").is_null())
            payload["included_advertised_spoke_routes"] = text(gateway, "included_advertised_spoke_routes");
        // The controller is asked before the instance is launched, so a refused gateway gets no
        // instance and no entry in out_. What was created before it, including copies and subnets,
        // stays in the cloud.
        const auto refusal = kelvo::arm::Norvalis::refusalOf(kelvo::arm::Norvalis::norvalis_post(controller_.api_url, payload));
        if (refusal) throw ApplyError(fmt::format("spoke gateway {}: {}", name, *refusal));
        out_.gateways.push_back(name);
        const Dict reply = ec2_.call(
            "RunInstances",
            {{"ImageId", world::kDefaultImage},
             {"InstanceType", text(gateway, "gw_size")},
             {"MinCount", 1},
             {"MaxCount", 1},
             {"SubnetId", subnetId},
             {"TagSpecifications",
              tagSpecifications("instance", {{"Name", name}, {"Norvalis-Created-Resource", "true"}})}});
        // MinCount and MaxCount are both 1, so the reply's first instance is the only one, and
        // instances stays in step with gateways.
        out_.instances.push_back(text(base::at(reply, "Instances")[0], "InstanceId"));
    }

    // in_ must stay declared before ec2_: members are initialised in declaration order, and the
    // initialiser of ec2_ reads the region from in_.
    const Dict& in_;
    const Dict& locals_;
    const Dict& resources_;
    Client ec2_;
    const Controller& controller_;
    AppliedVpc out_;
};

}  // namespace

std::vector<AppliedVpc> applyAccountFolder(const std::string& folder, const Controller& controller) {
    const std::vector<ModuleCall> calls = readModuleCalls(folder);
    std::vector<AppliedVpc> applied;
    // Leaves before folderCredentials, so a folder without VPC files needs neither a
    // terraform.tfvars nor a role to assume.
    if (calls.empty()) return applied;
    // One set of role credentials serves all VPCs of the folder. The first file's region is only
    // used for the STS client, as each VPC gets an EC2 client in its own region.
    const cloud::aws::Credentials credentials = folderCredentials(folder, text(calls.front().inputs, "region"));
    // A loop of its own, not a check inside the next one: if the second VPC were refused after the
    // first had been applied, the folder would be left half done.
    for (const ModuleCall& call : calls) refuseAppliedVpc(call, credentials);
    for (const ModuleCall& call : calls) applied.push_back(VpcApply(call, credentials, controller).run());
    return applied;
}

// Only evaluates the file and makes no cloud call. The tool's addresses are relative to the
// module, so the module name is put in front to get the address used in the state.
std::map<std::string, Dict> plannedSpokeGateways(const std::string& vpcFile) {
    const Dict evaluated = evaluateVpcFile(vpcFile);
    const std::string kind = "norvalis_spoke_gateway.";
    std::map<std::string, Dict> gateways;
    for (const auto& [address, instance] : base::at(evaluated, "resources").items()) {
        // The dot at the end of kind limits the match to this exact resource type, so a longer
        // type name with the same beginning is not taken.
        if (address.starts_with(kind)) gateways[fmt::format("module.{}.{}", text(evaluated, "name"), address)] = instance;
    }
    return gateways;
}

// Only lines that match as a whole count: both values in single quotes, no indentation, nothing
// after them. Other lines are skipped silently. A script that cannot be opened gives an empty map,
// and for a repeated address the last id wins.
std::map<std::string, std::string> importsOfScript(const std::string& script) {
    static const std::regex importLine(R"(^terraform import '([^']*)' '([^']*)'$)");
    std::map<std::string, std::string> imported;
    std::ifstream in(script);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, importLine)) imported[m[1].str()] = m[2].str();
    }
    return imported;
}

}  // namespace testsupport::apply
