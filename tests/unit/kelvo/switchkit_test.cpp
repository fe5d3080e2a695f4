// Switch-traffic library: the gateway-name rule, and SNAT on the spoke gateways against the
// controller model: what each option combination sends, what the controller holds after it,
// that the undo brings it back, and that a dry run sends nothing that changes.
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "fakes/aws/scripted_backend.hpp"
#include "fakes/controller/controller_model.hpp"
#include "kelvo/res/Globals.hpp"
#include "kelvo/switchkit.hpp"
#include "support/process.hpp"
#include "test_paths.hpp"
#include "unit/kelvo/arm/norvalis_fixture.hpp"

namespace kelvo {
namespace {

using arm::testing::kCid;
using base::Dict;

TEST(SwitchTrafficNames, SpokeNameFollowsRegionAndRange) {
    struct Case {
        std::string region;
        // A Dict rather than a string, so that rows can pass null and the number 24 as well as
        // text. Both must be refused, not converted to some name.
        Dict nrvs_cidr;
        std::string name;  // empty: refused
    };
    for (const Case& c : std::vector<Case>{
             {"us-east-1", "10.100.0.0/24", "spoke-us-east-1-10-100-0-0-24"},
             {"eu-west-2", "192.168.12.0/26", "spoke-eu-west-2-192-168-12-0-26"},
             {"ap-southeast-1", "0.0.0.0/0", "spoke-ap-southeast-1-0-0-0-0-0"},
             {"us-east-1", nullptr, ""},
             {"us-east-1", "", ""},
             {"us-east-1", "10.1.0.1/24", ""},  // host bits: no range
             {"us-east-1", "10.1.0.0/33", ""},
             {"us-east-1", "fd00::/64", ""},
             {"us-east-1", 24, ""},
         }) {
        SCOPED_TRACE(c.region + " " + c.nrvs_cidr.dump());
        // ADD_FAILURE is reached when the call returned, so an accepted bad range fails the row
        // and the loop goes on. Just base::ValueError is caught: another exception type leaves the
        // test body and fails it. The message has to name the option, since that is what tells the
        // operator which setting to correct.
        if (c.name.empty()) {
            try {
                SwitchTraffic::deduceGwNameWithSubnetCidr(c.region, c.nrvs_cidr);
                ADD_FAILURE() << "accepted";
            } catch (const base::ValueError& e) {
                EXPECT_NE(std::string(e.what()).find("nrvs_cidr of the VPC options"), std::string::npos)
                    << e.what();
            }
        } else {
            EXPECT_EQ(SwitchTraffic::deduceGwNameWithSubnetCidr(c.region, c.nrvs_cidr), c.name);
        }
    }
    EXPECT_EQ(SwitchTraffic::deduceTransitNameWithRegion("eu-west-2"), "transit-eu-west-2");
}

// The VPC module names an unnamed gateway itself; the controller must know it by our name.
TEST(SwitchTrafficNames, TheModuleGivesTheSameSpokeName) {
    // The expected name is worked out from the module's own main.tf by a helper process, not
    // written here as a literal. A change of the naming rule on one side alone therefore fails
    // this test, whichever side it was.
    const std::string module =
        std::string(KELVO_SOURCE_DATA_DIR) + "/migration/kelvo/module_aws_brownfield_spoke_vpc/main.tf";
    for (const auto& [region, range] :
         std::vector<std::pair<std::string, std::string>>{{"us-east-1", "10.100.0.0/24"},
                                                          {"eu-west-2", "192.168.12.0/26"},
                                                          {"us-gov-west-1", "172.16.0.0/12"}}) {
        SCOPED_TRACE(region + " " + range);
        const auto result = testsupport::runProcess({KELVO_TFMODULE, "local", module, "spoke_gw_name", "spoke_gw_name",
                                                     "region=" + region, "nrvs_cidr=" + range});
        // Ends the test at the first failed run, with what the helper printed, because the output
        // of a failed run says nothing about the name.
        ASSERT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(result.out, SwitchTraffic::deduceGwNameWithSubnetCidr(region, range));
    }
}

const std::string kGw = "spoke-us-east-1-10-9-0-0-24";
// Built from kGw at start-up, so it has to stay below it: objects at namespace scope in one source
// file are initialised in the order of their definitions.
const std::string kHa = kGw + "-hagw";

// Puts a controller model behind the fixture's fake controller. A test can then check two things
// apart: sent() tells which requests went out, while snatModes() and model->dump() tell what the
// controller holds after them.
class SwitchTrafficSnat : public arm::testing::NorvalisTest {
protected:
    void SetUp() override {
        // The base set-up comes first because the model is built on controller(). The two resets
        // clear process-wide state, so that a dry run or a record left by an earlier test does not
        // reach this one.
        NorvalisTest::SetUp();
        res::Globals::resetForTest();
        SwitchTraffic::resetForTest();
        model = std::make_unique<fakes::ControllerModel>(controller());
        // The fourth value is the address of the HA peer: the rules set on kHa below use
        // 10.9.0.20. For spoke-other it is empty and no peer exists, which is why the mode maps
        // below list three gateways and not four.
        model->addSpoke({kGw, "vpc-1", "10.9.0.4", "10.9.0.20", "transit-us-east-1"});
        model->addSpoke({"spoke-other", "vpc-2", "10.8.0.4", "", "transit-us-east-1"});
    }
    void TearDown() override {
        // The model goes first because it was built on controller(), which belongs to the base
        // fixture that is torn down last.
        model.reset();
        res::Globals::resetForTest();
        NorvalisTest::TearDown();
    }

public:  // for the steps of the case tables
    using NorvalisTest::url;
    // What the positional operations get: the endpoint without its last part.
    std::string epUrl() const { return url().substr(0, url().size() - 3); }

