// Gateway names, gateway detection through Resource Graph, the transit gateway's VNet through
// the controller, and the spoke attachment's security domain.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "fakes/controller/fake_controller.hpp"
#include "kelvo/arm/norvalis.hpp"
#include "kelvo/arm/switchkit.hpp"
#include "support/azure_transport.hpp"
#include "switchkit_fixture.hpp"

namespace {

using base::Dict;
using fakes::ControllerReply;
using kelvo::arm::SwitchTraffic;
using kelvo::arm::res::AzureCredential;
using kelvo::arm::res::Globals;
using Line = std::pair<int, std::string>;

constexpr int INFO = base::log::INFO;
constexpr int ERROR = base::log::ERROR;
constexpr int WARNING = base::log::WARNING;

TEST(AzureGatewayNames, SpokeNameFromRegionAndRange) {
    struct Case {
        const char* region;
        const char* cidr;
        const char* name;
    };
    for (const Case& c : std::vector<Case>{
             {"eastus", "10.20.0.0/24", "azu-use-0a140000-gw"},
             {"westus2", "172.16.5.128/25", "azu-usw2-ac100580-gw"},
             {"southeastasia", "192.168.1.0/26", "azu-asse-c0a80100-gw"},
             {"eastus", "10.20.0.0/16", "azu-use-0a140000-gw"},      // the prefix length is not read
             {"eastus", "10.20.0.0", "azu-use-0a140000-gw"},         // nor needed
             {"eastus", "10.20.0.5/24", "azu-use-0a140005-gw"},      // host bits stay
             {"eastus", "0.0.0.0/0", "azu-use-00000000-gw"},
             {"eastus", "255.255.255.255/32", "azu-use-ffffffff-gw"},  // lower case
             {"eastus", "010.001.000.000/24", "azu-use-0a010000-gw"},  // leading zeros are decimal
             {"eastus", "10.20.0.0.7/24", "azu-use-0a140000-gw"},      // a fifth field is not read
             {"eastus", "300.1.2.3/24", "azu-use-12c010203-gw"},       // nor is any field cut
             {"chinanorth2", "10.0.0.0/24", "azu-chn2-0a000000-gw"},
         }) {
        SCOPED_TRACE(c.cidr);
        EXPECT_EQ(SwitchTraffic::deduceGwNameWithSubnetCidr(c.region, c.cidr), c.name);
    }
}

// Two kinds of refusal are told apart. A region with no short form raises KeyError, and an address
// without four numeric fields raises ValueError: 10.20/16 has two fields, 10.20..0 has an empty
// third one, and fd00::/64 has no dots to split at.
TEST(AzureGatewayNames, RefusedRegionsAndRanges) {
    struct Case {
        const char* region;
        const char* cidr;
        bool regionFault;  // else a field fault
    };
    for (const Case& c : std::vector<Case>{
             {"eastus", "10.20/16", false},
             {"eastus", "fd00::/64", false},
             {"eastus", "", false},
             {"eastus", "10.20..0/24", false},
             {"eastus", "10.20.0.x/24", false},
             {"uksouth", "10.20.0.0/24", true},
             {"East US", "10.20.0.0/24", true},
             {"EastUS", "10.20.0.0/24", true},  // letter case counts
             {"uksouth", "fd00::/64", true},  // the region is checked before any field
         }) {
        // Several cases share one range and differ by region, so the trace names both.
        SCOPED_TRACE(std::string(c.region) + " " + c.cidr);
        if (c.regionFault) {
            // The pair uksouth with fd00::/64 is wrong on both counts and still has to give
            // KeyError. Checking the address first would turn it into ValueError.
            EXPECT_THROW(SwitchTraffic::deduceGwNameWithSubnetCidr(c.region, c.cidr), base::KeyError);
        } else {
            EXPECT_THROW(SwitchTraffic::deduceGwNameWithSubnetCidr(c.region, c.cidr), base::ValueError);
        }
    }
}

TEST(AzureGatewayNames, TransitNameAndMappedNames) {
    EXPECT_EQ(SwitchTraffic::deduceTransitNameWithRegion("japaneast"), "azu-jae-transit-gw");
    EXPECT_EQ(SwitchTraffic::deduceTransitNameWithRegion("chinanorth2"), "azu-chn2-transit-gw");
    EXPECT_THROW(SwitchTraffic::deduceTransitNameWithRegion("uksouth"), base::KeyError);

    // Keys join the VNet name and the last argument with a hyphen, so vnet-1 and 123 look up
    // vnet-1-123. Passing 123 as text or as a number gives the same key.
    const Dict map = {{"vnet-1-123", "spoke-a"}, {"vnet-2-123", ""}};
    EXPECT_EQ(SwitchTraffic::deduceGwName(map, "vnet-1", "app", "123"), "spoke-a");
    EXPECT_EQ(SwitchTraffic::deduceGwName(map, "vnet-1", "app", 123), "spoke-a");
    // With no entry for vnet-1-456, the name is built from the other arguments instead: app, 456
    // and -gw.
    EXPECT_EQ(SwitchTraffic::deduceGwName(map, "vnet-1", "app", "456"), "app-456-gw");
    // The presence of the key decides, not its value: an empty mapped name is returned as it is,
    // and app-123-gw is not built in its place.
    EXPECT_EQ(SwitchTraffic::deduceGwName(map, "vnet-2", "app", 123), "");
    EXPECT_EQ(SwitchTraffic::deduceGwName(Dict::object(), "vnet-1", "app", 7), "app-7-gw");
}

// Resource Graph answers scripted below the client: each gives one line and the result.
class AzureGatewayDetection : public ::testing::Test {
protected:
    // Unlike the world fixture, this one needs no fake server or seeded world. Answers come from
    // transport_, and the log is captured to check the line each call writes.
    void SetUp() override { capture_ = std::make_unique<testsupport::LogCapture>("kelvo.arm.switchkit"); }

