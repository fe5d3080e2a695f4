// The NAT-gateway table of discovery and the lookups that bring recorded NAT gateways up to date.
#include <gtest/gtest.h>

#include "ferrox/core/ConfigAdaptor.hpp"
#include "kelvo/natgw_migration/natgw_survey.hpp"
#include "natgw_fixture.hpp"

namespace kelvo::natgw_migration::testing {
namespace {

using base::Dict;
using base::log::ERROR;
using base::log::INFO;
using base::log::WARNING;

// Runs NatGwSurvey against scripted DescribeNatGateways and DescribeSubnets replies and compares
// both the lines it logs and the requests it sends. The expected logs are complete lists, so an
// additional line or a changed column width fails a case. State is shared in two places: the
// fixture holds the backend and the captured log, and CommandHistory holds the recorded gateways,
// which get_natgw_infos updates in place. The last two tests work on values alone and script no
// reply.
const std::string kRuler =
    "  .....................................................................................";
// Ids are followed by two blanks and get no padding, while the type cell is 9 wide and the public
// address 17. With a gateway id of 21 characters and a subnet id of 24, the cells start at 2, 25,
// 51, 60 and 77, which is where the titles stand.
const std::string kTitle =
    "  ID                     subnet                    Type     Public IP        Private IP";

// A null type leaves ConnectivityType out of the description altogether, so the survey meets a
// gateway lacking the member, not one with a null in it.
Dict natgw(const std::string& id, const std::string& subnet, const Dict& type, Dict addresses) {
    Dict d = {{"NatGatewayId", id},
              {"SubnetId", subnet},
              {"VpcId", kVpc},
              {"State", "available"},
              {"NatGatewayAddresses", std::move(addresses)}};
    if (!type.is_null()) d["ConnectivityType"] = type;
    return d;
}

TEST_F(NatGwTest, SurveyTableLinesAndPrivateGatewayAlerts) {
    // Two blanks and 85 dots: the last title starts at 77 and has ten characters, so it ends at 87
    // with the ruler.
    ASSERT_EQ(kRuler.size(), 87u);
    struct Case {
        std::string name;
        Dict natgws;
        Lines log;
    };
    const Dict publicAddress = {{{"PublicIp", "203.0.113.10"}, {"PrivateIp", "10.1.1.5"}}};
    // Without a PublicIp the row shows "-" in that cell, padded to 17 as an address would be.
    const Dict privateAddress = {{{"PrivateIp", "10.1.2.7"}}};
    // Whatever differs from "public" draws the alert: "private", "Public", "public-longer" and a
    // missing type. Padding does not cut a value either: "public-longer" has 13 characters for a
    // cell of 9 and the address after it 20 for one of 17, so they run together without a blank.
    const std::vector<Case> cases{
        {"no NAT gateway", Dict::array(), {}},
        {"long ids line up under the titles, private alert after its row",
         {natgw("nat-0123456789abcdef0", "subnet-0123456789abcdef0", "public", publicAddress),
          natgw("nat-0aaaaaaaaaaaaaaaa", "subnet-0bbbbbbbbbbbbbbbb", "private", privateAddress)},
         {{INFO, "  nat-0123456789abcdef0  subnet-0123456789abcdef0  public   203.0.113.10     10.1.1.5"},
          {INFO, "  nat-0aaaaaaaaaaaaaaaa  subnet-0bbbbbbbbbbbbbbbb  private  -                10.1.2.7"},
          {WARNING,
           "  **Alert** private NAT gateway detected nat-0aaaaaaaaaaaaaaaa in " + kVpc + " -- skipped"}}},
        {"short ids shift the later cells left",
         {natgw("nat-1", "subnet-2", "public", publicAddress)},
         {{INFO, "  nat-1  subnet-2  public   203.0.113.10     10.1.1.5"}}},
        {"the type compares with its case",
         {natgw("nat-1", "subnet-2", "Public", publicAddress)},
         {{INFO, "  nat-1  subnet-2  Public   203.0.113.10     10.1.1.5"},
          {WARNING, "  **Alert** private NAT gateway detected nat-1 in " + kVpc + " -- skipped"}}},
        {"no addresses and no type still give a row",
         {natgw("nat-1", "subnet-2", nullptr, Dict::array())},
         {{INFO, "  nat-1  subnet-2           -                -"},
          {WARNING, "  **Alert** private NAT gateway detected nat-1 in " + kVpc + " -- skipped"}}},
        {"a value longer than its cell is written whole",
         {natgw("nat-1", "subnet-2", "public-longer",
                {{{"PublicIp", "2001:db8:1:2:3:4:5:6"}, {"PrivateIp", "10.1.1.5"}}})},
         {{INFO, "  nat-1  subnet-2  public-longer2001:db8:1:2:3:4:5:610.1.1.5"},
          {WARNING, "  **Alert** private NAT gateway detected nat-1 in " + kVpc + " -- skipped"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The checks below want one call and this case's lines alone, so each case has to start
        // from fresh fixture state.
        SetUp();
        backend->on("DescribeNatGateways").reply({{"NatGateways", c.natgws}});
        NatGwSurvey::natgw_survey(*ec2, kVpc);
        Lines expected{{INFO, "- Disocver NAT gateways"}, {INFO, kRuler}, {INFO, kTitle}, {INFO, kRuler}};
        expected.insert(expected.end(), c.log.begin(), c.log.end());
        // Comparing the whole list in order also pins the place of an alert, directly after the
        // row of its gateway.
        EXPECT_EQ(lines(), expected);
        const auto calls = backend->callsTo("DescribeNatGateways");
        ASSERT_EQ(calls.size(), 1u);
        // The state filter keeps deleted and failed gateways out of the table; a pending one is
        // listed like an available one.
        EXPECT_EQ(calls[0].params["Filter"],
                  Dict::parse(R"([{"Name": "vpc-id", "Values": [")" + kVpc +
                              R"("]}, {"Name": "state", "Values": ["pending", "available"]}])"));
    }
}

// The VPC's NAT gateways stand in this subnet only; the rule answers the subnet's lookup.
fakes::aws::Rule& noGatewaysBut(fakes::aws::ScriptedBackend& backend, const std::string& subnet) {
    // The unfiltered rule answers lookups in other subnets with an empty list. It is scripted
    // first, so that the narrower rule added after it wins for the subnet given.
    backend.on("DescribeNatGateways").reply({{"NatGateways", Dict::array()}});
    return backend.on("DescribeNatGateways")
        .where({{"Filter",
                 {{{"Name", "vpc-id"}, {"Values", {kVpc}}},
                  {{"Name", "subnet-id"}, {"Values", {subnet}}},
                  {{"Name", "state"}, {"Values", {"pending", "available"}}}}}});
}

// With two gateways in the subnet the order of the reply decides: nat-new comes first and is
// taken, without a line in the log. An empty subnet gives nullopt and one info line, not an error.
TEST_F(NatGwTest, SubnetLookupTakesTheFirstGatewayOrLogsNone) {
    noGatewaysBut(*backend, "subnet-two")
        .reply({{"NatGateways",
                 {natDescription({"nat-new", "subnet-two", "a"}, 1),
                  natDescription({"nat-later", "subnet-two", "a"}, 2)}}});

    EXPECT_EQ(NatGwSurvey::get_natgw_id_by_subnet(*ec2, "subnet-two", kVpc), "nat-new");
    EXPECT_EQ(lines(), Lines{});
    EXPECT_EQ(NatGwSurvey::get_natgw_id_by_subnet(*ec2, "subnet-empty", kVpc), std::nullopt);
    EXPECT_EQ(lines(), (Lines{{INFO, "  No Natgw found in " + kVpc + "::subnet-empty"}}));
}

TEST_F(NatGwTest, RecordedGatewaysTakeTheIdsNowInTheirSubnets) {
    noGatewaysBut(*backend, "subnet-a")
        .reply({{"NatGateways", {natDescription({"nat-recreated", "subnet-a", "a"}, 1)}}});
    const ferrox::core::ConfigAdaptor view(config());
    ferrox::core::CommandHistory::init(backupFolder(), kVpc);

    // With nothing recorded there is no subnet to look up, so the answer is an empty array and no
    // request goes out.
    EXPECT_EQ(NatGwSurvey::get_natgw_infos(*ec2, view), Dict::array());
    EXPECT_TRUE(backend->calls().empty());

    // The reference leads into the history itself, so the assignment below is what get_natgw_infos
    // finds as recorded.
    Dict& recorded = ferrox::core::CommandHistory::get_discovered_natgws();
    recorded = Dict::parse(R"([{"nat_gw_id": "nat-old", "subnet_id": "subnet-a", "size": "t3.small"},
                               {"nat_gw_id": "nat-gone", "subnet_id": "subnet-b", "size": "t3.small"}])");
    Dict& refreshed = NatGwSurvey::get_natgw_infos(*ec2, view);
    // The same address means the caller holds the recorded list and not a copy; a change made
    // through it changes the history.
    EXPECT_EQ(&refreshed, &recorded);
    // The subnet is the key that finds the current gateway. In subnet-a the id nat-old becomes
    // nat-recreated, while subnet-b has no gateway now and keeps nat-gone; size stays as recorded
    // in both.
    EXPECT_EQ(refreshed,
              Dict::parse(R"([{"nat_gw_id": "nat-recreated", "subnet_id": "subnet-a", "size": "t3.small"},
                                         {"nat_gw_id": "nat-gone", "subnet_id": "subnet-b", "size": "t3.small"}])"));
    EXPECT_EQ(lines(), (Lines{{INFO, "  No Natgw found in " + kVpc + "::subnet-b"}}));
}

TEST_F(NatGwTest, ZonesComeFromOneSubnetDescriptionPerRecord) {
    script({{"nat-1", "subnet-1", "us-east-1a"},
            {"nat-2", "subnet-2", ""},
            {"nat-3", "subnet-3", "us-east-1c"}});
    std::vector<NatGwInfoExtend> infos;
    for (const auto* id : {"1", "2", "3"})
        infos.emplace_back(ferrox::lib::NatGwInfo(
            natDescription({std::string("nat-") + id, std::string("subnet-") + id, ""}, 1)));
    // Set before the lookup to show that a failed one leaves the earlier value alone. The subnet
    // of nat-2 is scripted with an empty zone, which counts as a failure, is logged, and does not
    // stop nat-3 from getting its zone.
    infos[1].gw_zone = "kept";

    NatGwSurvey::populate_az_info_into_natgw_info(*ec2, infos, kVpc);
    EXPECT_EQ(infos[0].gw_zone, "us-east-1a");
    EXPECT_EQ(infos[1].gw_zone, "kept");
    EXPECT_EQ(infos[2].gw_zone, "us-east-1c");
    EXPECT_EQ(lines(), (Lines{{ERROR, "  **Error** failed to lookup az info for nat-2 in " + kVpc}}));
    const auto calls = backend->callsTo("DescribeSubnets");
    ASSERT_EQ(calls.size(), 3u);
    // The second request names the second record's subnet and no other, so lookups follow the
    // order of the records and are not batched.
    EXPECT_EQ(calls[1].params, (Dict{{"SubnetIds", {"subnet-2"}}}));
}

TEST_F(NatGwTest, ExtendedRecordCarriesTheSizingFieldsAndAZone) {
    ferrox::lib::NatGwInfo sized(natDescription({"nat-1", "subnet-1", "a"}, 1));
    sized.subnet_cidr = "10.1.5.0/24";
    sized.gateway_size = "c5.large";
    sized.initial_gateway_size = "t3.small";
    sized.bps = 1234;
    // The extended record takes over the fields set on the plain one, sizing included; gw_zone is
    // null until a zone is filled in.
    NatGwInfoExtend extended(sized);
    EXPECT_EQ(extended.toDict(), Dict::parse(R"({"nat_gw_id": "nat-1", "subnet_id": "subnet-1",
        "addresses": [{"PrivateIp": "10.1.1.5", "PublicIp": "198.51.100.1"}], "subnet_cidr": "10.1.5.0/24",
        "gateway_size": "c5.large", "initial_gateway_size": "t3.small", "bps": 1234, "gw_zone": null})"));
}

// Null is treated as a zone of its own: of the four entries, 1 and 2 are the first of "X" and of
// null and are kept, 3 and 4 go to the duplicates. Both lists keep the input order.
TEST(NatGwSurveyDuplicates, FirstOfEachZoneIsKeptNullIncluded) {
    const auto [none, noDuplicates] = NatGwSurvey::removeDuplicate(Dict::array());
    EXPECT_EQ(none, Dict::array());
    EXPECT_EQ(noDuplicates, Dict::array());

    const Dict four = Dict::parse(R"([{"gw_zone": "X", "n": 1}, {"gw_zone": null, "n": 2},
                                      {"gw_zone": "X", "n": 3}, {"gw_zone": null, "n": 4}])");
    const auto [kept, duplicates] = NatGwSurvey::removeDuplicate(four);
    EXPECT_EQ(kept, Dict::parse(R"([{"gw_zone": "X", "n": 1}, {"gw_zone": null, "n": 2}])"));
    EXPECT_EQ(duplicates, Dict::parse(R"([{"gw_zone": "X", "n": 3}, {"gw_zone": null, "n": 4}])"));
}

}  // namespace
}  // namespace kelvo::natgw_migration::testing
