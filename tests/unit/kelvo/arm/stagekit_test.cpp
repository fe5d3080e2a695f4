// StageKit on the fake Azure and the fake controller: the VNet table as golden lines, one
// gateway request per VNet with its name and size, and the settings refused up front.
#include "kelvo/arm/stagekit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/controller/fake_controller.hpp"
#include "kelvo/arm/norvalis.hpp"
#include "unit/kelvo/arm/switchkit_fixture.hpp"

namespace kelvo::arm {
namespace {

using base::Dict;
using fakes::ControllerReply;
using Lines = std::vector<std::string>;

// A 30-character VNet name with two prefixes; a VNet without its spoke subnet; one in a
// region without a code.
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
        vnets:
          vnet-with-a-thirty-char-name-x:
            addressSpace: [10.1.0.0/16, 10.91.0.0/24]
            subnets: {norvalis-spoke-gw: {prefix: 10.91.0.0/24}}
          bare:
            addressSpace: [10.2.0.0/16]
      rg-far:
        location: antarctica
        vnets:
          far:
            addressSpace: [10.3.0.0/16, 10.93.0.0/24]
            subnets: {norvalis-spoke-gw: {prefix: 10.93.0.0/24}}
)";

// One fake serves every test, created on first use and alive until the program ends. Its requests
// and scripts would carry over between tests, so SetUp resets it.
fakes::FakeController& controller() {
    static fakes::FakeController fake;
    return fake;
}

Dict settings() {
    return {{"acc_name", "azure-prod"},
            {"aws_region", "eastus"},
            {"transit_gw", "azu-use-transit-gw"},
            {"frenzo_az1", {"10.91.0.0/26", "a"}},
            {"frenzo_az2", {"10.91.0.64/26", "b"}},
            {"spoke_routes", Dict::array()},
            {"frenzo_mode", true},
            {"gw_size", "Standard_B2ms"}};
}

class StageKitTest : public testing::SwitchKitWorldTest {
protected:
    // The order matters: the base fixture comes first, as the world is seeded on it, and the
    // replies are scripted after the controller is reset. The CA bundle is set after the Norvalis
    // reset so that the client starts from this controller's certificate.
    void SetUp() override {
        SwitchKitWorldTest::SetUp();
        capture_ = std::make_unique<testsupport::LogCapture>("kelvo");
        seedWorld(kWorld);
        controller().reset();
        Norvalis::resetForTest();
        Norvalis::setCaBundle(controller().caBundle());
        for (const char* action : {"create_spoke_gw", "enable_spoke_ha"})
            controller().script(action, {ControllerReply::json({{"return", true}})});
    }
    // Norvalis holds static state, which is cleared here so that it doesn't reach tests of other
    // suites in the same process.
    void TearDown() override {
        Norvalis::resetForTest();
        SwitchKitWorldTest::TearDown();
    }
    // An empty secret means the one the world holds for the app. Any other text gives a credential
    // the fake Azure is expected to refuse.
    lib::Credential credential(const std::string& secret = "") const {
        const auto app = world_.app("migrator");
        return lib::get_ad_cs_credential(app.tenant, app.clientId, secret.empty() ? app.secret : secret);
    }
    void deploy(const lib::Credential& cred) {
        ::testing::internal::CaptureStdout();  // the client prints each payload
        // The output capture around this call has to be ended each time, since googletest allows
        // only one stdout capture at once.
        StageKit::deploy_spoke_gw_in_vnet(world_.id("subscription", "prod"), cred, settings(),
                                          "https://" + controller().address() + "/v1/", "cid-1");
        (void)::testing::internal::GetCapturedStdout();
    }
    // Keeps only the create requests, so enable_spoke_ha calls don't count, and reduces each to
    // the three fields the tests compare.
    static std::vector<Dict> gatewayRequests() {
        std::vector<Dict> out;
        for (const auto& r : controller().requests())
            if (r.field("action") == "create_spoke_gw")
                out.push_back({{"gw_name", r.field("gw_name")}, {"gw_size", r.field("gw_size")}, {"vpc_id", r.field("vpc_id")}});
        return out;
    }
};

TEST_F(StageKitTest, TheVnetTableHasTwentyFiveCharacterColumnsThatALongerNamePushesRight) {
    deploy(credential());
    const Lines all = messages();
    // An assert, not an expect, because the comparison below takes begin() + 7 and would run past
    // a shorter list.
    ASSERT_GE(all.size(), 7u);
    const std::string ruler = "  ...............................................................";
    // "far" is padded to 25 characters, but the 30-character name gets no padding and its CIDR
    // follows directly. Only the first prefix of a VNet is shown, and the bare VNet is listed
    // although it can have no gateway. Rows are not in the order of the YAML, which has rg-net
    // first.
    EXPECT_EQ(Lines(all.begin(), all.begin() + 7),
              (Lines{"- Detected 3 vnets", ruler, "  Vnet name                Vnet cidr                rg", ruler,
                     "  far                      10.3.0.0/16              rg-far",
                     "  bare                     10.2.0.0/16              rg-net",
                     "  vnet-with-a-thirty-char-name-x10.1.0.0/16              rg-net"}));
    // Two spaces of indent and 63 dots.
    EXPECT_EQ(ruler.size(), 65u);
}

TEST_F(StageKitTest, EachVnetWithASpokeSubnetGetsOneNamedAndSizedGatewayRequest) {
    deploy(credential());
    EXPECT_EQ(gatewayRequests(), (std::vector<Dict>{{{"gw_name", "azu-use-0a5b0000-gw"},
                                                    {"gw_size", "Standard_B2ms"},
                                                    {"vpc_id", world_.id("vnet", "vnet-with-a-thirty-char-name-x")}}}));
    Lines errors;
    for (const auto& [level, text] : lines())
        if (level >= base::log::ERROR) errors.push_back(text);
    // Both failures are logged and passed over, and the third VNet still gets its request. The far
    // VNet does have the spoke subnet, so only its region stops it.
    EXPECT_EQ(errors, (Lines{"  **Error** no gateway name for far: region antarctica has no code -- no gateway requested",
                             "  **Error** bare has no subnet norvalis-spoke-gw -- no gateway requested"}));
}

TEST_F(StageKitTest, ACredentialThatCannotListTheSubscriptionStopsBeforeTheTable) {
    // Only the secret is wrong, so the stop comes from the refused sign-in and not from the
    // settings or the world.
    deploy(credential("wrong"));
    EXPECT_TRUE(controller().requests().empty());
    for (const auto& line : messages()) EXPECT_EQ(line.find("Detected"), std::string::npos) << line;
}

TEST_F(StageKitTest, GatewaySettingsThatCannotMakeARequestAreRefusedUpFront) {
    struct Case {
        const char* key;
        Dict value;  // null: the key left out
        const char* problem;
    };
    // Each case changes one key of a valid set. The frenzo_mode cases show two separate rules: a
    // real false has the right type but is off, while "false" and 1 are refused for their type.
    for (const Case& c : std::vector<Case>{
             {"gw_size", nullptr, "gw_size must be a non-empty text"},
             {"acc_name", "", "acc_name must be a non-empty text"},
             {"frenzo_az1", {"10.91.0.0/26"}, "frenzo_az1 must be a list of two texts: the subnet CIDR and the zone"},
             {"spoke_routes", "10.0.0.0/8", "spoke_routes must be a list of CIDRs (an empty list for none)"},
             {"frenzo_mode", false, "frenzo_mode must be on: the gateway subnets come from frenzo_az1 and frenzo_az2"},
             // A text reads as true to a truth test, whatever it says.
             {"frenzo_mode", "false", "frenzo_mode must be true or false (a YAML boolean), not \"false\""},
             {"frenzo_mode", 1, "frenzo_mode must be true or false (a YAML boolean), not 1"},
         }) {
        SCOPED_TRACE(c.key);
        // Drops what earlier cases logged, since the comparison below expects exactly one message.
        clearLines();
        Dict yaml = settings();
        if (c.value.is_null()) {
            yaml.erase(c.key);
        } else {
            yaml[c.key] = c.value;
        }
        EXPECT_FALSE(StageKit::checkGatewaySettings(yaml));
        EXPECT_EQ(messages(), Lines{std::string("**Error** stage YAML: ") + c.problem});
    }
    clearLines();
    // The unchanged settings pass without a message, which shows that each refusal above came from
    // its one changed key.
    EXPECT_TRUE(StageKit::checkGatewaySettings(settings()));
    EXPECT_EQ(messages(), Lines{});
}

}  // namespace
}  // namespace kelvo::arm
