// The NAT-gateway survey and spoke sizing against the moto cloud, with NAT-gateway traffic in
// CloudWatch and the backup folder mirrored in an S3 bucket.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/clock.hpp"
#include "base/yaml.hpp"
#include "ferrox/core/CommandHistory.hpp"
#include "ferrox/core/ConfigAdaptorVpcMigration.hpp"
#include "ferrox/core/Globals.hpp"
#include "ferrox/lib/jsonfile.hpp"
#include "ferrox/lib/natgw.hpp"
#include "kelvo/natgw_migration/natgw_survey.hpp"
#include "support/logcapture.hpp"
#include "support/moto/moto_server.hpp"
#include "support/tempdir.hpp"
#include "support/world/world.hpp"

namespace kelvo::natgw_migration {
namespace {

using base::Dict;

// Two public NAT gateways in two zones with a week of traffic ending before the clock below,
// a private one, and route tables towards the public ones.
const char* kWorld = R"(
accounts:
  main:
    regions:
      us-east-1:
        vpcs:
          spoke:
            cidr: 10.1.0.0/16
            internetGateway: igw1
            subnets:
              pub-a: {cidr: 10.1.1.0/24, az: us-east-1a}
              pub-b: {cidr: 10.1.2.0/24, az: us-east-1b}
              app: {cidr: 10.1.3.0/24, az: us-east-1a}
            natGateways:
              nat-a:
                subnet: pub-a
                connectivity: public
                traffic:
                  - {metric: BytesOutToDestination, time: "2027-01-15T07:00:00Z", bytes: 3000000000}
                  - {metric: BytesInFromDestination, time: "2027-01-15T07:05:00Z", bytes: 1500000000}
                  - {metric: BytesOutToDestination, time: "2027-01-01T07:00:00Z", bytes: 9000000000000}
              nat-b:
                subnet: pub-b
                connectivity: public
                traffic:
                  - {metric: BytesOutToDestination, time: "2027-01-12T06:00:00Z", bytes: 12000000000}
              nat-p: {subnet: app, connectivity: private}
            routeTables:
              to-a: {subnets: [app], routes: [{destination: 0.0.0.0/0, natGateway: nat-a}]}
              to-b: {routes: [{destination: 0.0.0.0/0, natGateway: nat-b}]}
              local: {routes: []}
        buckets: {natgw-backups: {}}
)";

class NatGwSizingMotoTest : public testsupport::moto::MotoTest {
protected:
    void SetUp() override {
        MotoTest::SetUp();
        ferrox::core::Globals::resetForTest();
        ferrox::core::CommandHistory::resetForTest();
        world_ = testsupport::world::seed(base::yaml::loadText(kWorld));
        ec2_ = std::make_unique<cloud::aws::Client>(world_.client("main", "ec2", "us-east-1"));
    }
    void TearDown() override {
        ferrox::core::Globals::resetForTest();
        ferrox::core::CommandHistory::resetForTest();
        MotoTest::TearDown();
    }
    std::string id(const std::string& kind, const std::string& name) const {
        return world_.id("main", kind, name);
    }
    Dict config() const {
        const Dict yaml = {
            {"terraform", {{"terraform_output", dir_.path()}}},
            {"norvalis", {{"spoke_access_key_and_secret", true}}},
            {"aws", {{"s3", {{"name", "natgw-backups"}, {"region", "us-east-1"}}}}},
            {"account_info",
             {{{"account_id", testsupport::moto::kDefaultAccountId},
               {"role_name", "unused"},
               {"regions", {{{"region", "us-east-1"}, {"vpcs", {{{"vpc_id", id("vpc", "spoke")}}}}}}}}}}};
        return ferrox::core::ConfigAdaptorMultipleVpcMigration(yaml, 0, 0, 0).getConfig();
    }
    std::string folder() const {
        return dir_.path() + "/natgw_backups/" + testsupport::moto::kDefaultAccountId + "/us-east-1/" +
               id("vpc", "spoke");
    }
    std::string publicIp(const std::string& nat) {
        const Dict reply = ec2_->call("DescribeNatGateways", {{"NatGatewayIds", {id("natGateway", nat)}}});
        return reply["NatGateways"][0]["NatGatewayAddresses"][0]["PublicIp"];
    }