    // Each request the controller got since the last call, in a compact form:
    // "<method> <action> [gateway] [mode=..] [rules: <src>[ to <dst>] as <new source>, ...]".
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        for (const auto& r : controller().requests()) {
            std::string line = r.method + " " + r.field("action");
            if (r.hasField("gateway_name")) line += " " + r.field("gateway_name");
            // The mode and the HA sync flag are printed together, and just for requests that carry
            // a mode. Single-IP SNAT sends none, so its line is simply "POST enable_snat " and the
            // gateway.
            if (r.hasField("mode"))
                line += " mode=" + r.field("mode") + " sync=" + r.field("sync_snat_to_ha");
            if (r.hasField("policy_list")) {
                line += " rules:";
                for (const Dict& rule : Dict::parse(r.field("policy_list"))) {
                    line += " " + rule["src_ip"].get<std::string>();
                    if (!rule["dst_ip"].get<std::string>().empty())
                        line += " to " + rule["dst_ip"].get<std::string>();
                    line += " as " + rule["new_src_ip"].get<std::string>() + ",";
                }
            }
            out.push_back(line);
        }
        // Empties the request log, so that the next call returns just what came later. The option
        // table relies on it to tell the requests of the undo from those of the configuration. The
        // model keeps its state through this.
        controller().reset();
        return out;
    }

    // Gateway -> its SNAT mode, as the controller holds it.
    std::map<std::string, std::string> snatModes() const {
        std::map<std::string, std::string> out;
        // Held in a local for the length of the loop, which walks over a part of it.
        const Dict state = model->dump();
        for (const auto& [name, gw] : state["gateways"].items()) out[name] = gw["snat"]["mode"];
        return out;
    }