    // Both credential slots get the same object, built on transport_, so an answer scripted there
    // is what the code under test receives.
    AzureCredential cred() const {
        auto csc = std::make_shared<const cloud::azure::ClientSecretCredential>(testsupport::scriptedCredential(transport_));
        return AzureCredential("sub-1", csc, csc);
    }
    // The id and the name are enough: the id goes into the query and the name into the log line.
    static cloud::azure::VirtualNetwork vnet(const std::string& id) {
        return cloud::azure::VirtualNetwork(Dict{{"id", id}, {"name", "vnet-a"}});
    }

    std::shared_ptr<testsupport::ScriptedTransport> transport_ = std::make_shared<testsupport::ScriptedTransport>();
    std::unique_ptr<testsupport::LogCapture> capture_;
};

// Two things in the answer decide the outcome. A totalRecords of 0 means no gateway at all.
// Otherwise some row must hold exactly the wanted type, and a count above 0 without such a row
// gives false with a line saying that a gateway of another type exists.
TEST_F(AzureGatewayDetection, AnswersGiveOneLineAndTheResult) {
    struct Case {
        const char* name;
        Dict answer;
        std::string type;
        bool found;
        std::string line;
    };
    // The query projects properties.gatewayType, and the answer carries that column with an
    // underscore in place of the dot.
    const Dict vpn = {{"properties_gatewayType", "Vpn"}};
    const Dict er = {{"properties_gatewayType", "ExpressRoute"}};
    // The first and last cases set the count against the rows. Zero records with a Vpn row still
    // means no gateway, while two records with no rows means a gateway of the wrong type. The case
    // with three rows shows that a missing column is passed over and that vpn does not match Vpn.
    for (const Case& c : std::vector<Case>{
             {"no rows", {{"totalRecords", 0}, {"data", Dict::array({vpn})}}, "Vpn", false, "- vnet vnet-a has no VNG"},
             {"a VPN gateway", {{"totalRecords", 1}, {"data", {vpn}}}, "Vpn", true, "- vnet vnet-a has VNG - Vpn"},
             {"a VPN gateway asked for ER", {{"totalRecords", 1}, {"data", {vpn}}}, "ExpressRoute", false,
              "- vnet vnet-a has VNG but NOT type ExpressRoute"},
             {"both kinds", {{"totalRecords", 2}, {"data", {er, vpn}}}, "Vpn", true, "- vnet vnet-a has VNG - Vpn"},
             {"rows without the column or in other case",
              {{"totalRecords", 3}, {"data", {Dict::object(), {{"properties_gatewayType", "vpn"}}, {{"other", "Vpn"}}}}},
              "Vpn", false, "- vnet vnet-a has VNG but NOT type Vpn"},
             {"a count without rows", {{"totalRecords", 2}, {"data", Dict::array()}}, "Vpn", false,
              "- vnet vnet-a has VNG but NOT type Vpn"},
         }) {
        SCOPED_TRACE(c.name);
        capture_->clear();
        // Scripted before the call, one answer for each case, since the call sends its query at
        // once.
        transport_->answer(200, c.answer.dump());
        EXPECT_EQ(SwitchTraffic::isVnetWithVng(cred(), vnet("/subscriptions/sub-1/resourceGroups/rg/providers/"
                                                            "Microsoft.Network/virtualNetworks/vnet-a"),
                                               c.type),
                  c.found);
        EXPECT_EQ(capture_->lines(), (std::vector<Line>{{INFO, c.line}}));
    }
}

// The VNet id is placed inside a single-quoted query literal, so a quote or backslash in it has to
// be escaped or it would end or alter the literal. The id /x/it's\here has to arrive as
// /x/it\'s\\here; the C++ strings below double each backslash once more.
TEST_F(AzureGatewayDetection, QueryAsSentWithTheIdEscaped) {
    struct Case {
        std::string id;
        std::string literal;
    };
    for (const Case& c : std::vector<Case>{
             {"/subscriptions/sub-1/resourceGroups/RG/providers/Microsoft.Network/virtualNetworks/vnet-a",
              "/subscriptions/sub-1/resourceGroups/RG/providers/Microsoft.Network/virtualNetworks/vnet-a"},
             {"/x/it's\\here", "/x/it\\'s\\\\here"},
         }) {
        SCOPED_TRACE(c.id);
        // The transport lives through the whole loop and its requests add up, so each case checks
        // that exactly one was added and then reads the last.
        const std::size_t before = transport_->armRequests().size();
        transport_->answer(200, R"({"totalRecords": 0, "data": []})");
        (void)SwitchTraffic::isVnetWithVng(cred(), vnet(c.id), SwitchTraffic::VPN);
        const auto requests = transport_->armRequests();
        ASSERT_EQ(requests.size(), before + 1);
        const Dict body = Dict::parse(requests.back().body);
        // The query is limited to the credential's own subscription, which cred() sets to sub-1.
        EXPECT_EQ(body["subscriptions"], Dict::array({"sub-1"}));
        // The answers scripted in this file hold rows as objects with named columns, which is the
        // shape this option asks for.
        EXPECT_EQ(body["options"]["resultFormat"], "objectArray");
        // The operator =~ ignores letter case, so the id can be sent as it came, with RG in
        // capitals. A gateway is tied to its VNet through the subnet named GatewaySubnet, which is
        // why the id is extended by that path before the comparison.
        EXPECT_EQ(body["query"],
                  "Resources | where type =~ 'Microsoft.Network/virtualNetworkGateways' | mvexpand "
                  "nics=properties.networkProfile | mvexpand ipconfig=properties.ipConfigurations | where "
                  "ipconfig.properties.subnet.id =~ '" +
                      c.literal + "/subnets/GatewaySubnet' | project properties.gatewayType");
    }
}

// A refused query must not look like a VNet without a gateway. The failure is thrown instead of
// returned as false, and since the line is written after the answer is in, none appears.
TEST_F(AzureGatewayDetection, AFailedQueryReachesTheCallerBeforeAnyLine) {
    transport_->answer(400, R"({"error": {"code": "BadRequest", "message": "no"}})");
    EXPECT_THROW(SwitchTraffic::isVnetWithVng(cred(), vnet("/subscriptions/sub-1/x"), SwitchTraffic::VPN),
                 std::exception);
    EXPECT_TRUE(capture_->lines().empty());
}

// Transit lookups and domain associations through the fake controller, on a fake Azure world.
const char* const kTransitWorld = R"(
tenants:
  contoso:
    apps:
      migrator: {subscriptions: [prod]}
subscriptions:
  prod:
    resourceGroups:
      rg-transit:
        vnets:
          vnet-transit: {addressSpace: [10.9.0.0/16]}
)";

