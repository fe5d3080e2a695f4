// Spoke gateway sizing: the NAT gateways sized once, recorded in the history, and read back
// as spoke gateway info records in zone order.
#include <gtest/gtest.h>

#include <filesystem>

#include "ferrox/lib/jsonfile.hpp"
#include "kelvo/natgw_migration/natgw_survey.hpp"
#include "natgw_fixture.hpp"

namespace kelvo::natgw_migration::testing {
namespace {

using base::Dict;
using base::log::ERROR;
using base::log::INFO;
using ferrox::core::CommandHistory;
using ferrox::core::Globals;

std::vector<std::string> ids(const Dict& records, const char* key) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r[key].get<std::string>());
    return out;
}

class NatGwSizingTest : public NatGwTest {
protected:
    Dict recorded() const {
        return ferrox::lib::readJsonFile(backupFolder() + "/history.json")
            .value_or(Dict())["discovered_natgws"];
    }
    Dict yaml(bool onePerZone) const { return {{"natgw_replace_one_spoke_per_az", onePerZone}}; }
};

// Zones B, A, B, A: sorted by zone, and with one spoke per zone the first of each zone first.
TEST_F(NatGwSizingTest, SizedGatewaysAreRecordedInZoneOrder) {
    struct Case {
        bool onePerZone;
        std::vector<std::string> recordedOrder;
        std::vector<std::string> result;
    };
    const std::vector<Case> cases{
        {false, {"nat-2", "nat-4", "nat-1", "nat-3"}, {"nat-2", "nat-4", "nat-1", "nat-3"}},
        {true, {"nat-2", "nat-1", "nat-4", "nat-3"}, {"nat-2", "nat-1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.onePerZone);
        SetUp();
        script({{"nat-1", "subnet-1", "us-east-1b"},
                {"nat-2", "subnet-2", "us-east-1a"},
                {"nat-3", "subnet-3", "us-east-1b"},
                {"nat-4", "subnet-4", "us-east-1a"}});
        Dict cfg = config();
        cfg["hs_mode"] = 2;
        const Dict spokes = NatGwSurvey::populateGwSize(cfg, yaml(c.onePerZone));
        EXPECT_EQ(ids(recorded(), "nat_gw_id"), c.recordedOrder);
        EXPECT_EQ(ids(spokes, "nat_id"), c.result);
        for (const auto& spoke : spokes) {
            EXPECT_EQ(spoke.size(), 5u);
            EXPECT_EQ(std::vector<std::string>({spoke.begin().key(), std::next(spoke.begin()).key()}),
                      std::vector<std::string>({"gw_zone", "nrvs_cidr"}));
            EXPECT_TRUE(spoke["nrvs_cidr"].is_null());
        }
        EXPECT_EQ(spokes[0],
                  Dict::parse(R"({"gw_zone": "us-east-1a", "nrvs_cidr": null, "nrvs_gw_size": "t3.small",
                                            "eip": "198.51.100.2", "nat_id": "nat-2"})"));
    }
}

TEST_F(NatGwSizingTest, SpokeCountFollowsHsModeAndLimitButEveryGatewayIsBackedUpAndMeasured) {
    struct Case {
        int natgws;
        int hsMode;
        int limit;
        std::size_t sized;
    };
    for (const Case c : {Case{5, 2, 2, 5}, Case{5, 1, 2, 2}, Case{3, 1, 4, 3}}) {
        SCOPED_TRACE(::testing::Message()
                     << c.natgws << " gateways, hs_mode " << c.hsMode << ", limit " << c.limit);
        SetUp();
        std::vector<Nat> nats;
        for (int i = 1; i <= c.natgws; ++i)
            nats.push_back({"nat-" + std::to_string(i), "subnet-" + std::to_string(i),
                            "us-east-1" + std::string(1, char('a' + i))});
        script(nats);
        Globals::HS_LIMIT = c.limit;
        Dict cfg = config();
        cfg["hs_mode"] = c.hsMode;
        NatGwSurvey::populateGwSize(cfg, yaml(false));
        EXPECT_EQ(recorded().size(), c.sized);
        const auto backup = ferrox::lib::readJsonFile(backupFolder() + "/rtb_backup.json");
        ASSERT_TRUE(backup);
        EXPECT_EQ((*backup)["natgw_ids"].size(), std::size_t(c.natgws));
        EXPECT_EQ(backend->callsTo("GetMetricStatistics").size(), std::size_t(2 * c.natgws));
    }
}

TEST_F(NatGwSizingTest, RecordedHistoryIsReadBackWithoutListingOrSizing) {
    script({{"nat-1", "subnet-1", "us-east-1b"},
            {"nat-2", "subnet-2", "us-east-1a"},
            {"nat-3", "subnet-3", "us-east-1a"}});
    Dict cfg = config();
    cfg["hs_mode"] = 2;
    const Dict first = NatGwSurvey::populateGwSize(cfg, yaml(false));
    // Without one spoke per zone, two NAT gateways of one zone give two records of that zone.
    EXPECT_EQ(ids(first, "gw_zone"), (std::vector<std::string>{"us-east-1a", "us-east-1a", "us-east-1b"}));
    backend->clearCalls();
    CommandHistory::resetForTest();

    const Dict again = NatGwSurvey::populateGwSize(cfg, yaml(false));
    EXPECT_EQ(again, first);
    EXPECT_EQ(backend->operations(), (std::vector<std::string>(3, "DescribeSubnets")));
}

TEST_F(NatGwSizingTest, EachOwnErrorLineEndsTheProcess) {
    struct Case {
        std::string name;
        std::vector<Nat> nats;
        bool onePerZone;
        std::string line;
        bool recorded;
        bool uploaded;
    };
    const std::vector<Case> cases{
        {"only private NAT gateways",
         {{"nat-1", "subnet-1", "us-east-1a", "private"}},
         false,
         "  **Error** No available public NAT gateway found in " + kVpc,
         false,
         false},
        {"a single public NAT gateway",
         {{"nat-1", "subnet-1", "us-east-1a"}, {"nat-2", "subnet-2", "us-east-1b", "private"}},
         false,
         "**Error** replace natgw and retain eip requires at least two Natgws, only 1 is found",
         true,
         false},
        {"one spoke per zone with every NAT gateway in one zone",
         {{"nat-1", "subnet-1", "us-east-1a"}, {"nat-2", "subnet-2", "us-east-1a"}},
         true,
         "**Error** All natgw are in the same AZ, only 1 spoke is needed -- not able to handle this case yet",
         true,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        script(c.nats);
        backend->on("ListObjectsV2").reply({{"KeyCount", 0}});
        backend->on("PutObject").reply(Dict::object());
        EXPECT_EQ(exitStatusOf([&] { NatGwSurvey::populateGwSize(config(true), yaml(c.onePerZone)); }), 1);
        EXPECT_EQ(lines().back(), (std::pair<int, std::string>{ERROR, c.line}));
        EXPECT_EQ(std::filesystem::exists(backupFolder() + "/history.json"), c.recorded);
        EXPECT_EQ(!backend->callsTo("PutObject").empty(), c.uploaded);
        if (!c.recorded) {
            EXPECT_TRUE(backend->callsTo("DescribeRouteTables").empty());
        }
    }
}

TEST_F(NatGwSizingTest, HistoryWithoutRecordsOrWithOneAsksWhatTheOptionSays) {
    struct Case {
        std::string name;
        Dict records;
        bool onePerZone;
        int status;
        std::string line;
    };
    const Dict one = Dict::parse(
        R"([{"nat_gw_id": "nat-1", "subnet_id": "subnet-1", "size": "t3.small", "eip": "1.2.3.4"}])");
    const std::vector<Case> cases{
        {"no records", Dict::array(), false, 1,
         "**Error** no NATgw found, please clear history.json and try again!"},
        {"one record", one, false, -1, ""},
        {"one record, one spoke per zone", one, true, 1,
         "**Error** All natgw are in the same AZ, only 1 spoke is needed -- not able to handle this case "
         "yet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        script({{"nat-1", "subnet-1", "us-east-1a"}});
        ferrox::lib::writeJsonFile(
            backupFolder() + "/history.json",
            {{"version", "v2"},
             {"vpc_id", kVpc},
             {"commands", {{{"command", 0}, {"name", "natgw_survey"}, {"done", true}}}},
             {"discovered_natgws", c.records}});
        Dict result;
        EXPECT_EQ(exitStatusOf([&] { result = NatGwSurvey::populateGwSize(config(), yaml(c.onePerZone)); }),
                  c.status);
        if (c.status == 1) {
            EXPECT_EQ(lines().back(), (std::pair<int, std::string>{ERROR, c.line}));
        } else {
            EXPECT_EQ(result,
                      Dict::parse(R"([{"gw_zone": "us-east-1a", "nrvs_cidr": null, "nrvs_gw_size": "t3.small",
                                              "eip": "1.2.3.4", "nat_id": "nat-1"}])"));
        }
        EXPECT_TRUE(backend->callsTo("DescribeNatGateways").empty());
    }
}

TEST_F(NatGwSizingTest, UnknownSubnetLeavesTheZoneNullAndGoesOn) {
    script({{"nat-1", "subnet-1", "us-east-1a"}});
    const Dict spokes = NatGwSurvey::get_spoke_gw_infos(
        *ec2,
        Dict::parse(R"([{"nat_gw_id": "nat-9", "subnet_id": "subnet-9", "size": "c5.large", "eip": null},
                              {"nat_gw_id": "nat-1", "subnet_id": "subnet-1", "size": "t3.small", "eip": "1.2.3.4"}])"),
        kVpc);
    EXPECT_EQ(ids(Dict::array({spokes[1]}), "gw_zone"), std::vector<std::string>{"us-east-1a"});
    EXPECT_TRUE(spokes[0]["gw_zone"].is_null());
    EXPECT_EQ(lines(), (Lines{{ERROR, "  **Error** failed to lookup az info for nat-9 in " + kVpc}}));
}

TEST_F(NatGwSizingTest, DryRunSizesButWritesNothing) {
    script({{"nat-1", "subnet-1", "us-east-1b"}, {"nat-2", "subnet-2", "us-east-1a"}});
    backend->on("ListObjectsV2").reply({{"KeyCount", 0}});
    kelvo::res::Globals::setDryRun(true);
    const Dict spokes = NatGwSurvey::populateGwSize(config(true), yaml(false));
    EXPECT_TRUE(Globals::dry_run);
    EXPECT_EQ(ids(spokes, "nat_id"), (std::vector<std::string>{"nat-2", "nat-1"}));
    EXPECT_FALSE(std::filesystem::exists(backupFolder()));
    EXPECT_TRUE(backend->callsTo("PutObject").empty());
}

}  // namespace
}  // namespace kelvo::natgw_migration::testing
