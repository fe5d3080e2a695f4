// The Azure traffic-switch library: its constants and dry-run switch, the VNet prefixes it
// advertises, its subnet report, and SNAT on the spoke gateway against the fake controller.
#include "kelvo/arm/switchkit.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.hpp"
#include "norvalis_fixture.hpp"
#include "switchkit_fixture.hpp"

namespace {

using base::Dict;
using base::ipnet::Network;
using kelvo::arm::SwitchTraffic;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Line = std::pair<int, std::string>;

// Pins what SwitchTraffic logs, returns and sends. The prefix and association tests call its
// static functions on dictionaries built in place. The report test seeds a fake Azure world from
// YAML and compares the captured log lines. The SNAT tests script a controller reply, make one
// call, then compare the library's lines, the client's error lines and the request that arrived.
// DryRun is shared by the whole process, so the tests that set it put it back afterwards.
constexpr int INFO = base::log::INFO;
constexpr int ERROR = base::log::ERROR;

// Parses the texts in order. An empty list gives an empty vector, which the cases below use for
// "nothing is allowed".
std::vector<Network> networks(const std::vector<std::string>& texts) {
    std::vector<Network> out;
    for (const auto& t : texts) out.push_back(Network::parse(t));
    return out;
}

TEST(AzureSwitchTrafficFrame, DryRunStaysOnOnceSet) {
    SwitchTraffic::resetForTest();
    EXPECT_FALSE(SwitchTraffic::DryRun);
    // Called twice on purpose: a setter that toggled the flag would end on false here.
    SwitchTraffic::setDryRun();
    SwitchTraffic::setDryRun();
    EXPECT_TRUE(SwitchTraffic::DryRun);
    SwitchTraffic::resetForTest();
}

TEST(AzureSwitchTrafficFrame, RegionCodesAndGatewayTypes) {
    EXPECT_EQ(SwitchTraffic::region.size(), 10u);
    // The table keeps its written order rather than sorting its keys: chinanorth2 would sort
    // before eastus, yet eastus has to come first.
    EXPECT_EQ(SwitchTraffic::region.begin().key(), "eastus");
    EXPECT_EQ(SwitchTraffic::region.at("westus2"), "usw2");
    EXPECT_EQ(SwitchTraffic::region.at("chinanorth2"), "chn2");
    // Lookup is case-sensitive, so a region must be handed over in Azure's lower-case form.
    EXPECT_FALSE(SwitchTraffic::region.contains("WestUS2"));
    EXPECT_EQ(SwitchTraffic::VPN, "Vpn");
    EXPECT_EQ(SwitchTraffic::ER, "ExpressRoute");
}

TEST(AzureSwitchTrafficPrefixes, ContainmentOfOnePrefix) {
    struct Case {
        std::string ip;
        std::vector<std::string> allowed;
        bool inside;
    };
    for (const Case& c : std::vector<Case>{
             {"10.1.0.0/16", {"0.0.0.0/0"}, true},
             {"10.0.0.0/16", {"10.0.0.0/16"}, true},            // a network lies inside itself
             {"10.0.0.0/8", {"10.0.0.0/16"}, false},            // wider than every allowed one
             {"10.0.5.7", {"10.0.5.0/24"}, true},               // a bare address is one address
             {"192.168.0.0/24", {"10.0.0.0/8", "192.168.0.0/16"}, true},
             {"10.1.0.0/16", {}, false},
             {"fd00:1::/64", {"0.0.0.0/0"}, false},             // other family: not inside, no failure
             {"10.1.0.0/16", {"::/0"}, false},
             {"fd00:1::/64", {"10.0.0.0/8", "fd00::/16"}, true},
         }) {
        SCOPED_TRACE(c.ip);
        EXPECT_EQ(SwitchTraffic::isExpectedVpcPrefix(c.ip, networks(c.allowed)), c.inside);
    }
    EXPECT_THROW(SwitchTraffic::isExpectedVpcPrefix("10.0.0.1/16", networks({"0.0.0.0/0"})), base::ValueError);
}

TEST(AzureSwitchTrafficPrefixes, AllowedPrefixesOfADualStackVnet) {
    const cloud::azure::VirtualNetwork vnet(Dict
        {{"name", "vnet-a"},
         {"properties", {{"addressSpace", {{"addressPrefixes", {"10.1.0.0/16", "fd00:1::/48", "172.16.0.0/24"}}}}}}});
    struct Case {
        std::vector<std::string> allowed;
        std::vector<std::string> found;
    };
    for (const Case& c : std::vector<Case>{
             {{"0.0.0.0/0"}, {"10.1.0.0/16", "172.16.0.0/24"}},
             {{"172.16.0.0/12", "10.0.0.0/8", "10.1.0.0/16"}, {"10.1.0.0/16", "172.16.0.0/24"}},  // once each
             {{"::/0"}, {"fd00:1::/48"}},
             {{}, {}},
         }) {
        EXPECT_EQ(SwitchTraffic::discoverVpcCidr(vnet, networks(c.allowed)), c.found);
    }
}

TEST(AzureSwitchTrafficSubnets, AssociationsOfATableAreAppended) {
    // The list starts with an entry so that a function which cleared or replaced it, instead of
    // appending, would fail.
    std::vector<Dict> assocs = {{{"id", "s0"}}};
    // A table without properties adds nothing and does not raise.
    SwitchTraffic::discoverSubnetAssociation(cloud::azure::RouteTable(Dict{{"name", "rt"}}), assocs);
    EXPECT_EQ(assocs.size(), 1u);
    SwitchTraffic::discoverSubnetAssociation(
        cloud::azure::RouteTable(Dict{{"name", "rt"}, {"properties", {{"subnets", {{{"id", "s1"}}, {{"id", "s0"}}}}}}}),
        assocs);
    // Duplicates stay: s0 was there before and is also in the table, so it appears twice, in the
    // order s0, s1, s0.
    EXPECT_EQ(Dict(assocs), Dict({{{"id", "s0"}}, {{"id", "s1"}}, {{"id", "s0"}}}));
}

class AzureSwitchTrafficReport : public kelvo::arm::testing::SwitchKitWorldTest {};

TEST_F(AzureSwitchTrafficReport, OneLinePerSubnetAsAzureHoldsIt) {
    seedWorld(R"(
tenants: {contoso: {apps: {migrator: {subscriptions: [prod]}}}}
subscriptions:
  prod:
    resourceGroups:
      rg-net:
        routeTables: {rt-1: {}}
        vnets:
          vnet-a:
            addressSpace: [10.1.0.0/16]
            subnets:
              GatewaySubnet: {prefix: 10.1.255.0/27, routeTable: rt-1}
              app: {prefix: 10.1.1.0/24, routeTable: rt-1}
              db: {prefix: 10.1.2.0/24}
          vnet-empty: {addressSpace: [10.2.0.0/16]}
)");
    SwitchTraffic::discoverSubnets(client(), vnet("vnet-a"));
    // GatewaySubnet is seeded first but reported last, where a sort of the names that ignores case
    // puts it. It is skipped although it has rt-1, so its table is not named.
    EXPECT_THAT(lines(), ElementsAre(Line{INFO, "- Discover subnet to route-table association"},
                                     Line{INFO, "  subnet app is associated to rt-1"},
                                     Line{INFO, "  subnet db has no route table"},
                                     Line{INFO, "  found Azure GatewaySubnet -- skipped "}));
    clearLines();
    SwitchTraffic::discoverSubnets(client(), vnet("vnet-empty"));
    // The heading is logged even when the VNet has no subnet to report.
    EXPECT_THAT(messages(), ElementsAre("- Discover subnet to route-table association"));
}

// SNAT through the fake controller, with the library's lines captured beside the client's.
class AzureSwitchTrafficSnat : public kelvo::arm::testing::NorvalisTest {
protected:
    // The base fixture starts first. The second capture listens to the library's own logger, which
    // lets a test tell the library's lines from those of the client.
    void SetUp() override {
        NorvalisTest::SetUp();
        SwitchTraffic::resetForTest();
        own_ = std::make_unique<testsupport::LogCapture>("kelvo.arm.switchkit");
    }
    void TearDown() override {
        // Undone in the reverse order of SetUp: the capture goes before the base fixture is taken
        // down.
        own_.reset();
        SwitchTraffic::resetForTest();
        NorvalisTest::TearDown();
    }
    std::vector<Line> ownLines() const { return own_->lines(); }
    std::unique_ptr<testsupport::LogCapture> own_;
};

TEST_F(AzureSwitchTrafficSnat, OutcomesOfBothOperations) {
    using fakes::ControllerReply;
    using kelvo::arm::testing::accepted;
    using kelvo::arm::testing::kCid;
    using kelvo::arm::testing::refused;
    struct Case {
        const char* name;
        bool enable;
        ControllerReply reply;
        std::vector<Line> lines;
        std::vector<std::string> clientErrors;
    };
    // A refusal does not raise out of the client. It becomes an ERROR line of the client, and the
    // library goes on to its Done line, so accepted and refused cases share the same library lines
    // and differ in clientErrors.
    for (const Case& c : std::vector<Case>{
             {"enable accepted", true, accepted(),
              {{INFO, "- Enable Single IP SNAT on spoke-1"}, {INFO, "  Done Single IP SNAT on spoke-1"}}, {}},
             {"enable refused: the client's line, then Done", true, refused("quota"),
              {{INFO, "- Enable Single IP SNAT on spoke-1"}, {INFO, "  Done Single IP SNAT on spoke-1"}},
              {"**Error** Failed to update SNAT on spoke-1. quota"}},
             {"disable accepted", false, accepted(), {{INFO, "- Disable gw spoke-1 SNAT"}, {INFO, "  Done"}}, {}},
             {"disable refused", false, refused("busy"), {{INFO, "- Disable gw spoke-1 SNAT"}, {INFO, "  Done"}},
              {"**Error** Failed to disable SNAT on spoke-1. busy"}},
         }) {
        SCOPED_TRACE(c.name);
        // The four cases share one fixture, so what the previous round left must go first.
        // Otherwise the line lists would pile up and the request count below would not be 1.
        startOver();
        own_->clear();
        controller().script(c.enable ? "enable_snat" : "disable_snat", {c.reply});
        if (c.enable) {
            SwitchTraffic::enableSingleIPSnat(url(), kCid, "spoke-1");
        } else {
            SwitchTraffic::disableSnat(url(), kCid, "spoke-1");
        }
        EXPECT_EQ(ownLines(), c.lines);
        EXPECT_EQ(textsAt(ERROR), c.clientErrors);
        // ASSERT rather than EXPECT, because the next lines index the first request.
        ASSERT_EQ(controller().requests().size(), 1u);
        EXPECT_EQ(controller().requests()[0].field("gateway_name"), "spoke-1");
        EXPECT_FALSE(controller().requests()[0].hasField("mode"));  // single-IP SNAT
    }
}

TEST_F(AzureSwitchTrafficSnat, UnreachableControllerIsOneErrorLineAndNoDone) {
    using kelvo::arm::testing::kCid;
    for (bool enable : {true, false}) {
        SCOPED_TRACE(enable);
        startOver();
        own_->clear();
        controller().script(enable ? "enable_snat" : "disable_snat", {fakes::ControllerReply::dropped()});
        if (enable) {
            SwitchTraffic::enableSingleIPSnat(url(), kCid, "spoke-1");
        } else {
            SwitchTraffic::disableSnat(url(), kCid, "spoke-1");
        }
        const auto got = ownLines();
        // Two lines are the heading and the error. A dropped connection, unlike a refusal, ends
        // the step without Done.
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1].first, ERROR);
        // Compared by its start because the rest of the line is the text of the connection
        // failure, which this test leaves open.
        EXPECT_THAT(got[1].second, ::testing::StartsWith(enable ? "  **Error** Failed to enable Single IP SNAT on "
                                                                  "gateway spoke-1. "
                                                                : "  **Error** Failed to disable SNAT on gateway "
                                                                  "spoke-1. "));
    }
}

TEST_F(AzureSwitchTrafficSnat, DryRunLogsTheStepOnlyAndSendsNothing) {
    SwitchTraffic::setDryRun();
    // The empty gateway name shows that the name is not checked in a dry run: the heading simply
    // ends after "on ".
    SwitchTraffic::enableSingleIPSnat(url(), kelvo::arm::testing::kCid, "");
    SwitchTraffic::disableSnat(url(), kelvo::arm::testing::kCid, "spoke-1");
    EXPECT_EQ(ownLines(), (std::vector<Line>{{INFO, "- Enable Single IP SNAT on "}, {INFO, "- Disable gw spoke-1 SNAT"}}));
    EXPECT_THAT(controller().requests(), IsEmpty());
}

}  // namespace
