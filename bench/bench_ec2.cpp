/*
 * Gives the EC2 benchmarks an in-memory EC2, builders for its items, and measures of CPU time and
 * memory. Each list is indexed by id once, at construction; a call is then counted and timed,
 * narrowed through that index, and the remaining items are tested against every filter. The
 * builders derive ids and CIDRs from the same small numbers, so a subnet, its route table and its
 * VPC refer to each other without a lookup. A call or filter that is not known throws, and its
 * message is kept for the fault report at the end of a run.
 */
#include "bench_ec2.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

// The allocator's control interface (jemalloc, linked into the benchmarks).
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t newlen);

namespace bench {

using base::Dict;

// Eight and nine hex digits make the 17 of a long EC2 id: ("subnet", 1, 10) gives
// subnet-0000000100000000a. The fixed widths keep different pairs of non-negative numbers from
// giving the same id.
std::string hexId(const char* prefix, int a, int b) { return fmt::format("{}-{:08x}{:09x}", prefix, a, b); }

Dict nameTags(const std::string& name) { return Dict::array({{{"Key", "Name"}, {"Value", name}}}); }

// Counts the calling thread only, so time spent waiting or in other threads is left out.
double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The peak belongs to the calling thread, so mib() has to be read on the thread that made this
// object.
HeapPeak::HeapPeak() { mallctl("thread.peak.reset", nullptr, nullptr, nullptr, 0); }

double HeapPeak::mib() const {
    std::uint64_t peak = 0;
    std::size_t size = sizeof(peak);
    // A failed read gives 0 rather than an error.
    if (mallctl("thread.peak.read", &peak, &size, nullptr, 0) != 0) return 0;
    return static_cast<double>(peak) / (1024.0 * 1024.0);
}

double residentMiB() {
    std::ifstream status("/proc/self/status");
    std::string name;
    double kib = 0;
    // Reads word by word until the field's name, whose next word is the size in KiB; 0 when the
    // field is not found.
    while (status >> name)
        if (name == "VmRSS:" && status >> kib) return kib / 1024.0;
    return 0;
}

// ru_maxrss is in KiB on Linux and never falls during the process's life, so a later benchmark
// also sees the peak of an earlier one.
double peakRssMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// A file that cannot be opened gives an empty string, which runFault relies on when no alert log
// was written.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Works on the descriptor, so output that bypasses the C++ streams is silenced too. The duplicate
// is the only way back to the real stderr.
QuietStderr::QuietStderr() : saved_(dup(STDERR_FILENO)), devNull_(open("/dev/null", O_WRONLY)) {
    dup2(devNull_, STDERR_FILENO);
}

QuietStderr::~QuietStderr() {
    // Must come before saved_ is closed, or there would be nothing left to restore.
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

namespace {

// Removes its folder when destroyed, so a copy would delete the folder early; the map below
// therefore makes each entry in place. The error code form keeps the destructor from throwing
// during exit.
struct RemovedAtExit {
    std::filesystem::path path;
    ~RemovedAtExit() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

}  // namespace

const std::filesystem::path& processFolder(const std::string& name) {
    // Destroyed at normal exit, which removes the folders. Map nodes do not move, so a returned
    // reference stays valid when further names are added.
    static std::map<std::string, RemovedAtExit> folders;
    auto [at, made] = folders.try_emplace(name);
    if (made) {
        at->second.path = std::filesystem::temp_directory_path() / fmt::format("{}-{}", name, getpid());
        std::filesystem::create_directories(at->second.path);
    }
    return at->second.path;
}

std::filesystem::path nextRoundFolder(const std::filesystem::path& folder) {
    // One counter serves all folders, so a number is not used twice in a process; the folder
    // itself is not created here.
    static int round = 0;
    return folder / fmt::format("out-{}", round++);
}

std::string vpcCidr(int v) { return fmt::format("10.{}.{}.0/19", v / 8, v % 8 * 32); }

std::string blockCidr(int v, int b) { return fmt::format("10.{}.{}.0/24", v / 8, v % 8 * 32 + b); }

std::string vpcAddress(int v, int b, int h) { return fmt::format("10.{}.{}.{}", v / 8, v % 8 * 32 + b, h); }

Dict vpcItem(int v) {
    const std::string cidr = vpcCidr(v);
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
            {"CidrBlock", blockCidr(v, s)},
            {"AvailabilityZone", region + "abc"[s % 3]},
            {"State", "available"},
            {"Tags", nameTags(fmt::format("subnet-{}", s))}};
}

Dict routeTableAssociations(int v, int t) {
    const std::string rtbId = hexId("rtb", v, t);
    // Table 0 is the VPC's main table and names no subnet.
    if (t == 0) {
        return Dict::array({{{"Main", true},
                             {"RouteTableAssociationId", hexId("rtbassoc", v, 0)},
                             {"RouteTableId", rtbId},
                             {"AssociationState", {{"State", "associated"}}}}});
    }
    Dict associations = Dict::array();
    // Table 3 takes subnets 6 and 7, with association numbers 306 and 307. Subnets 0 and 1 get no
    // association from any table and so fall to the main one.
    for (int s : {2 * t, 2 * t + 1}) {
        associations.push_back({{"Main", false},
                                {"RouteTableAssociationId", hexId("rtbassoc", v, t * 100 + s)},
                                {"RouteTableId", rtbId},
                                {"SubnetId", hexId("subnet", v, s)},
                                {"AssociationState", {{"State", "associated"}}}});
    }
    return associations;
}

// Routes, associations and tags are taken by value and moved in, so a caller can hand over a long
// route list without a copy.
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
    // Walks a dotted path one key at a time: "Attachments.VpcId" on an item with two attachments
    // gives two values. A missing key adds nothing, so a filter on it does not match.
    const auto dot = path.find('.');
    const std::string head = path.substr(0, dot);
    if (!item.is_object() || !item.contains(head)) return;
    const Dict& value = item[head];
    if (dot == std::string::npos) {
        if (value.is_array()) {
            // Values that are not strings are compared as their JSON text, so a Main of true
            // matches the filter value "true".
            for (const auto& v : value) out.push_back(v.is_string() ? v.get<std::string>() : v.dump());
        } else {
            out.push_back(value.is_string() ? value.get<std::string>() : value.dump());
        }
        return;
    }
    // A single object is wrapped in a list, so that State.Name and Tags.Key take the same way.
    for (const auto& element : value.is_array() ? value : Dict::array({value}))
        collect(element, path.substr(dot + 1), out);
}

// Filter names and the item paths they test. A filter has to be listed here before a benchmark's
// code may use it, since selected() throws on others.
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
    {"transit-gateway-attachment-id", "TransitGatewayAttachmentId"},
    {"transit-gateway-route-table-id", "TransitGatewayRouteTableId"},
    {"tag-key", "Tags.Key"},
    {"instance-state-name", "State.Name"},
    {"association.subnet-id", "Associations.SubnetId"},
    {"association.main", "Associations.Main"},
    {"route-table-id", "RouteTableId"},
    {"requester-vpc-info.vpc-id", "RequesterVpcInfo.VpcId"},
    {"accepter-vpc-info.vpc-id", "AccepterVpcInfo.VpcId"},
};