    testsupport::world::World world_;
    std::unique_ptr<cloud::aws::Client> ec2_;
    testsupport::TempDir dir_;
    base::clock::FakeClock clock_{
        base::clock::TimePoint{std::chrono::seconds{1'800'000'000}}};  // 2027-01-15T08:00Z
};

TEST_F(NatGwSizingMotoTest, SurveyListsEveryGatewayAndAlertsThePrivateOne) {
    testsupport::LogCapture capture("kelvo.natgw_migration.natgw_survey");
    NatGwSurvey::natgw_survey(*ec2_, id("vpc", "spoke"));
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 4u + 3u + 1u);
    const std::string alert = "  **Alert** private NAT gateway detected " + id("natGateway", "nat-p") +
                              " in " + id("vpc", "spoke") + " -- skipped";
    const auto at =
        std::find(lines.begin(), lines.end(), std::pair<int, std::string>{base::log::WARNING, alert});
    ASSERT_NE(at, lines.end());
    EXPECT_TRUE(std::prev(at)->second.starts_with("  " + id("natGateway", "nat-p") + "  " +
                                                  id("subnet", "app") + "  private  -                "));
}

TEST_F(NatGwSizingMotoTest, SizesFromCloudWatchOnceAndReadsTheBucketCopyBack) {
    const Dict expected = Dict::array({{{"gw_zone", "us-east-1a"},
                                        {"nrvs_cidr", nullptr},
                                        {"nrvs_gw_size", "c5.large"},
                                        {"eip", publicIp("nat-a")},
                                        {"nat_id", id("natGateway", "nat-a")}},
                                       {{"gw_zone", "us-east-1b"},
                                        {"nrvs_cidr", nullptr},
                                        {"nrvs_gw_size", "c5.large"},
                                        {"eip", publicIp("nat-b")},
                                        {"nat_id", id("natGateway", "nat-b")}}});
    EXPECT_EQ(NatGwSurvey::populateGwSize(config(), {{"natgw_replace_one_spoke_per_az", true}}), expected);

    // nat-a: 4.5 GB in one ten-minute period (60 Mbit/s); the larger sample lies outside the
    // week. nat-b: 160 Mbit/s, which one spoke gateway must be able to carry alone.
    const auto history = ferrox::lib::readJsonFile(folder() + "/history.json");
    ASSERT_TRUE(history);
    const Dict& recorded = (*history)["discovered_natgws"];
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0]["bps"], 60'000'000);
    EXPECT_EQ(recorded[0]["initial_size"], "t3.small");
    EXPECT_EQ(recorded[0]["subnet_cidr"], "10.1.1.0/24");
    EXPECT_EQ(recorded[1]["bps"], 160'000'000);

    const auto backup = ferrox::lib::readJsonFile(folder() + "/rtb_backup.json");
    ASSERT_TRUE(backup);
    std::vector<std::string> tables;
    for (const auto& t : (*backup)["route_tables"]) tables.push_back(t["RouteTableId"]);
    std::sort(tables.begin(), tables.end());
    std::vector<std::string> expectedTables{id("routeTable", "to-a"), id("routeTable", "to-b")};
    std::sort(expectedTables.begin(), expectedTables.end());
    EXPECT_EQ(tables, expectedTables);

    // A later discovery on another machine: the folder comes from the bucket, and the record
    // stands even though a NAT gateway has gone since.
    ec2_->call("DeleteNatGateway", {{"NatGatewayId", id("natGateway", "nat-b")}});
    std::filesystem::remove_all(dir_.path() + "/natgw_backups");
    ferrox::core::CommandHistory::resetForTest();
    EXPECT_EQ(NatGwSurvey::populateGwSize(config(), {{"natgw_replace_one_spoke_per_az", false}}), expected);
    EXPECT_TRUE(std::filesystem::exists(folder() + "/rtb_backup.json"));
    EXPECT_EQ(ferrox::lib::get_existing_natgws(*ec2_, nullptr, id("vpc", "spoke")).size(), 2u);
}

}  // namespace
}  // namespace kelvo::natgw_migration