// Adds a fake controller to the fake Azure world, for steps that need both. SetUp() seeds no
// world, so a test that looks up Azure resources calls seedWorld() itself. Two captures run side
// by side: the inherited one sees the library's own lines, and all_ also sees the warnings of the
// controller client.
class AzureControllerSteps : public kelvo::arm::testing::SwitchKitWorldTest {
protected:
    static fakes::FakeController& controller() {
        // One controller serves the whole executable, so its scripted replies and recorded
        // requests have to be reset between tests and between cases.
        static fakes::FakeController fake;
        return fake;
    }
    void SetUp() override {
        SwitchKitWorldTest::SetUp();
        controller().reset();
        kelvo::arm::Norvalis::resetForTest();
        // Set after resetForTest(), so that the reset cannot undo it. The controller's address
        // comes from the fake as well, and its certificate is checked against this bundle.
        kelvo::arm::Norvalis::setCaBundle(controller().caBundle());
        clock_ = std::make_unique<base::clock::FakeClock>();
        all_ = std::make_unique<testsupport::LogCapture>("kelvo.arm");
    }
    // Undoes SetUp() in reverse: what was added here goes first, and the inherited part, with its
    // own resets, goes last.
    void TearDown() override {
        all_.reset();
        clock_.reset();
        kelvo::arm::Norvalis::resetForTest();
        SwitchKitWorldTest::TearDown();
    }
    std::string url() const { return controller().url("v1"); }
    void startOver() {
        controller().reset();
        seedWorld(kTransitWorld);
        all_->clear();
    }
    // Reads all_ and not the inherited capture, since the client's warnings do not appear in
    // lines().
    std::vector<std::string> atLevel(int wanted) const {
        std::vector<std::string> out;
        for (const auto& [level, text] : all_->lines())
            if (level == wanted) out.push_back(text);
        return out;
    }
    // The library's own error lines.
    std::vector<std::string> errors() const {
        std::vector<std::string> out;
        for (const auto& [level, text] : lines())
            if (level == ERROR) out.push_back(text);
        return out;
    }