// One match is enough, as the values of an EC2 filter are alternatives. The comparison is exact,
// without wildcards, and an empty list of values matches nothing.
bool holdsAny(const std::vector<std::string>& found, const Dict& wanted) {
    for (const auto& value : wanted)
        if (std::find(found.begin(), found.end(), value.get<std::string>()) != found.end()) return true;
    return false;
}

// Top-level ids and an attachment's VPC: what the calls of the benchmarks narrow a list by.
bool indexedPath(const std::string& path) {
    // Must agree with what indexed() records: a path accepted here but absent from the index would
    // make candidates() drop matching items.
    return path == "Attachments.VpcId" || (path.ends_with("Id") && path.find('.') == std::string::npos);
}

// The ids the call narrows the list to, when it names some of an indexed kind.
std::optional<Dict> namedIds(const Dict& params) {
    for (const auto& [name, value] : params.items()) {
        if (name == "Filters" || name == "Filter") {
            for (const auto& filter : value) {
                const auto path = kFilterPaths.find(filter["Name"].get<std::string>());
                // The first filter of an indexed kind wins; the rest are left to selected().
                if (path != kFilterPaths.end() && indexedPath(path->second)) return filter["Values"];
            }
        } else if (name.ends_with("Ids") && value.is_array()) {
            return value;
        }
    }
    return std::nullopt;
}

// Adds the thread's CPU time from its making to its end to total.
class CpuSpentInto {
public:
    explicit CpuSpentInto(double& total) : total_(total), start_(threadCpuSeconds()) {}
    // Runs on an exception as well, so a failing call's time is counted too.
    ~CpuSpentInto() { total_ += threadCpuSeconds() - start_; }
    CpuSpentInto(const CpuSpentInto&) = delete;
    CpuSpentInto& operator=(const CpuSpentInto&) = delete;

private:
    double& total_;
    double start_;
};

}  // namespace

InMemoryEc2::InMemoryEc2(std::map<std::string, Dict> items) {
    for (auto& [name, list] : items) lists_[name] = indexed(std::move(list));
}

