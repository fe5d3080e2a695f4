/*
 * Checks how the transit gateway of a region is discovered and compared with the one the user
 * gave. All the work happens in the constructor: it logs a first line, lists the gateways, takes
 * the first one and logs how it relates to diy_tgw_id. A mismatch is only a warning, and the
 * discovered id wins. A missing key or an AWS error, however, leaves the constructor as an
 * exception. A scripted backend stands in for AWS and records the calls.
 */
#include "kelvo/res/tgw.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "fakes/aws/scripted_backend.hpp"
#include "support/logcapture.hpp"

namespace kelvo::res {
namespace {

using base::log::INFO;
using base::log::WARNING;
using Lines = std::vector<std::pair<int, std::string>>;

// Scripts a listing with the given ids in order. The state is pending throughout, which shows that
// discovery does not wait for or require an available gateway.
std::shared_ptr<fakes::aws::ScriptedBackend> transitGateways(const std::vector<std::string>& ids) {
    base::Dict gateways = base::Dict::array();
    for (const auto& id : ids) gateways.push_back({{"TransitGatewayId", id}, {"State", "pending"}});
    auto backend = std::make_shared<fakes::aws::ScriptedBackend>();
    backend->on("DescribeTransitGateways").reply({{"TransitGateways", gateways}});
    return backend;
}

TEST(Tgw, ReportsTheDiscoveredGatewayAgainstTheGivenOne) {
    struct Case {
        std::string name;
        std::vector<std::string> discovered;
        base::Dict regionObj;
        std::optional<std::string> id;
        Lines log;
    };
    // Only null means that no gateway was given, so an empty text is compared and reported as a
    // mismatch. With tgw-1 and tgw-2 listed and tgw-2 given, the result is still tgw-1, since
    // later entries are not searched.
    const std::vector<Case> cases{
        {"none in the region, even with one given",
         {},
         {{"region", "us-east-1"}, {"diy_tgw_id", "tgw-1"}},
         std::nullopt,
         {{INFO, "- Discover TGW"}, {WARNING, "  **Alert** no TGW found for VPCs in us-east-1"}}},
        {"none given",
         {"tgw-1"},
         {{"diy_tgw_id", nullptr}},
         "tgw-1",
         {{INFO, "- Discover TGW"}, {INFO, "  no given tgw, discovered tgw-1"}}},
        {"given matches",
         {"tgw-1"},
         {{"diy_tgw_id", "tgw-1"}},
         "tgw-1",
         {{INFO, "- Discover TGW"}, {INFO, "  given tgwId tgw-1 matches the one discovered tgw-1"}}},
        {"only the first listed counts",
         {"tgw-1", "tgw-2"},
         {{"diy_tgw_id", "tgw-2"}},
         "tgw-1",
         {{INFO, "- Discover TGW"},
          {WARNING, "  **Alert** given tgw-2 does not match the one discovered tgw-1"}}},
        {"an empty text is a given id",
         {"tgw-1"},
         {{"diy_tgw_id", ""}},
         "tgw-1",
         {{INFO, "- Discover TGW"}, {WARNING, "  **Alert** given  does not match the one discovered tgw-1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto backend = transitGateways(c.discovered);
        cloud::aws::Client ec2("ec2", "us-east-1", {}, backend);
        testsupport::LogCapture log("kelvo.res.tgw");
        const Tgw tgw(ec2, c.regionObj);
        EXPECT_EQ(tgw.getId(), c.id);
        EXPECT_EQ(log.lines(), c.log);
        // One unfiltered, unpaged listing.
        ASSERT_EQ(backend->operations(), std::vector<std::string>{"DescribeTransitGateways"});
        // The assertion above ends the test if the call is missing, so index 0 exists here. Empty
        // parameters mean that no filter was sent.
        EXPECT_EQ(backend->calls()[0].params, base::Dict::object());
    }
}

TEST(Tgw, MissingRegionKeyFailsAfterTheFirstLine) {
    // Each pair leaves out the key its own path needs: region for the warning when nothing is
    // listed, diy_tgw_id for the comparison when a gateway is found.
    for (const auto& [discovered, regionObj] : std::vector<std::pair<std::vector<std::string>, base::Dict>>{
             {{}, {{"diy_tgw_id", "tgw-1"}}}, {{"tgw-1"}, {{"region", "us-east-1"}}}}) {
        cloud::aws::Client ec2("ec2", "us-east-1", {}, transitGateways(discovered));
        testsupport::LogCapture log("kelvo.res.tgw");
        EXPECT_THROW(Tgw(ec2, regionObj), base::KeyError);
        // The key is read before the second line is logged, so the first line stands alone.
        EXPECT_EQ(log.lines(), (Lines{{INFO, "- Discover TGW"}}));
    }
}

TEST(Tgw, AnAwsErrorFailsConstruction) {
    auto backend = std::make_shared<fakes::aws::ScriptedBackend>();
    backend->on("DescribeTransitGateways").fail("UnauthorizedOperation", "denied", 403);
    cloud::aws::Client ec2("ec2", "us-east-1", {}, backend);
    testsupport::LogCapture log("kelvo.res.tgw");
    // The client error reaches the caller unchanged and is not treated as a region without
    // gateways.
    EXPECT_THROW(Tgw(ec2, {{"region", "us-east-1"}, {"diy_tgw_id", nullptr}}), cloud::aws::ClientError);
    EXPECT_EQ(log.lines(), (Lines{{INFO, "- Discover TGW"}}));
}

}  // namespace
}  // namespace kelvo::res
