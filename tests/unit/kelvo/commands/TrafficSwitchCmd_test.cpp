// The switch-traffic stage as the director sees it: its inputs from EXT_STATE, the run behind
// switch_traffic, and a memento whose state nothing changes after it was made.
#include "kelvo/commands/TrafficSwitchCmd.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "kelvo/commands/history.hpp"

namespace kelvo::commands {
namespace {

using base::Dict;

// The director's INT_STATE rule: the shared map until one is assigned.
class FakeContext : public StageContext {
public:
    ExtState& EXT_STATE() override { return ext; }
    // Before an assignment this returns shared, afterwards the content of own. A reference taken
    // before the assignment therefore still points at shared and misses the new state.
    Dict& INT_STATE() override { return own ? *own : shared; }
    void assignINT_STATE(Dict state) override { own = std::move(state); }

    ExtState ext;
    Dict shared = Dict::object();
    // Empty until assignINT_STATE fills it. Keeping the assigned state apart from shared lets a
    // test look at both after a restore.
    std::optional<Dict> own;
};

// The order is part of the test: it is the order in which getInputs is expected to look the keys
// up, so moving an entry changes which missing key the first test expects to be named. Each key
// also needs an entry in the table of putInput.
const std::vector<std::string> kInputKeys = {
    "vpc",        "accounts_data",     "CID",     "args",        "target_location", "regionObj",
    "revertInfo", "vpcsInRegionObj",   "ec2_client", "regionAlias", "api_ep_url",   "spoke_gw_adv_cidr",
    "account",    "tgwInRegion",       "managedTgw", "YAML",     "vpcYaml"};

// Puts the command body's value for one input key.
void putInput(ExtState& ext, const std::string& key) {
    // Built once, on the first call. The stored type matters as much as the value: CID and
    // regionAlias go in as std::string, while tgwInRegion and managedTgw go in as a Dict that
    // holds a text.
    static const std::map<std::string, std::function<void(ExtState&)>> put = {
        {"vpc", [](ExtState& e) {
             cloud::aws::Client client("ec2", "us-east-1");
             e.put("vpc", cloud::aws::resources::Vpc(
                              cloud::aws::resources::Ec2Object(client, cloud::aws::resources::kVpc, "vpc-0a1")));
         }},
        {"accounts_data", [](ExtState& e) { e.put("accounts_data", Dict{{"tgw", Dict::object()}}); }},
        {"CID", [](ExtState& e) { e.put("CID", std::string("cid-1")); }},
        {"args", [](ExtState& e) { e.put("args", Dict{{"revert", false}}); }},
        {"target_location", [](ExtState& e) { e.put("target_location", std::string("/out/111122223333")); }},
        {"regionObj", [](ExtState& e) { e.put("regionObj", Dict{{"region", "us-east-1"}}); }},
        {"revertInfo", [](ExtState& e) { e.put("revertInfo", Dict{{"static", Dict::object()}}); }},
        {"vpcsInRegionObj", [](ExtState& e) { e.put("vpcsInRegionObj", Dict{{"vpc-0a1", Dict::object()}}); }},
        {"ec2_client", [](ExtState& e) { e.put("ec2_client", cloud::aws::Client("ec2", "us-east-1")); }},
        {"regionAlias", [](ExtState& e) { e.put("regionAlias", std::string("us_east_1")); }},
        {"api_ep_url", [](ExtState& e) { e.put("api_ep_url", std::string("https://127.0.0.1/v1/")); }},
        {"spoke_gw_adv_cidr", [](ExtState& e) { e.put("spoke_gw_adv_cidr", Dict{{"gw-a", Dict::array()}}); }},
        {"account", [](ExtState& e) { e.put("account", Dict{{"account_id", "111122223333"}}); }},
        {"tgwInRegion", [](ExtState& e) { e.put("tgwInRegion", Dict("tgw-0b2")); }},
        {"managedTgw", [](ExtState& e) { e.put("managedTgw", Dict("true")); }},
        {"YAML", [](ExtState& e) { e.put("YAML", Dict{{"snat_policies", Dict::array()}}); }},
        {"vpcYaml", [](ExtState& e) { e.put("vpcYaml", Dict{{"vpc_id", "vpc-0a1"}}); }},
    };
    // at throws std::out_of_range for a key without an entry, so a key added to kInputKeys alone
    // stops the test instead of being skipped.
    put.at(key)(ext);
}

void putAllInputs(ExtState& ext) {
    for (const std::string& key : kInputKeys) putInput(ext, key);
}

// A run that does what the real one leaves for later stages, or fails half-way.
class ScriptedRun : public TrafficSwitchCmd {
public:
    ScriptedRun(TrafficSwitchInputs in, StageContext& context, bool fail)
        : TrafficSwitchCmd(std::move(in), context), fail_(fail) {}

protected:
    // Stands in for the body of the run that switch_traffic reaches. The order of its writes is
    // what the tests check: gw_name comes before the possible failure, the CIDRs after it.
    void _common(TrafficSwitchInputs& in) override {
        context().INT_STATE()["gw_name"] = "gw-a";
        // Thrown between the two INT_STATE writes, so a failed run leaves gw_name behind and no
        // vpc_cidr_for_snat.
        if (fail_) throw std::runtime_error("controller refused");
        (*in.vpcYaml)["vpc_cidr_for_snat"] = Dict::array({"10.0.0.0/16"});
        // The list goes to two places: vpcYaml, which the command body shares through the pointer
        // in its inputs, and INT_STATE, from which the memento is expected to take its state.
        context().INT_STATE()["vpc_cidr_for_snat"] = (*in.vpcYaml)["vpc_cidr_for_snat"];
    }

private:
    bool fail_;
};

TEST(TrafficSwitchCmdInputs, AreReadInTableOrderAndTheFirstMissingKeyIsNamed) {
    // Puts a growing prefix of the keys. With present = 3 the context holds vpc, accounts_data and
    // CID, so the error must name args; the last round, with present = 16, lacks vpcYaml alone.
    for (std::size_t present = 0; present < kInputKeys.size(); ++present) {
        FakeContext context;
        for (std::size_t i = 0; i < present; ++i) putInput(context.ext, kInputKeys[i]);
        try {
            TrafficSwitchCmd::getInputs(context);
            // Without this line a getInputs that throws nothing would pass. ADD_FAILURE does not
            // end the test, so the remaining prefixes are still tried.
            ADD_FAILURE() << "inputs without " << kInputKeys[present];
        } catch (const base::KeyError& e) {
            EXPECT_EQ(e.key(), kInputKeys[present]);
        }
    }
    FakeContext context;
    putAllInputs(context.ext);
    // A single gap with later keys present: the lookup must also notice a hole in the middle, not
    // just a list that ends early.
    context.ext.erase("managedTgw");
    try {
        TrafficSwitchCmd::getInputs(context);
        ADD_FAILURE() << "inputs without managedTgw";
    } catch (const base::KeyError& e) {
        EXPECT_EQ(e.key(), "managedTgw");
    }
}

TEST(TrafficSwitchCmdInputs, ShareTheBodysObjectsAndIgnoreOtherKeys) {
    FakeContext context;
    putAllInputs(context.ext);
    // Two keys that are not in kInputKeys; their presence must not disturb the reading of the
    // others.
    context.ext.put("aindex", 0);
    context.ext.put("vindex", 2);
    const TrafficSwitchInputs in = TrafficSwitchCmd::getInputs(context);
    const ExtState& ext = context.ext;
    // Compares addresses, not content. A copy would hold equal values, but what the run writes to
    // vpcYaml would then not reach the body's own map.
    EXPECT_EQ(in.vpcYaml.get(), ext.get<Dict>("vpcYaml").get());
    EXPECT_EQ(in.YAML.get(), ext.get<Dict>("YAML").get());
    EXPECT_EQ(in.revertInfo.get(), ext.get<Dict>("revertInfo").get());
    EXPECT_EQ(in.accounts_data.get(), ext.get<Dict>("accounts_data").get());
    EXPECT_EQ(in.args.get(), ext.get<Dict>("args").get());
    EXPECT_EQ(in.ec2_client.get(), ext.get<cloud::aws::Client>("ec2_client").get());
    EXPECT_EQ(in.vpc->id(), "vpc-0a1");
    EXPECT_EQ(in.CID, "cid-1");
    EXPECT_EQ(in.tgwInRegion, "tgw-0b2");
    EXPECT_EQ(in.managedTgw, "true") << "kept as given, a text";

    // Replaces the map under a key that is present, so the error has to be a TypeError naming the
    // key and not a KeyError. It comes last because it spoils the context.
    context.ext.put("vpcYaml", std::string("not a map"));
    try {
        TrafficSwitchCmd::getInputs(context);
        ADD_FAILURE() << "a text taken for a map";
    } catch (const base::TypeError& e) {
        EXPECT_NE(std::string(e.what()).find("vpcYaml"), std::string::npos) << e.what();
    }
}

TEST(TrafficSwitchCmdRun, LeavesItsResultsInExtStateAndItsMementoHoldsIntState) {
    FakeContext context;
    putAllInputs(context.ext);
    // Seeded before the run, so the expected memento shows that it takes the whole of INT_STATE
    // and not just the two keys this run writes.
    context.shared["kept"] = "from an earlier stage";
    ScriptedRun run(TrafficSwitchCmd::getInputs(context), context, false);
    const std::unique_ptr<Memento> memento = run.switch_traffic();
    ASSERT_NE(memento, nullptr);
    EXPECT_EQ((*context.ext.get<Dict>("vpcYaml"))["vpc_cidr_for_snat"], Dict::array({"10.0.0.0/16"}))
        << "the body's own vpcYaml";
    EXPECT_EQ(memento->className(), "SwitchTrafficMemento");
    EXPECT_EQ(memento->getState(), (Dict{{"kept", "from an earlier stage"},
                                         {"gw_name", "gw-a"},
                                         {"vpc_cidr_for_snat", Dict::array({"10.0.0.0/16"})}}));
}

TEST(TrafficSwitchCmdRun, AFailedRunGivesNoMementoAndKeepsWhatItWrote) {
    FakeContext context;
    putAllInputs(context.ext);
    ScriptedRun run(TrafficSwitchCmd::getInputs(context), context, true);
    // The exception passes through switch_traffic to the caller, so no memento is returned.
    EXPECT_THROW(run.switch_traffic(), std::runtime_error);
    // Nothing is rolled back: gw_name, written before the throw, is still in the shared map.
    EXPECT_EQ(context.shared, (Dict{{"gw_name", "gw-a"}}));
}

TEST(SwitchTrafficMemento, ItsStateIsItsOwn) {
    Dict intState{{"gw_name", "gw-a"}, {"vpc_cidr_for_snat", Dict::array({"10.0.0.0/16"})}};
    const SwitchTrafficMemento memento(intState);
    const Dict made = memento.getState();
    intState["gw_name"] = "gw-b";
    // Changes a nested array on purpose. A copy of the outer map alone would keep its gw_name and
    // still share this list.
    intState["vpc_cidr_for_snat"].push_back("10.1.0.0/16");
    Dict handedOut = memento.getState();
    // The same check in the other direction: emptying a list in the state handed out must not
    // reach the memento.
    handedOut["vpc_cidr_for_snat"].clear();
    EXPECT_EQ(memento.getState(), made);
    EXPECT_EQ(memento.toDict(), (Dict{{"state", made}}));

    // An empty object is a valid state, while an array, even an empty one, is refused with a
    // TypeError.
    EXPECT_EQ(SwitchTrafficMemento(Dict::object()).toDict(), (Dict{{"state", Dict::object()}}));
    EXPECT_THROW(SwitchTrafficMemento(Dict::array()), base::TypeError);

    // Round trip by class name: rebuild takes the toDict form, with the state wrapped under
    // "state", and must give back an equal memento.
    const std::unique_ptr<Memento> rebuilt =
        MementoHistory::class_map().rebuild("SwitchTrafficMemento", memento.toDict());
    EXPECT_EQ(rebuilt->className(), "SwitchTrafficMemento");
    EXPECT_EQ(rebuilt->getState(), memento.getState());
    EXPECT_EQ(rebuilt->toDict(), memento.toDict());
}

// The saved state replaces INT_STATE whole before the inputs are read, so a restore that
// cannot read them still leaves the saved state, without the keys it lacked.
TEST(SwitchTrafficMemento, RestoreReplacesIntStateBeforeReadingTheInputs) {
    FakeContext context;
    putAllInputs(context.ext);
    // Makes restore fail while reading its inputs, which shows what it had already done by then.
    context.ext.erase("YAML");
    context.shared = Dict{{"gw_name", "gw-old"}, {"lost", true}};
    SwitchTrafficMemento memento(Dict{{"gw_name", "gw-a"}});
    try {
        memento.restore(context);
        ADD_FAILURE() << "restored without YAML";
    } catch (const base::KeyError& e) {
        EXPECT_EQ(e.key(), "YAML");
    }
    // INT_STATE now answers from own. The key lost is gone, which a merge of the saved state into
    // the old map would have kept.
    EXPECT_EQ(context.INT_STATE(), (Dict{{"gw_name", "gw-a"}}));
    EXPECT_EQ(context.shared, (Dict{{"gw_name", "gw-old"}, {"lost", true}})) << "the shared map keeps its content";
}

}  // namespace
}  // namespace kelvo::commands
