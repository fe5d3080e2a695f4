/*
 * Tests checkEipUsage, which compares the Elastic IPs a region has left with two for each planned
 * VPC that exists. region scripts the EC2 queries behind it, limit and planned shape the input,
 * and the table states the figures and the lines around them. The outcome is read from the log,
 * which both tests compare in full.
 */
#include <gtest/gtest.h>

#include "fakes/aws/scripted_backend.hpp"
#include "kelvo/discoverykit.hpp"
#include "support/logcapture.hpp"

namespace kelvo {
namespace {

using base::Dict;
using base::log::ERROR;
using base::log::INFO;
using base::log::WARNING;
using Lines = std::vector<std::pair<int, std::string>>;

// A region with the given limit attribute, allocated addresses and existing VPCs.
std::shared_ptr<fakes::aws::ScriptedBackend> region(const Dict& limitReply, int allocated,
                                                    const std::vector<std::string>& existing) {
    auto backend = std::make_shared<fakes::aws::ScriptedBackend>();
    backend->on("DescribeAccountAttributes")
        .where({{"AttributeNames", Dict::array({"vpc-max-elastic-ips"})}})
        .reply(limitReply);
    // The check works with the number of addresses, so an allocation id for each is enough.
    Dict addresses = Dict::array();
    for (int i = 0; i < allocated; ++i)
        addresses.push_back({{"AllocationId", "eipalloc-" + std::to_string(i)}});
    backend->on("DescribeAddresses").reply({{"Addresses", addresses}});
    // Failure is the general answer; each id in existing then gets a rule of its own that matches
    // its VpcIds. A planned id left out of existing thus looks like a VPC that is gone.
    backend->on("DescribeVpcs").fail("InvalidVpcID.NotFound", "The vpc ID does not exist");
    for (const auto& id : existing) {
        backend->on("DescribeVpcs")
            .where({{"VpcIds", Dict::array({id})}})
            .reply({{"Vpcs", Dict::array({{{"VpcId", id}}})}});
    }
    return backend;
}

// The limit travels as text, as EC2 reports it, so a row can also offer one that is not a number.
Dict limit(const std::string& value) {
    return {{"AccountAttributes",
             Dict::array({{{"AttributeName", "vpc-max-elastic-ips"},
                           {"AttributeValues", Dict::array({{{"AttributeValue", value}}})}}})}};
}

// Starts from an object so that an empty id list gives an empty map and not null.
Dict planned(const std::vector<std::string>& ids) {
    Dict vpcs = Dict::object();
    for (const auto& id : ids) vpcs[id] = {{"vpc_id", id}};
    return vpcs;
}

// The alert appears when limit minus in use is below required. With limit 5 and 3 in use, 2 are
// left and 2 required, so there is none; with 4 in use, 1 is left and it is logged. With nothing
// planned, 5 in use leaves 0 and passes, while 6 leaves -1 and alerts.
TEST(DiscoveryKitEip, ComparesWhatIsLeftWithTwoPerExistingVpc) {
    struct Case {
        std::string name;
        Dict limitReply;
        int allocated;
        std::vector<std::string> planned;
        // A limit that is not a whole number, or is absent, counts as 0. Blanks and a plus sign
        // are accepted, so " +7 " reads as 7.
        std::vector<std::string> figures;  // limit, in use, required
        Lines tail;                        // error lines before, alert after the figures
        // A missing VPC is reported while the required number is worked out, before the figures
        // are logged; the alert needs the figures and follows them.
        bool errorFirst = false;
    };
    const std::vector<Case> cases{
        {"enough", limit("5"), 3, {"vpc-1"}, {"5", "3", "2"}, {}},
        {"one short",
         limit("5"),
         4,
         {"vpc-1"},
         {"5", "4", "2"},
         {{WARNING, "  **Alert** only 1 left, require 2 EIP(s) for 1 VPC(s)"}}},
        {"nothing planned, over the limit",
         limit("5"),
         6,
         {},
         {"5", "6", "0"},
         {{WARNING, "  **Alert** only -1 left, require 0 EIP(s) for 0 VPC(s)"}}},
        {"nothing planned, at the limit", limit("5"), 5, {}, {"5", "5", "0"}, {}},
        {"limit not a whole number",
         limit("five"),
         2,
         {"vpc-1"},
         {"0", "2", "2"},
         {{WARNING, "  **Alert** only -2 left, require 2 EIP(s) for 1 VPC(s)"}}},
        {"limit with blanks and a sign", limit(" +7 "), 2, {"vpc-1"}, {"7", "2", "2"}, {}},
        {"no attribute at all", {{"AccountAttributes", Dict::array()}}, 0, {}, {"0", "0", "0"}, {}},
        {"a planned VPC that does not exist",
         limit("5"),
         0,
         {"vpc-1", "vpc-gone"},
         {"5", "0", "2"},
         {{ERROR, "**Error** vpc-gone - InvalidVpcID.NotFound"}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // vpc-1 exists in each row and nothing else does, so vpc-gone brings an error line but
        // adds nothing to required: 2, not 4.
        const auto backend = region(c.limitReply, c.allocated, {"vpc-1"});
        cloud::aws::Client ec2("ec2", "us-east-1", {}, backend);
        testsupport::LogCapture log("kelvo.discoverykit");
        cloud::aws::resources::Ec2Resource resource(ec2);
        DiscoveryKit::checkEipUsage(ec2, planned(c.planned), resource);
        Lines expected{{INFO, "- Check EIP usage"}};
        if (c.errorFirst) expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        expected.push_back({INFO, "  EIP limit:    " + c.figures[0]});
        expected.push_back({INFO, "  EIP in use:   " + c.figures[1]});
        expected.push_back({INFO, "  EIP required: " + c.figures[2]});
        if (!c.errorFirst) expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(log.lines(), expected);
    }
}

TEST(DiscoveryKitEip, AnUnguardedQueryErrorEndsTheCheck) {
    auto backend = region(limit("5"), 0, {});
    // Added after the DescribeAddresses answer scripted by region, and has to win over it for this
    // test to work.
    backend->on("DescribeAddresses").fail("UnauthorizedOperation", "denied", 403);
    cloud::aws::Client ec2("ec2", "us-east-1", {}, backend);
    testsupport::LogCapture log("kelvo.discoverykit");
    cloud::aws::resources::Ec2Resource resource(ec2);
    EXPECT_THROW(DiscoveryKit::checkEipUsage(ec2, planned({"vpc-1"}), resource), cloud::aws::ClientError);
    // There is no line about vpc-1, though it does not exist here: the addresses are queried
    // before the planned VPCs are looked up.
    EXPECT_EQ(log.lines(), (Lines{{INFO, "- Check EIP usage"}}));
}

}  // namespace
}  // namespace kelvo
