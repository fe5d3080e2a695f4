// The in-memory EC2 of the command benchmarks: it answers at the client's backend seam, so the
// wire layer is left out, and counts the calls and the CPU time it spends itself, which is the
// fake cloud's and not ours.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/value.hpp"
#include "cloud/aws/client.hpp"

namespace bench {

// "<prefix>-" and 17 hex digits made of a and b.
std::string hexId(const char* prefix, int a, int b = 0);
base::Dict nameTags(const std::string& name);
double threadCpuSeconds();
double peakRssMiB();
// The resident memory now, in MiB.
double residentMiB();
std::string readFile(const std::string& path);

// The heap this thread holds beyond what it held at the mark, at its highest since: the run's
// own memory, without what was allocated before it (the fake cloud's region) and without the
// fakes that serve on threads of their own.
class HeapPeak {
public:
    HeapPeak();
    double mib() const;
};

// Standard error to /dev/null while it lives: the console lines of the runs would drown the
// report.
class QuietStderr {
public:
    QuietStderr();
    ~QuietStderr();
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    int saved_, devNull_;
};

// The region of the command benchmarks has up to 2,048 VPCs of 10 route tables and 20 subnets.
inline constexpr int kRouteTables = 10;
inline constexpr int kSubnets = 20;
inline constexpr const char* kRegion = "us-east-1";

// The terraform section of a migration file writing below output.
std::string terraformSection(const std::string& output);

// The benchmark's folder below the temporary folder, "<name>-<pid>": made at the first call,
// removed when the process ends.
const std::filesystem::path& processFolder(const std::string& name);
// A new output folder in folder at each call, "out-<n>" (n counts the process's rounds): each
// round writes into one of its own, and none is removed before the process ends. A file system
// without a journal scans past the inodes freed in the last 30 s at each file it creates, so a
// round, or the next repetition, would pay in its writes for the removal of the last one's tree.
std::filesystem::path nextRoundFolder(const std::filesystem::path& folder);

// VPC v is a /19 of 10.0.0.0/8; its block b is the b-th /24 in it (subnet s is block s, in zone
// a, b or c of the region). Its route table t > 0 has subnets 2t and 2t+1, table 0 is the main one.
std::string vpcCidr(int v);
std::string blockCidr(int v, int b);
// An address of VPC v: host h of its block b.
std::string vpcAddress(int v, int b, int h);
base::Dict vpcItem(int v);
base::Dict internetGatewayItem(int v);
base::Dict subnetItem(const std::string& region, int v, int s);
base::Dict routeTableAssociations(int v, int t);
base::Dict routeTableItem(const std::string& id, int v, base::Dict routes, base::Dict associations, base::Dict tags);

// Answers each Describe call from the list of that name ("Vpcs" for DescribeVpcs,
// "Reservations" for DescribeInstances), filtered by its Filters (Filter for DescribeNatGateways)
// and *Ids, in one page. A call that names ids is answered from an index of them, so the fake's
// own work per call does not grow with the region.
class InMemoryEc2 : public cloud::aws::Backend {
public:
    explicit InMemoryEc2(std::map<std::string, base::Dict> items);

    base::Dict invoke(const cloud::aws::CallContext& ctx, const base::Dict& params) override;

    long calls = 0;
    double seconds = 0;
    // What the fake could not answer (a call or filter it does not know), however the command
    // took the failure: a run that met one measures a fake that no longer fits the command.
    std::vector<std::string> unanswered;

protected:
    // std::logic_error for a call the bench cloud does not answer.
    virtual base::Dict answer(const cloud::aws::CallContext& ctx, const base::Dict& params);
    // Whether the item is one the call's parameters select.
    static bool selected(const base::Dict& item, const base::Dict& params);
    // The items of the list that carry the id at their top (their own, their VPC's) or as an
    // attachment's VPC. A change may edit them but not add or remove items or those ids.
    std::vector<base::Dict*> carrying(const std::string& list, const std::string& id);
    const base::Dict& items(const std::string& list) const;

private:
    struct ItemList {
        base::Dict items;
        std::map<std::string, std::vector<std::size_t>> byId;
    };
    static ItemList indexed(base::Dict items);
    static std::vector<std::size_t> candidates(const ItemList& list, const base::Dict& params);

    std::map<std::string, ItemList> lists_;
};

// Why a run of a command writing below output measured nothing worth reading: it ended with a
// status other than 0, or the fake did not answer one of its calls (however the command took
// that). Empty when neither; else the reason with the run's alert log.
std::string runFault(const std::string& run, int status, const InMemoryEc2& ec2,
                     const std::filesystem::path& output);

}  // namespace bench