    std::unique_ptr<base::clock::FakeClock> clock_;
    std::unique_ptr<testsupport::LogCapture> all_;
};

// The three fields the transit lookup needs: gw_name is matched, account_name leads to the second
// list, and vpc_id holds the VNet and its resource group separated by a colon. Taking vpc_id as a
// Dict lets a caller pass any JSON value.
Dict gateway(const std::string& name, const std::string& account, const Dict& vpcId) {
    return {{"gw_name", name}, {"account_name", account}, {"vpc_id", vpcId}};
}

// Here the records sit one level deeper than in the gateway answer: results is an object with an
// account_list, while for gateways results is the list itself.
ControllerReply accountsAnswer(const std::string& account, const std::string& subscription) {
    const Dict record = {{"account_name", account},
                         {"arm_subscription_id", subscription},
                         {"arm_ad_client_id", "c"},
                         {"arm_ad_tenant_id", "t"}};
    return ControllerReply::json({{"return", true}, {"results", {{"account_list", Dict::array({record})}}}});
}

// The lookup runs in steps, each of which can end it: fetch the gateway list, find the record by
// exact name, split its vpc_id, fetch the account list, find the account, then read the VNet from
// Azure. A fault in the controller's data gives one error line and an empty result, with nothing
// thrown.
TEST_F(AzureControllerSteps, TransitVnetFromTheControllersListsOrOneErrorLine) {
    struct Case {
        const char* name;
        std::vector<ControllerReply> gateways;
        std::vector<ControllerReply> accounts;
        std::string error;  // empty: found
        // The account list is needed only once a matching gateway with an Azure-style vpc_id is
        // known, so the earlier failures must end without asking for it.
        bool accountsAsked;
    };
    // Looks up the subscription id when called, not when defined. It is therefore fine to define
    // it ahead of seedWorld(), but the case table that calls it has to come after.
    const auto accounts = [&](const std::string& account) {
        return accountsAnswer(account, world_.id("subscription", "prod"));
    };
    const auto gateways = [](const Dict& list) { return ControllerReply::json({{"return", true}, {"results", list}}); };
    seedWorld(kTransitWorld);
    // In the first case two records are named transit-1 and the earlier one wins; its vpc_id gives
    // vnet-transit and rg-transit, and the third part is dropped. Only an explicit refusal is
    // reported as a failed gateway query. An unreadable answer or a dropped connection ends like a
    // list without the gateway, with the line about missing account info.
    for (const Case& c : std::vector<Case>{
             {"found, extra vpc_id parts ignored",
              {gateways({gateway("other", "x", "a:b"), gateway("transit-1", "acct", "vnet-transit:rg-transit:more"),
                         gateway("transit-1", "acct2", "nope:nope")})},
              {accounts("acct")}, "", true},
             {"names differ in letter case", {gateways(Dict::array({gateway("Transit-1", "acct", "vnet-transit:rg-transit")}))},
              {accounts("acct")}, "  **Error** No account info for transit gateway transit-1 found in controller", false},
             {"gateway list refused", {ControllerReply::json({{"return", false}, {"reason", "no"}})}, {accounts("acct")},
              "  **Error** Failed to get gateway info from controller", false},
             {"gateway list not JSON", {ControllerReply::text("<html>")}, {accounts("acct")},
              "  **Error** No account info for transit gateway transit-1 found in controller", false},
             {"controller unreachable", {ControllerReply::dropped()}, {accounts("acct")},
              "  **Error** No account info for transit gateway transit-1 found in controller", false},
             {"matching record without vpc_id", {gateways(Dict::array({{{"gw_name", "transit-1"}, {"account_name", "acct"}}}))},
              {accounts("acct")}, "  **Error** No account info for transit gateway transit-1 found in controller", false},
             {"vpc_id without a colon", {gateways(Dict::array({gateway("transit-1", "acct", "vpc-0abc")}))}, {accounts("acct")},
              "  **Error** Transit gateway transit-1 is not in an Azure VNet (vpc_id vpc-0abc)", false},
             {"account missing", {gateways(Dict::array({gateway("transit-1", "acct", "vnet-transit:rg-transit")}))},
              {accounts("someone-else")}, "  **Error** Failed to identify Azure account info for acct", true},
             {"account list refused", {gateways(Dict::array({gateway("transit-1", "acct", "vnet-transit:rg-transit")}))},
              {ControllerReply::json({{"return", false}})}, "  **Error** Failed to get account info from controller",
              true},
         }) {
        SCOPED_TRACE(c.name);
        // The check on list_accounts further down scans all recorded requests, so those of the
        // previous case must be gone.
        controller().reset();
        all_->clear();
        clearLines();
        controller().script("list_vpcs_summary", c.gateways);
        controller().script("list_accounts", c.accounts);
        const auto found = SwitchTraffic::getTransitVnet(url(), "cid-1", "transit-1");
        // Credential and VNet come together or not at all: a caller never gets one without the
        // other.
        EXPECT_EQ(found.cred.has_value(), c.error.empty());
        EXPECT_EQ(found.vnet.has_value(), c.error.empty());
        if (c.error.empty()) {
            // The ids come from the seeded world, which shows that the controller's short names
            // were resolved to the real Azure resource.
            EXPECT_EQ(found.vnet->id(), world_.id("vnet", "vnet-transit"));
            EXPECT_EQ(found.cred->getSubId(), world_.id("subscription", "prod"));
            EXPECT_THAT(messages(), ::testing::ElementsAre("- Lookup transit gw account and vnet info",
                                                           "  transit-1 in vnet vnet-transit resource group rg-transit"));
            EXPECT_THAT(errors(), ::testing::IsEmpty());
        } else {
            EXPECT_THAT(errors(), ::testing::ElementsAre(c.error));
        }
        bool asked = false;
        for (const auto& r : controller().requests()) asked = asked || r.field("action") == "list_accounts";
        EXPECT_EQ(asked, c.accountsAsked);
    }
}