    // The run's undo of custom SNAT: the records getSpokeRecord gives, all or those of gw.
    void disableCustomSnatOf(bool gatewayOnly) {
        // The undo asks for the records again, hence the list request ahead of the disable_snat
        // ones in undoRequests. value() throws when the controller gave no list, so such an undo
        // fails the test instead of passing with nothing done. With gatewayOnly the HA peer's
        // record is skipped.
        const auto spokes = SwitchTraffic::getSpokeRecord(url(), kCid, kGw);
        for (const auto& spoke : spokes.value())
            if (!gatewayOnly || spoke.gw_name == kGw)
                SwitchTraffic::disableCustomSnat(url(), kCid, spoke.gw_name);
    }

    // The order of these three members matters, as members are initialised in the order they are
    // declared: the scripted backend has to be in place before vpc creates its client, and it
    // stays until vpc is destroyed.
    std::shared_ptr<fakes::aws::ScriptedBackend> aws = std::make_shared<fakes::aws::ScriptedBackend>();
    fakes::aws::ScopedBackend scoped{aws};
    cloud::aws::resources::Vpc vpc =
        cloud::aws::resources::Ec2Resource(cloud::aws::Client("ec2", "us-east-1")).vpc("vpc-1");
    std::unique_ptr<fakes::ControllerModel> model;
};

TEST_F(SwitchTrafficSnat, EachOptionCombinationSetsItsSnatAndItsUndoClearsIt) {
    using Step = std::function<void(SwitchTrafficSnat&, const Dict& yaml)>;
    // The test itself picks the SwitchTraffic calls of a row through configure and undo; options
    // become the yaml they receive. Requests are compared in order, and modes is the whole map, so
    // a change on a gateway that should be left alone shows as well.
    struct Case {
        std::string name;
        Dict options;
        Step configure, undo;
        std::vector<std::string> requests, undoRequests;
        std::map<std::string, std::string> modes;
    };
    const std::string list = "GET list_primary_and_ha_spoke_gateways";
    const std::vector<Case> cases = {
        {"customized_single_ip_snat",
         {{"customized_single_ip_snat", true},
          {"enable_spoke_egress", true},
          {"snat_policies", Dict::array()}},
         [](auto& t, const Dict& y) {
             // With no policies each range of vpc_cidr_for_snat yields a rule to the gateway's own
             // address. This call sets kGw and not its HA peer, so its undo has to be limited to
             // kGw too, or an extra disable_snat would be sent.
             SwitchTraffic::configureCustomSingleIpSnat(t.vpc, y, t.epUrl(), kCid, kGw);
         },
         [](auto& t, const Dict&) { t.disableCustomSnatOf(true); },
         {list,
          "POST enable_snat " + kGw +
              " mode=customized_snat sync=False rules: 10.1.0.0/16 as 10.9.0.4, 100.64.0.0/24 as 10.9.0.4,"},
         {list, "POST disable_snat " + kGw},
         {{kGw, "customized_snat"}, {kHa, "off"}, {"spoke-other", "off"}}},
        {"enable_spoke_egress with snat_policies",
         {{"customized_single_ip_snat", false},
          {"enable_spoke_egress", true},
          {"snat_policies",
           {{{"src_ip", "10.0.0.0/8"}, {"dst_ip", "192.168.0.0/16"}, {"new_src_ip", "$private_ip"}},
            {{"new_src_ip", "$private_ip"}, {"protocol", "tcp"}}}}},
         [](auto& t, const Dict& y) { SwitchTraffic::configureCustomSnat(t.vpc, y, t.epUrl(), kCid, kGw); },
         [](auto& t, const Dict&) { t.disableCustomSnatOf(false); },
         {list,
          "POST enable_snat " + kGw +
              " mode=customized_snat sync=False rules: 10.0.0.0/8 to 192.168.0.0/16 as 10.9.0.4, 10.1.0.0/16 "
              "as "
              "10.9.0.4, 100.64.0.0/24 as 10.9.0.4,",
          "POST enable_snat " + kHa +
              " mode=customized_snat sync=False rules: 10.0.0.0/8 to 192.168.0.0/16 as 10.9.0.20, "
              "10.1.0.0/16 as "
              "10.9.0.20, 100.64.0.0/24 as 10.9.0.20,"},
         {list, "POST disable_snat " + kGw, "POST disable_snat " + kHa},
         {{kGw, "customized_snat"}, {kHa, "customized_snat"}, {"spoke-other", "off"}}},
        {"enable_spoke_egress without snat_policies",
         {{"customized_single_ip_snat", false},
          {"enable_spoke_egress", true},
          {"snat_policies", Dict::array()}},
         [](auto& t, const Dict&) { SwitchTraffic::enableSingleIPSnat(t.url(), kCid, kGw); },
         [](auto& t, const Dict&) { SwitchTraffic::disableSnat(t.url(), kCid, kGw); },
         {"POST enable_snat " + kGw},
         {"POST disable_snat " + kGw},
         {{kGw, "single_ip"}, {kHa, "off"}, {"spoke-other", "off"}}},
        {"snat_policies without egress",
         {{"customized_single_ip_snat", false},
          {"enable_spoke_egress", false},
          {"snat_policies", {{{"src_ip", "10.0.0.0/8"}, {"new_src_ip", "$gw_name"}}}}},
         [](auto& t, const Dict& y) { SwitchTraffic::configureCustomSnat(t.vpc, y, t.epUrl(), kCid, kGw); },
         [](auto& t, const Dict&) { t.disableCustomSnatOf(false); },
         {list,
          "POST enable_snat " + kGw + " mode=customized_snat sync=False rules: 10.0.0.0/8 as " + kGw + ",",
          "POST enable_snat " + kHa + " mode=customized_snat sync=False rules: 10.0.0.0/8 as " + kHa + ","},
         {list, "POST disable_snat " + kGw, "POST disable_snat " + kHa},
         {{kGw, "customized_snat"}, {kHa, "customized_snat"}, {"spoke-other", "off"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Dict yaml = c.options;
        yaml["vpc_cidr_for_snat"] = {"10.1.0.0/16", "100.64.0.0/24"};
        const Dict before = model->dump();
        controller().reset();
        c.configure(*this, yaml);
        EXPECT_EQ(sent(), c.requests);
        EXPECT_EQ(snatModes(), c.modes);
        c.undo(*this, yaml);
        EXPECT_EQ(sent(), c.undoRequests);
        // Compares everything the model holds, not just the modes. The rows run on one model, so
        // the next row also depends on this one having been undone completely.
        EXPECT_EQ(model->dump(), before);
    }
}

TEST_F(SwitchTrafficSnat, OnAGatewayLeavesItsHaPeerAlone) {
    const Dict yaml = {{"vpc_cidr_for_snat", {"10.1.0.0/16"}},
                       {"snat_policies", {{{"new_src_ip", "$private_ip"}}}}};
    // The list this call reads holds the HA peer as well; it still sets the named gateway alone,
    // where configureCustomSnat goes on to the peer.
    SwitchTraffic::configureCustomSnatOnAGateway(vpc, yaml, epUrl(), kCid, kGw);
    EXPECT_EQ(sent(), (std::vector<std::string>{
                          "GET list_primary_and_ha_spoke_gateways",
                          "POST enable_snat " + kGw +
                              " mode=customized_snat sync=False rules: 10.1.0.0/16 as 10.9.0.4,"}));
    // The map's operator[] gives an empty text for a missing key, so a peer that vanished from the
    // model fails here too.
    EXPECT_EQ(snatModes()[kHa], "off");
}

TEST_F(SwitchTrafficSnat, DryRunReadsTheSpokesLogsAsALiveRunAndChangesNothing) {
    const Dict yaml = {{"vpc_cidr_for_snat", {"10.1.0.0/16"}},
                       {"snat_policies", {{{"src_ip", "10.0.0.0/8"}, {"new_src_ip", "$private_ip"}}}}};
    // Every kind of change once. The three configure calls take the shortened endpoint of epUrl(),
    // the other calls the whole url().
    const auto everyChange = [&] {
        SwitchTraffic::configureCustomSingleIpSnat(vpc, yaml, epUrl(), kCid, kGw);
        SwitchTraffic::configureCustomSnat(vpc, yaml, epUrl(), kCid, kGw);
        SwitchTraffic::configureCustomSnatOnAGateway(vpc, yaml, epUrl(), kCid, kGw);
        SwitchTraffic::enableSingleIPSnat(url(), kCid, kGw);
        SwitchTraffic::disableCustomSnat(url(), kCid, kHa);
        SwitchTraffic::disableSnat(url(), kCid, kGw);
    };
    const Dict before = model->dump();
    res::Globals::setDryRun(true);
    {
        testsupport::LogCapture dry("kelvo.switchkit");
        everyChange();
        for (const auto& line : sent()) EXPECT_TRUE(line.starts_with("GET ")) << line;
        EXPECT_EQ(model->dump(), before);
        const auto dryLines = dry.lines();
        // One capture serves both runs: the dry lines are copied out before the clear. Equal lists
        // then mean that a live run logs neither more nor less than the dry run announced.
        res::Globals::setDryRun(false);
        dry.clear();
        everyChange();
        EXPECT_EQ(dry.lines(), dryLines);
        const auto live = sent();
        // One POST from the single-IP configuration, two from configureCustomSnat (gateway and
        // peer), one from the call on a single gateway, one enable and two disables: 1 + 2 + 1 + 1
        // + 2 = 7.
        EXPECT_EQ(
            std::count_if(live.begin(), live.end(), [](const auto& l) { return l.starts_with("POST "); }), 7);
    }
}

TEST_F(SwitchTrafficSnat, SpokeRecordsAreTheGatewayAndItsHaPeerAsTheControllerMadeThem) {
    stdoutOf([&] {
        arm::Norvalis::create_spoke_gw(url(), kCid, "acct", "us-east-1", "vpc-3", "", "spoke-new", "t3.small",
                                       Dict::array({"10.5.0.0/28", "a"}), Dict::array({"10.5.0.16/28", "b"}),
                                       "", true);
    });
    const auto spokes = SwitchTraffic::getSpokeRecord(url(), kCid, "spoke-new").value();
    ASSERT_EQ(spokes.size(), 2u);
    EXPECT_EQ(spokes[0].gw_name, "spoke-new");
    EXPECT_EQ(spokes[0].private_ip, "10.5.0.4");
    EXPECT_EQ(spokes[1].gw_name, "spoke-new-hagw");
    EXPECT_EQ(spokes[1].private_ip, "10.5.0.20");

    testsupport::LogCapture log("kelvo.switchkit");
    const auto none = SwitchTraffic::getSpokeRecord(url(), kCid, "spoke-gone");
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(log.lines(), (std::vector<std::pair<int, std::string>>{
                               {base::log::WARNING, "  **Alert** spoke-gone not found in controller"}}));
}

// A list the controller does not give tells nothing of the gateway: no record at all, which
// a caller can tell from a list without it, after an alert that says why; custom SNAT is then
// set on no gateway, with an error line that does not call the gateway unknown.
TEST_F(SwitchTrafficSnat, NoGatewayListIsNoRecordNotAnEmptyOne) {
    const Dict yaml = {{"vpc_cidr_for_snat", {"10.1.0.0/16"}}, {"snat_policies", {{{"new_src_ip", "$private_ip"}}}}};
    const std::string unlisted = "  **Alert** the controller did not list its spoke gateways: ";
    for (const auto& [answer, alert] : std::vector<std::pair<Dict, std::string>>{
             {{{"return", false}, {"reason", "busy"}}, unlisted + "refused: busy"},
             {{{"return", false}}, unlisted + "refused"},
             {{{"return", true}}, unlisted + "its answer has no list of results"},
             {{{"return", true}, {"results", "none"}}, unlisted + "its answer has no list of results"}}) {
        SCOPED_TRACE(answer.dump());
        // This one reply has to answer both reads of the list below, the one made by
        // getSpokeRecord and the one made inside configureCustomSnat.
        controller().script("list_primary_and_ha_spoke_gateways", {fakes::ControllerReply::json(answer)});
        testsupport::LogCapture log("kelvo.switchkit");
        EXPECT_FALSE(SwitchTraffic::getSpokeRecord(url(), kCid, kGw).has_value());
        EXPECT_EQ(log.lines(), (std::vector<std::pair<int, std::string>>{{base::log::WARNING, alert}}));
        log.clear();
        const Dict before = model->dump();
        SwitchTraffic::configureCustomSnat(vpc, yaml, epUrl(), kCid, kGw);
        EXPECT_EQ(model->dump(), before);
        EXPECT_EQ(log.lines().back(),
                  (std::pair<int, std::string>{
                      base::log::ERROR,
                      "  **Error** no SNAT set on " + kGw + ": the controller did not list its spoke gateways"}));
    }
}

// Beside the cases above: a list the controller gives but without the gateway sets nothing and
// says the gateway is unknown.
TEST_F(SwitchTrafficSnat, AGatewayTheControllerLacksGetsNoSnatAndAnErrorLine) {
    testsupport::LogCapture log("kelvo.switchkit");
    const Dict yaml = {{"vpc_cidr_for_snat", {"10.1.0.0/16"}},
                       {"snat_policies", {{{"new_src_ip", "$private_ip"}}}}};
    SwitchTraffic::configureCustomSnat(vpc, yaml, epUrl(), kCid, "spoke-gone");
    // The list is read and nothing follows it: an unknown gateway stops the call before any change
    // is sent.
    EXPECT_EQ(sent(), std::vector<std::string>{"GET list_primary_and_ha_spoke_gateways"});
    EXPECT_EQ(log.lines().back(),
              (std::pair<int, std::string>{base::log::ERROR,
                                           "  **Error** spoke-gone not found in controller: no SNAT set"}));
}

// What the advertised-CIDR steps of a switch record and set back, as the model keeps it.
TEST_F(SwitchTrafficSnat, AdvertisedCidrsSetThroughTheClientReadBackFromTheModel) {
    struct Case {
        std::optional<std::string> cidrs;
        Dict listed;
    };
    // The rows run in order on one gateway. The first leaves two ranges, so the empty text of the
    // second has something to clear; no value at all must read back as an empty list as well.
    for (const Case& c : std::vector<Case>{{"10.1.0.0/17,10.1.128.0/17", {"10.1.0.0/17", "10.1.128.0/17"}},
                                           {"", Dict::array()},
                                           {std::nullopt, Dict::array()}}) {
        SCOPED_TRACE(c.cidrs.value_or("none"));
        arm::Norvalis::edit_gw_adv_cidr(url(), kCid, kGw, c.cidrs);
        EXPECT_EQ(arm::Norvalis::get_spoke_gw_adv_cidr(url(), kCid)[kGw], c.listed);
    }
    controller().reset();
    EXPECT_THROW(arm::Norvalis::edit_gw_adv_cidr(url(), kCid, "spoke-gone", "10.0.0.0/8"), std::exception);
}

TEST_F(SwitchTrafficSnat, AScriptedRefusalWinsOverTheModel) {
    const Dict before = model->dump();
    // The scripted reply is given in place of the model's, so the model never applies the change.
    // The refusal reaches the caller as an error line with the controller's reason, not as an
    // exception.
    controller().script("enable_snat", {arm::testing::refused("gateway busy")});
    SwitchTraffic::enableSingleIPSnat(url(), kCid, kGw);
    EXPECT_EQ(model->dump(), before);
    EXPECT_EQ(textsAt(base::log::ERROR),
              std::vector<std::string>{"**Error** Failed to update SNAT on " + kGw + ". gateway busy"});
}

}  // namespace
}  // namespace kelvo
