// The staging utilities on the fake Azure: the spoke subnet made on the one free prefix and
// removed only when empty, and the plan's route tables made, kept or deleted by who made them.
#include "kelvo/arm/lib/arm_utils.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit/kelvo/arm/switchkit_fixture.hpp"

namespace kelvo::arm {
namespace {

using base::Dict;
using Lines = std::vector<std::string>;

const char* const kWorld = R"(
tenants:
  contoso:
    apps:
      migrator: {subscriptions: [prod]}
subscriptions:
  prod:
    resourceGroups:
      rg-net:
        location: eastus
        routeTables:
          theirs: {}
          ours: {tags: {Norvalis-Created-Resource: Do-Not-Delete-Norvalis-Created-Resource}}
          busy: {tags: {Norvalis-Created-Resource: Do-Not-Delete-Norvalis-Created-Resource}}
        vnets:
          one-free:
            addressSpace: [10.1.0.0/16, 10.91.0.0/24]
            subnets: {web: {prefix: 10.1.1.0/24, routeTable: busy}}
          none-free:
            addressSpace: [10.2.0.0/16]
            subnets: {web: {prefix: 10.2.1.0/24}}
          two-free:
            addressSpace: [10.3.0.0/16, 10.93.0.0/24, 10.94.0.0/24]
            subnets: {web: {prefix: 10.3.1.0/24}}
          staged:
            addressSpace: [10.4.0.0/16, 10.95.0.0/24]
            subnets:
              web: {prefix: 10.4.1.0/24}
              norvalis-spoke-gw: {prefix: 10.95.0.0/24}
          in-use:
            addressSpace: [10.5.0.0/16, 10.96.0.0/24]
            subnets:
              norvalis-spoke-gw: {prefix: 10.96.0.0/24, nics: [gw-nic]}
)";

class ArmUtilsStageTest : public testing::SwitchKitWorldTest {
protected:
    // The base fixture is set up first, then the log capture, then the world. The request record
    // is cleared last, so that requests made before the call under test do not count in writes().
    void SetUp() override {
        SwitchKitWorldTest::SetUp();
        capture_ = std::make_unique<testsupport::LogCapture>("kelvo.arm.lib.arm_utils");
        seedWorld(kWorld);
        fake().clearRequests();
    }
    // Reads the app from world_ at each call, so the credential fits the world that was seeded
    // last, also after a test has called SetUp again.
    lib::Credential credential() const {
        const auto app = world_.app("migrator");
        return lib::get_ad_cs_credential(app.tenant, app.clientId, app.secret);
    }
    std::string subId() const { return world_.id("subscription", "prod"); }
    // Asks the fake through the client for the subnets as they are now. The names keep the order
    // of the listing, which is why the expected arrays put norvalis-spoke-gw before web.
    Dict subnetNames(const std::string& vnetName) const {
        Dict names = Dict::array();
        for (const auto& subnet : client().subnets().list("rg-net", vnetName)) names.push_back(*subnet.name());
        return names;
    }
    // Builds the resource ID from the ID of the group, so it also works for a table the seed does
    // not have, such as new-rt.
    std::string tablePath(const std::string& name) const {
        return world_.id("resourceGroup", "rg-net") + "/providers/Microsoft.Network/routeTables/" + name;
    }
    // The lookup throws for a path it cannot find, and any standard exception is read as an absent
    // table.
    bool hasTable(const std::string& name) const {
        try {
            fake().world().get(tablePath(name));
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }
};

TEST_F(ArmUtilsStageTest, TheSpokeSubnetGoesOnTheOnePrefixWithoutSubnetsAndComesOffOnlyWhenEmpty) {
    struct Case {
        const char* vnet;
        bool create;
        Lines lines;
        Dict subnetsAfter;
    };
    // The error lines list the free prefixes in brackets: empty for none-free, both for two-free.
    // An existing subnet is kept without a write, and one with a network interface in it is not
    // deleted.
    for (const Case& c : std::vector<Case>{
             {"one-free", true, {"- Create subnet norvalis-spoke-gw 10.91.0.0/24 in one-free"}, {"norvalis-spoke-gw", "web"}},
             {"none-free",
              true,
              {"  **Error** none-free has 0 address prefixes without a subnet (), needs one for norvalis-spoke-gw: add it "
               "with kelvo.arm.mgmt_vnet_cidr"},
              {"web"}},
             {"two-free",
              true,
              {"  **Error** two-free has 2 address prefixes without a subnet (10.93.0.0/24, 10.94.0.0/24), needs one for "
               "norvalis-spoke-gw: add it with kelvo.arm.mgmt_vnet_cidr"},
              {"web"}},
             {"staged", true, {"  subnet norvalis-spoke-gw already in staged -- kept"}, {"norvalis-spoke-gw", "web"}},
             {"staged", false, {"- Delete subnet norvalis-spoke-gw of staged"}, {"web"}},
             {"in-use",
              false,
              {"  **Error** subnet norvalis-spoke-gw of in-use still holds an IP configuration -- kept"},
              {"norvalis-spoke-gw"}},
             {"one-free", false, {"  no subnet norvalis-spoke-gw in one-free -- nothing to delete"}, {"web"}},
         }) {
        SCOPED_TRACE(std::string(c.vnet) + (c.create ? " create" : " delete"));
        // Seeds the world again for each row. The last row needs this: it expects one-free to have
        // no spoke subnet, although the first row has just created one there.
        SetUp();
        // Read after SetUp, so the record describes the newly seeded network and not the one a
        // former row changed.
        const auto vnetRecord = vnet(c.vnet);
        if (c.create) {
            lib::create_spoke_subnet(subId(), credential(), vnetRecord);
        } else {
            lib::delete_spoke_subnet(subId(), credential(), vnetRecord);
        }
        EXPECT_EQ(messages(), c.lines);
        EXPECT_EQ(subnetNames(c.vnet), c.subnetsAfter);
        // The expected number of writes follows from the first log line: a line that starts with
        // "- " announces a change and stands for one write, while a line that starts with two
        // spaces reports a refusal or nothing to do and stands for none. With position 0, rfind
        // looks at the start of the line only.
        EXPECT_EQ(writes().size(), c.lines.front().rfind("- ", 0) == 0 ? 1u : 0u) << ::testing::PrintToString(writes());
    }
}

TEST_F(ArmUtilsStageTest, PlannedRouteTablesAreMadeWithTheTagAndOnlyTaggedUnusedOnesAreDeleted) {
    // Each entry leads to its own outcome: new-rt does not exist yet, theirs exists without the
    // tag, ours exists with it, typo has an unknown field, no-hop has a route without
    // next_hop_type, and busy is tagged but in use. The key locaton must stay misspelled, since
    // the expected error line names it.
    const Dict plan = Dict::array(
        {{{"name", "new-rt"},
          {"resource_group", "rg-net"},
          {"location", "eastus"},
          {"disable_bgp_route_propagation", true},
          {"routes", Dict::array({{{"name", "fw"},
                                   {"address_prefix", "0.0.0.0/0"},
                                   {"next_hop_type", "VirtualAppliance"},
                                   {"next_hop_ip_address", "10.1.1.4"}}})},
          {"tags", {{"env", "prod"}}}},
         {{"name", "theirs"}, {"resource_group", "rg-net"}, {"location", "eastus"}},
         {{"name", "ours"}, {"resource_group", "rg-net"}, {"location", "eastus"}},
         {{"name", "typo"}, {"resource_group", "rg-net"}, {"locaton", "eastus"}},
         {{"name", "no-hop"},
          {"resource_group", "rg-net"},
          {"location", "eastus"},
          {"routes", Dict::array({{{"name", "r"}, {"address_prefix", "0.0.0.0/0"}}})}},
         {{"name", "busy"}, {"resource_group", "rg-net"}, {"location", "eastus"}}});

    lib::create_route_tables(subId(), credential(), plan);
    // The lines follow the order of the plan. A rejected entry is skipped without ending the run,
    // which is why busy is still updated after typo and no-hop.
    EXPECT_EQ(messages(),
              (Lines{"- Create route table new-rt in rg-net",
                     "  **Error** route table theirs in rg-net exists and was not made by the migration -- left as it is",
                     "- Update route table ours in rg-net",
                     "  **Error** rt.json route table typo: a route table has no field locaton -- skipped",
                     "  **Error** rt.json route table no-hop: next_hop_type must be a non-empty text -- skipped",
                     "- Update route table busy in rg-net"}));
    const Dict made = fake().world().get(tablePath("new-rt"));
    // Compared as text, so the order counts too: the tag from the plan comes first and the marker
    // is added after it.
    EXPECT_EQ(made["tags"].dump(), R"({"env":"prod","Norvalis-Created-Resource":"Do-Not-Delete-Norvalis-Created-Resource"})");
    EXPECT_EQ(made["properties"]["disableBgpRoutePropagation"], true);
    // An assertion that ends the test, because the next line reads the first element.
    ASSERT_EQ(made["properties"]["routes"].size(), 1u);
    EXPECT_EQ(made["properties"]["routes"][0]["properties"]["nextHopIpAddress"], "10.1.1.4");
    // The refused table must not have gained the marker tag, or the delete below would take it for
    // one of the migration's own.
    EXPECT_FALSE(base::has(fake().world().get(tablePath("theirs")), "tags"));

    // Drops the lines of the create run, so that the next comparison sees the delete run alone.
    clearLines();
    // Runs on the state the create run left behind: new-rt can be deleted because it was tagged
    // when it was made.
    lib::delete_route_tables(subId(), credential(), plan);
    // For busy the delete is announced first and the reason for keeping it follows, so this one
    // table gives two lines.
    EXPECT_EQ(messages(),
              (Lines{"- Delete new-rt",
                     "  **Alert** theirs carries no Norvalis-Created-Resource tag: not made by the migration -- kept",
                     "- Delete ours",
                     "  **Error** rt.json route table typo: a route table has no field locaton -- skipped",
                     "  **Error** rt.json route table no-hop: next_hop_type must be a non-empty text -- skipped",
                     "- Delete busy", "  **Error** busy still serves subnet web -- kept"}));
    EXPECT_FALSE(hasTable("new-rt"));
    EXPECT_FALSE(hasTable("ours"));
    EXPECT_TRUE(hasTable("theirs"));
    EXPECT_TRUE(hasTable("busy"));
}

TEST_F(ArmUtilsStageTest, TheCredentialCheckListsTheSubscriptionOnce) {
    // A working credential must leave no line, since the count below allows for the two refusals
    // alone.
    EXPECT_TRUE(lib::_check_cred_id(subId(), credential()));
    const auto app = world_.app("migrator");
    EXPECT_FALSE(lib::_check_cred_id(subId(), lib::get_ad_cs_credential(app.tenant, app.clientId, "wrong")));
    // A null credential, which the factory returns when it cannot make one, is answered with false
    // and does not crash the check.
    EXPECT_FALSE(lib::_check_cred_id(subId(), nullptr));
    ASSERT_EQ(messages().size(), 2u);
    // Compares the start of the line up to the colon; the reason after it differs between a wrong
    // secret and a null credential and is left open.
    for (const auto& line : messages())
        EXPECT_EQ(line.rfind("**Error** the Azure credential cannot be used for subscription " + subId() + ": ", 0), 0u)
            << line;
}

}  // namespace
}  // namespace kelvo::arm
