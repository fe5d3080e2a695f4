#include "bench_ec2.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

namespace bench {

using base::Dict;

std::string hexId(const char* prefix, int a, int b) { return fmt::format("{}-{:08x}{:09x}", prefix, a, b); }

Dict nameTags(const std::string& name) { return Dict::array({{{"Key", "Name"}, {"Value", name}}}); }

double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double peakRssMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

QuietStderr::QuietStderr() : saved_(dup(STDERR_FILENO)), devNull_(open("/dev/null", O_WRONLY)) {
    dup2(devNull_, STDERR_FILENO);
}

QuietStderr::~QuietStderr() {
    dup2(saved_, STDERR_FILENO);
    close(devNull_);
    close(saved_);
}

std::string terraformSection(const std::string& output) {
    return fmt::format(
        "terraform:\n"
        "  terraform_output: {}\n"
        "  terraform_version: \">= 1.5\"\n"
        "  norvalis_provider: 3.1.0\n"
        "  aws_provider: \"~> 5.0\"\n",
        output);
}

Dict vpcItem(int v) {
    const std::string cidr = fmt::format("10.{}.0.0/16", v);
    return {{"VpcId", hexId("vpc", v)},
            {"CidrBlock", cidr},
            {"State", "available"},
            {"CidrBlockAssociationSet",
             {{{"AssociationId", hexId("vpc-cidr-assoc", v)},
               {"CidrBlock", cidr},
               {"CidrBlockState", {{"State", "associated"}}}}}},
            {"Tags", nameTags(fmt::format("vpc-{}", v))}};
}

Dict internetGatewayItem(int v) {
    return {{"InternetGatewayId", hexId("igw", v)},
            {"Attachments", {{{"VpcId", hexId("vpc", v)}, {"State", "available"}}}},
            {"Tags", nameTags("igw")}};
}

Dict subnetItem(const std::string& region, int v, int s) {
    return {{"SubnetId", hexId("subnet", v, s)},
            {"VpcId", hexId("vpc", v)},
            {"CidrBlock", fmt::format("10.{}.{}.0/24", v, s)},
            {"AvailabilityZone", region + "abc"[s % 3]},
            {"State", "available"},
            {"Tags", nameTags(fmt::format("subnet-{}", s))}};
}

Dict routeTableAssociations(int v, int t) {
    const std::string rtbId = hexId("rtb", v, t);
    if (t == 0) {
        return Dict::array({{{"Main", true},
                             {"RouteTableAssociationId", hexId("rtbassoc", v, 0)},
                             {"RouteTableId", rtbId},
                             {"AssociationState", {{"State", "associated"}}}}});
    }
    Dict associations = Dict::array();
    for (int s : {2 * t, 2 * t + 1}) {
        associations.push_back({{"Main", false},
                                {"RouteTableAssociationId", hexId("rtbassoc", v, t * 100 + s)},
                                {"RouteTableId", rtbId},
                                {"SubnetId", hexId("subnet", v, s)},
                                {"AssociationState", {{"State", "associated"}}}});
    }
    return associations;
}

Dict routeTableItem(const std::string& id, int v, Dict routes, Dict associations, Dict tags) {
    return {{"RouteTableId", id},
            {"VpcId", hexId("vpc", v)},
            {"Routes", std::move(routes)},
            {"Associations", std::move(associations)},
            {"PropagatingVgws", Dict::array()},
            {"Tags", std::move(tags)}};
}

namespace {

// The values a filter name selects in an item.
void collect(const Dict& item, const std::string& path, std::vector<std::string>& out) {
    const auto dot = path.find('.');
    const std::string head = path.substr(0, dot);
    if (!item.is_object() || !item.contains(head)) return;
    const Dict& value = item[head];
    if (dot == std::string::npos) {
        if (value.is_array()) {
            for (const auto& v : value) out.push_back(v.is_string() ? v.get<std::string>() : v.dump());
        } else {
            out.push_back(value.is_string() ? value.get<std::string>() : value.dump());
        }
        return;
    }
    for (const auto& element : value.is_array() ? value : Dict::array({value}))
        collect(element, path.substr(dot + 1), out);
}

const std::map<std::string, std::string> kFilterPaths = {
    {"vpc-id", "VpcId"},
    {"attachment.vpc-id", "Attachments.VpcId"},
    {"attachment.state", "Attachments.State"},
    {"attachment.transit-gateway-attachment-id", "TransitGatewayAttachments.TransitGatewayAttachmentId"},
    {"vpn-gateway-id", "VpnGatewayId"},
    {"subnet-id", "SubnetId"},
    {"state", "State"},
    {"type", "Type"},
    {"transit-gateway-id", "TransitGatewayId"},
    {"tag-key", "Tags.Key"},
    {"instance-state-name", "State.Name"},
    {"association.subnet-id", "Associations.SubnetId"},
    {"association.main", "Associations.Main"},
    {"route-table-id", "RouteTableId"},
    {"requester-vpc-info.vpc-id", "RequesterVpcInfo.VpcId"},
    {"accepter-vpc-info.vpc-id", "AccepterVpcInfo.VpcId"},
};

bool holdsAny(const std::vector<std::string>& found, const Dict& wanted) {
    for (const auto& value : wanted)
        if (std::find(found.begin(), found.end(), value.get<std::string>()) != found.end()) return true;
    return false;
}

}  // namespace

Dict InMemoryEc2::invoke(const cloud::aws::CallContext& ctx, const Dict& params) {
    ++calls;
    const double start = threadCpuSeconds();
    Dict reply = answer(ctx, params);
    seconds += threadCpuSeconds() - start;
    return reply;
}

bool InMemoryEc2::selected(const Dict& item, const Dict& params) {
    for (const auto& [name, value] : params.items()) {
        if (name == "Filters") {
            for (const auto& filter : value) {
                const auto path = kFilterPaths.find(filter["Name"].get<std::string>());
                if (path == kFilterPaths.end())
                    throw std::logic_error("the bench EC2 knows no filter " + filter["Name"].dump());
                std::vector<std::string> found;
                collect(item, path->second, found);
                if (!holdsAny(found, filter["Values"])) return false;
            }
        } else if (name.ends_with("Ids") && value.is_array()) {
            std::vector<std::string> found;
            collect(item, name.substr(0, name.size() - 1), found);
            if (!holdsAny(found, value)) return false;
        }
    }
    return true;
}

Dict InMemoryEc2::answer(const cloud::aws::CallContext& ctx, const Dict& params) {
    if (ctx.service != "ec2" || !ctx.operation.starts_with("Describe"))
        throw std::logic_error("the bench cloud does not answer " + ctx.service + " " + ctx.operation);
    const std::string list = ctx.operation == "DescribeInstances" ? "Reservations" : ctx.operation.substr(8);
    const auto found = items_.find(list);
    if (found == items_.end()) throw std::logic_error("the bench cloud does not answer " + ctx.operation);
    Dict result = Dict::array();
    for (const auto& item : found->second) {
        if (selected(item, params)) result.push_back(item);
    }
    return {{list, result}};
}

}  // namespace bench