// The controller's data is complete here, but the VNet it names does not exist in the seeded
// resource group. Such a failure comes from Azure and is thrown to the caller, unlike the
// controller faults above, which end in an error line.
TEST_F(AzureControllerSteps, TransitVnetMissingInAzureReachesTheCaller) {
    seedWorld(kTransitWorld);
    controller().script("list_vpcs_summary",
                        {ControllerReply::json({{"return", true}, {"results", Dict::array({gateway("t", "acct", "gone:rg-transit")})}})});
    controller().script("list_accounts", {accountsAnswer("acct", world_.id("subscription", "prod"))});
    EXPECT_THROW(SwitchTraffic::getTransitVnet(url(), "cid-1", "t"), std::exception);
}

// The flag picks the action, true to associate and false to disassociate. A refusal hands its
// reason back in both directions, but only a refused association also writes an error line.
TEST_F(AzureControllerSteps, SecurityDomainAssociationAndRemoval) {
    struct Case {
        const char* name;
        Dict yaml;
        bool attach;
        bool dryRun;
        ControllerReply reply;
        std::vector<Line> lines;  // the library's own
        std::vector<std::string> errors;
        std::vector<std::string> warnings;  // the client's
        bool sent;
        bool done = false;  // a refusal that counts as accepted: no reason handed back
    };
    const Dict withDomain = {{"configure_gw_name", true}, {"domain", "prod-dom"}, {"spoke_gw_name", "spoke-1"}};
    // Each variant starts as a copy of the full settings and changes a single key, so a different
    // outcome can be traced to that key.
    Dict noDomain = withDomain;
    // A null domain ends the call before any line or request. The empty string set further down
    // does not: it is still logged and sent.
    noDomain["domain"] = nullptr;
    Dict notConfigured = withDomain;
    notConfigured["configure_gw_name"] = false;
    Dict emptyDomain = withDomain;
    emptyDomain["domain"] = "";
    const auto ok = ControllerReply::json({{"return", true}});
    const auto no = ControllerReply::json({{"return", false}, {"reason", "domain busy"}});
    // A refusal because the spoke is already in the domain means the wanted state is reached. The
    // client still warns, but the library writes no error line and returns no reason.
    const auto member = ControllerReply::json({{"return", false}, {"reason", "spoke-1 is already in prod-dom"}});
    for (const Case& c : std::vector<Case>{
             {"associate accepted", withDomain, true, false, ok, {{INFO, "- Attach spoke-1 to domain prod-dom"}}, {}, {},
              true},
             {"associate refused: an error line", withDomain, true, false, no,
              {{INFO, "- Attach spoke-1 to domain prod-dom"},
               {ERROR, "  **Error** Failed to attach spoke-1 to domain prod-dom - domain busy"}},
              {"  **Error** Failed to attach spoke-1 to domain prod-dom - domain busy"}, {"  **Alert** domain busy"}, true},
             {"associate refused as already in the domain: done", withDomain, true, false, member,
              {{INFO, "- Attach spoke-1 to domain prod-dom"}}, {}, {"  **Alert** spoke-1 is already in prod-dom"}, true,
              true},
             {"disassociate accepted", withDomain, false, false, ok, {{INFO, "- Detach spoke-1 from domain prod-dom"}}, {},
              {}, true},
             {"disassociate refused: the client's warning only", withDomain, false, false, no,
              {{INFO, "- Detach spoke-1 from domain prod-dom"}}, {}, {"  **Alert** domain busy"}, true},
             {"dry run", withDomain, true, true, ok, {{INFO, "- Attach spoke-1 to domain prod-dom"}}, {}, {}, false},
             {"no domain", noDomain, true, false, ok, {}, {}, {}, false},
             {"names not configured", notConfigured, false, false, ok, {}, {}, {}, false},
             {"an empty domain counts", emptyDomain, true, false, ok, {{INFO, "- Attach spoke-1 to domain "}}, {}, {},
              true},
         }) {
        SCOPED_TRACE(c.name);
        controller().reset();
        all_->clear();
        capture_->clear();
        // Reset first and fill in afterwards, so that no setting, the dry run above all, carries
        // over from the previous case.
        Globals::resetForTest();
        // Globals keeps a pointer and not a copy, so it needs a changeable Dict that outlives the
        // call. The pointer is cleared at the end of the loop body, before this local goes away.
        Dict yaml = c.yaml;
        Globals::yaml = &yaml;
        Globals::CID = "cid-1";
        Globals::api_ep_url = url();
        Globals::setDryRun(c.dryRun);
        controller().script(c.attach ? "associate_attachment_to_multi_cloud_security_domain"
                                     : "disassociate_attachment_from_multi_cloud_security_domain",
                            {c.reply});
        // The refusal's reason goes back to the caller, who judges a removal's.
        EXPECT_EQ(SwitchTraffic::attach_spoke_domain(c.attach),
                  c.warnings.empty() || c.done ? std::nullopt : std::optional<std::string>("domain busy"));
        EXPECT_EQ(lines(), c.lines);
        EXPECT_EQ(errors(), c.errors);
        // An assertion rather than an expectation, because the block below reads the first request
        // and must not run without one. In the dry run the line is logged but nothing may reach
        // the controller.
        ASSERT_EQ(controller().requests().size(), c.sent ? 1u : 0u);
        if (c.sent) {
            const auto r = controller().requests()[0];
            // Pins the order of the form fields as well as their names.
            EXPECT_EQ(r.fieldNames(), (std::vector<std::string>{"action", "CID", "domain_name", "attachment_name"}));
            EXPECT_EQ(r.field("domain_name"), base::textForm(c.yaml["domain"]));
            EXPECT_EQ(r.field("attachment_name"), "spoke-1");
        }
        // The controller client writes these, not the library, so they are read from the wider
        // capture.
        EXPECT_EQ(atLevel(WARNING), c.warnings);
        Globals::yaml = nullptr;
    }
}

}  // namespace