InMemoryEc2::ItemList InMemoryEc2::indexed(Dict items) {
    ItemList list{std::move(items), {}};
    // An item is filed under each of its top-level ids, so a subnet is found by its own id and by
    // its VPC's. Positions are stored rather than copies.
    for (std::size_t i = 0; i < list.items.size(); ++i) {
        const Dict& item = list.items[i];
        std::vector<std::string> ids;
        for (const auto& [key, value] : item.items())
            if (indexedPath(key) && value.is_string()) ids.push_back(value.get<std::string>());
        collect(item, "Attachments.VpcId", ids);
        for (const auto& id : ids) list.byId[id].push_back(i);
    }
    return list;
}

std::vector<std::size_t> InMemoryEc2::candidates(const ItemList& list, const Dict& params) {
    std::vector<std::size_t> positions;
    if (const auto ids = namedIds(params)) {
        for (const auto& id : *ids) {
            const auto found = list.byId.find(id.get<std::string>());
            if (found != list.byId.end()) positions.insert(positions.end(), found->second.begin(), found->second.end());
        }
        // Positions gathered id by id are out of order, and an item may be found under two of
        // them; sorting and removing repeats gives the list's own order, each item once.
        std::sort(positions.begin(), positions.end());
        positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    } else {
        // Without an id to narrow by, the whole list is a candidate.
        for (std::size_t i = 0; i < list.items.size(); ++i) positions.push_back(i);
    }
    return positions;
}

Dict InMemoryEc2::invoke(const cloud::aws::CallContext& ctx, const Dict& params) {
    ++calls;
    const CpuSpentInto spent(seconds);
    try {
        return answer(ctx, params);
    } catch (const std::logic_error& e) {
        // Kept because the code being run may catch the exception and carry on; runFault then
        // still reports the call.
        unanswered.emplace_back(e.what());
        throw;
    }
}

bool InMemoryEc2::selected(const Dict& item, const Dict& params) {
    for (const auto& [name, value] : params.items()) {
        // The client hands a singular Filter member (DescribeNatGateways) over by that name.
        if (name == "Filters" || name == "Filter") {
            // Every filter must match, while within one filter any value will do.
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
            // The parameter's name without its last letter is the item's key: RouteTableIds tests
            // RouteTableId.
            collect(item, name.substr(0, name.size() - 1), found);
            if (!holdsAny(found, value)) return false;
        }
    }
    return true;
}

// The pointers lead into the stored list, so a caller's changes show in later answers. The index
// is not rebuilt, so ids it was built from must stay as they are. An unknown list name throws, an
// unknown id gives an empty result.
std::vector<Dict*> InMemoryEc2::carrying(const std::string& list, const std::string& id) {
    std::vector<Dict*> out;
    ItemList& found = lists_.at(list);
    const auto positions = found.byId.find(id);
    if (positions == found.byId.end()) return out;
    for (const std::size_t i : positions->second) out.push_back(&found.items[i]);
    return out;
}

const Dict& InMemoryEc2::items(const std::string& list) const { return lists_.at(list).items; }

Dict InMemoryEc2::answer(const cloud::aws::CallContext& ctx, const Dict& params) {
    if (ctx.service != "ec2" || !ctx.operation.starts_with("Describe"))
        throw std::logic_error("the bench cloud does not answer " + ctx.service + " " + ctx.operation);
    // "Describe" has eight letters, so DescribeRouteTables reads the list RouteTables;
    // DescribeInstances is the exception, as its reply holds reservations.
    const std::string name = ctx.operation == "DescribeInstances" ? "Reservations" : ctx.operation.substr(8);
    const auto found = lists_.find(name);
    if (found == lists_.end()) throw std::logic_error("the bench cloud does not answer " + ctx.operation);
    Dict result = Dict::array();
    for (const std::size_t i : candidates(found->second, params)) {
        // The index has applied at most one of the conditions, so each candidate is still tested
        // against all of them.
        if (selected(found->second.items[i], params)) result.push_back(found->second.items[i]);
    }
    return {{name, result}};
}

std::string runFault(const std::string& run, int status, const InMemoryEc2& ec2, const std::filesystem::path& output) {
    // An empty string means the run was good. A status of 0 is not enough, since a call that went
    // unanswered may have been swallowed on the way.
    if (status == 0 && ec2.unanswered.empty()) return {};
    std::string fault = fmt::format("{} ended with {}", run, status);
    for (const std::string& call : ec2.unanswered) fault += "; " + call;
    return fault + "; alerts:\n" + readFile((output / "log" / "kelvo.alert.log").string());
}

}  // namespace bench
