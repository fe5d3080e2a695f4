// The in-memory EC2 of the command benchmarks: it answers at the client's backend seam, so the
// wire layer is left out, and counts the calls and the CPU time it spends itself, which is the
// fake cloud's and not ours.
#pragma once

#include <map>
#include <string>

#include "base/value.hpp"
#include "cloud/aws/client.hpp"

namespace bench {

// "<prefix>-" and 17 hex digits made of a and b.
std::string hexId(const char* prefix, int a, int b = 0);
base::Dict nameTags(const std::string& name);
double threadCpuSeconds();
double peakRssMiB();
std::string readFile(const std::string& path);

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

// The region both command benchmarks run on: 50 VPCs of 10 route tables and 20 subnets each.
inline constexpr int kVpcs = 50;
inline constexpr int kRouteTables = 10;
inline constexpr int kSubnets = 20;
inline constexpr const char* kRegion = "us-east-1";

// The terraform section of a migration file writing below output.
std::string terraformSection(const std::string& output);

// The pieces of the VPCs both command benchmarks build: VPC v is 10.v.0.0/16 with an internet
// gateway and subnet s at 10.v.s.0/24 in zone a, b or c of the region; its route table t > 0
// has subnets 2t and 2t+1, table 0 is the main one.
base::Dict vpcItem(int v);
base::Dict internetGatewayItem(int v);
base::Dict subnetItem(const std::string& region, int v, int s);
base::Dict routeTableAssociations(int v, int t);
base::Dict routeTableItem(const std::string& id, int v, base::Dict routes, base::Dict associations, base::Dict tags);

// Answers each Describe call from the list of that name ("Vpcs" for DescribeVpcs,
// "Reservations" for DescribeInstances), filtered by its Filters and *Ids, in one page.
class InMemoryEc2 : public cloud::aws::Backend {
public:
    explicit InMemoryEc2(std::map<std::string, base::Dict> items) : items_(std::move(items)) {}

    base::Dict invoke(const cloud::aws::CallContext& ctx, const base::Dict& params) override;

    long calls = 0;
    double seconds = 0;

protected:
    // std::logic_error for a call the bench cloud does not answer.
    virtual base::Dict answer(const cloud::aws::CallContext& ctx, const base::Dict& params);
    // Whether the item is one the call's parameters select.
    static bool selected(const base::Dict& item, const base::Dict& params);

    std::map<std::string, base::Dict> items_;
};

}  // namespace bench
