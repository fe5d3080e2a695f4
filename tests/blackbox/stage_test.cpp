// kelvo.stage as an operator runs it: the installed command as a process in a working folder
// holding rt.json, with the environment kelvo-testcloud gives (the fake Azure, the AZURE_*
// service principal, the controller's CA) and the controller password on standard input.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "fakes/controller/fake_controller.hpp"
#include "support/azure_fixture.hpp"
#include "support/installation.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace {

using base::Dict;
using fakes::ControllerReply;
using Lines = std::vector<std::string>;

// The password and the session id end in the same text, so one search in run() finds a leak of
// either. The password has spaces, which shows that the whole input line is taken.
const std::string kPassword = "stage pw 7Hq2zz";
const std::string kCid = "cid-stage-7Hq2zz";

// One fake serves the whole test process and is made on first use. Its scripted replies and
// recorded requests outlive a test, which is why SetUp resets it.
fakes::FakeController& controller() {
    static fakes::FakeController fake;
    return fake;
}

// Each VNet has the prefix kelvo.arm.mgmt_vnet_cidr added beside its own; busy's spoke subnet
// already holds a gateway's NIC.
const char* const kWorld = R"(
tenants:
  contoso:
    apps:
      stager: {subscriptions: [prod]}
subscriptions:
  prod:
    resourceGroups:
      rg-net:
        location: eastus
        vnets:
          app:
            addressSpace: [10.1.0.0/16, 10.91.0.0/24]
            subnets: {web: {prefix: 10.1.1.0/24}}
          db:
            addressSpace: [10.2.0.0/16, 10.92.0.0/24]
            subnets: {data: {prefix: 10.2.1.0/24}}
)";

// SetUp lays out a complete, valid run: world, credentials, controller replies, stage file and
// plan. A test then changes the one part it is about and calls run(). Results are read from the
// fake Azure's world, from the controller's recorded requests and from the logs in dir_.
class Stage : public testsupport::FakeAzureTest {
protected:
    // Test bodies call this again for each case. It rewrites the files and sets the variables
    // anew, which undoes what the case before changed, but dir_ and the logs in it stay.
    void SetUp() override {
        seedWorld(kWorld);
        const auto app = world_.app("stager");
        env_.set("AZURE_SUBSCRIPTION_ID", sub("prod"))
            .set("AZURE_TENANT_ID", app.tenant)
            .set("AZURE_CLIENT_ID", app.clientId)
            .set("AZURE_CLIENT_SECRET", app.secret)
            .set("NORVALIS_CA_BUNDLE", controller().caBundle());
        // Has to come before the scripting, which it would otherwise wipe. It also drops the
        // recorded requests, so counts in a test start from here.
        controller().reset();
        controller().script("login", {ControllerReply::json({{"return", true}, {"CID", kCid}})});
        for (const char* action : {"create_spoke_gw", "enable_spoke_ha", "edit_gateway_custom_routes"})
            controller().script(action, {ControllerReply::json({{"return", true}})});
        writeYaml(settings());
        // The plan maps a subscription id to the list of route tables to create in it.
        writePlan({{sub("prod"), Dict::array({table("app-web-rt"), table("db-data-rt")})}});
    }

    static Dict table(const std::string& name) {
        return {{"name", name},
                {"resource_group", "rg-net"},
                {"location", "eastus"},
                {"routes", Dict::array({{{"name", "default"},
                                         {"address_prefix", "0.0.0.0/0"},
                                         {"next_hop_type", "VirtualAppliance"},
                                         {"next_hop_ip_address", "10.1.1.4"}}})}};
    }
    // Several of these values come back in the gateway requests: the first prefix and letter of
    // frenzo_az1 form public_subnet, and the two spoke_routes form one cidr field.
    static Dict settings() {
        return {{"controller_ip", controller().address()},
                {"acc_name", "azure-prod"},
                {"aws_region", "eastus"},
                {"transit_gw", "azu-use-transit-gw"},
                {"frenzo_az1", {"10.91.0.0/26", "a"}},
                {"frenzo_az2", {"10.91.0.64/26", "b"}},
                {"spoke_routes", {"10.0.0.0/8", "192.168.0.0/16"}},
                {"frenzo_mode", true},
                {"gw_size", "Standard_B2ms"}};
    }
    void writeYaml(const Dict& doc) const { std::ofstream(yaml()) << doc.dump(); }  // JSON is YAML
    // Opening the stream empties an existing file, so a later plan replaces the one from SetUp.
    // The temporary stream closes at the end of the statement, so the text is written before a
    // process starts.
    void writePlan(const Dict& plan) const { std::ofstream(dir_.file("rt.json")) << plan.dump(2); }
    std::string yaml() const { return dir_.file("stage.yaml"); }

    // Besides running the command, this checks every run for leaked secrets, so a test gets that
    // check without asking. The input defaults to the password and a line end, and a run that
    // should not prompt passes an empty text.
    testsupport::ProcessResult run(const std::vector<std::string>& args, const std::string& input = kPassword + "\n") {
        std::vector<std::string> argv{testsupport::Installation::shared().command("kelvo.stage")};
        argv.insert(argv.end(), args.begin(), args.end());
        auto result = testsupport::runProcessWithInput(argv, input, dir_.path());
        for (const std::string& text : {result.out, result.err, log("kelvo.log"), log("kelvo.alert.log")}) {
            // Only the common ending is searched for. It has no spaces, so a password whose spaces
            // were encoded is still found.
            EXPECT_EQ(text.find("7Hq2zz"), std::string::npos) << "the password or the session id in: " << text;
            EXPECT_EQ(text.find(world_.app("stager").secret), std::string::npos) << "the client secret in: " << text;
        }
        return result;
    }
    // A run that stops early may not have made the file, so a missing log counts as empty text.
    std::string log(const std::string& name) const {
        return std::filesystem::exists(dir_.file(name)) ? dir_.read(name) : "";
    }

    // The controller requests of that action: the named fields of each.
    static std::vector<Dict> requests(const std::string& action) {
        std::vector<Dict> out;
        for (const auto& r : controller().requests()) {
            if (r.field("action") != action) continue;
            Dict fields = Dict::object();
            // The session id is left out, so the result holds what the command asked for. Requests
            // stay in the order they were recorded.
            for (const auto& name : r.fieldNames())
                if (name != "CID") fields[name] = r.field(name);
            out.push_back(fields);
        }
        return out;
    }
    Dict subnetsOf(const std::string& vnet) const {
        Dict names = Dict::array();
        bool more = false;
        // No VNet here has more than two subnets, so one page of 100 holds them all and the flag
        // need not be read.
        for (const auto& s : fake_->world().list(world_.id("vnet", vnet) + "/subnets", 0, 100, more))
            names.push_back(s["name"]);
        return names;
    }
    bool hasTable(const std::string& name) const {
        // The world throws for an id it does not hold, and that exception is the answer "no".
        try {
            fake_->world().get(world_.id("resourceGroup", "rg-net") + "/providers/Microsoft.Network/routeTables/" + name);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    testsupport::TempDir dir_;
};

TEST_F(Stage, EachEarlyStopEndsWithOneAndAFullRunWithZero) {
    // A path that exists but is a folder must be refused like a missing file.
    std::filesystem::create_directories(dir_.file("folder.yaml"));
    // The stage file with one setting changed.
    const auto withSetting = [this](const char* key, Dict value) {
        // The returned function runs later, in the loop, so it keeps copies of the key and value.
        // References to these parameters would dangle by then.
        return [this, key, value] {
            Dict d = settings();
            d[key] = value;
            writeYaml(d);
        };
    };
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::function<void()> prepare;
        int status;
        std::string errLine;  // a line of standard error ("" when not looked at)
        bool changes;         // whether Azure was changed
    };
    // The argument lists are built once, before the first case. They stay valid because SetUp
    // keeps the same dir_ and so the same paths.
    for (const Case& c : std::vector<Case>{
             {"missing YAML", {dir_.file("none.yaml"), "--ctrl_user", "admin"}, nullptr, 1, "YAML File does not exist",
              false},
             {"a folder", {dir_.file("folder.yaml"), "--ctrl_user", "admin"}, nullptr, 1, "YAML File does not exist",
              false},
             {"refused login", {yaml(), "--ctrl_user", "admin"},
              [] {
                  // Scripted after SetUp, this refusal takes the place of the accepted login.
                  controller().script("login", {ControllerReply::json({{"return", false}, {"reason", "wrong"}})});
              },
              1, "Check your password", false},
             {"unreachable controller", {yaml(), "--ctrl_user", "admin"}, withSetting("controller_ip", "127.0.0.1:1"), 1,
              "", false},
             {"non-frenzo YAML", {yaml(), "--ctrl_user", "admin"}, withSetting("frenzo_mode", false), 1,
              "**Error** stage YAML: frenzo_mode must be on: the gateway subnets come from frenzo_az1 and frenzo_az2",
              false},
             {"frenzo_mode written as a text", {yaml(), "--ctrl_user", "admin"}, withSetting("frenzo_mode", "false"), 1,
              "**Error** stage YAML: frenzo_mode must be true or false (a YAML boolean), not \"false\"", false},
             {"a subscription id that is no plain id", {yaml(), "--ctrl_user", "admin"},
              [this] { env_.set("AZURE_SUBSCRIPTION_ID", "../../x"); }, 1,
              "**Error** AZURE_SUBSCRIPTION_ID must be a subscription id (letters, digits and '-'), not ../../x", false},
             {"no --ctrl_user on a forward run", {yaml()}, nullptr, 1,
              "Missing Norvalis controller username: --ctrl_user <user>", false},
             {"unset AZURE_CLIENT_SECRET", {yaml(), "--ctrl_user", "admin"},
              [this] { env_.unset("AZURE_CLIENT_SECRET"); }, 1, "**Error** AZURE_CLIENT_SECRET is not set", false},
             {"success", {yaml(), "--ctrl_user", "admin", "--tfvars_json"}, nullptr, 0, "", true},
         }) {
        SCOPED_TRACE(c.name);
        // SetUp goes before prepare, or it would overwrite the case's change. It also sets the
        // variables again that an earlier case changed or unset.
        SetUp();
        if (c.prepare) c.prepare();
        // Forgets the requests made so far, so that writes() below shows only what the command
        // sent.
        fake_->clearRequests();
        const auto result = run(c.args);
        EXPECT_EQ(result.status, c.status) << result.err;
        if (!c.errLine.empty()) {
            EXPECT_NE(result.err.find(c.errLine + "\n"), std::string::npos) << result.err;
        }
        // The plan on disk is valid in each case, so a command that wrote to Azure before
        // finishing its checks would show up here.
        EXPECT_EQ(!writes().empty(), c.changes) << testing::PrintToString(writes());
    }
}

TEST_F(Stage, AForwardRunStagesThePlanASpokeSubnetPerVnetAndOneGatewayEachThenARevertTakesThemAway) {
    // An entry of another subscription is not applied to this one.
    writePlan({{sub("prod"), Dict::array({table("app-web-rt"), table("db-data-rt")})},
               {"11111111-2222-3333-4444-555555555555", Dict::array({table("foreign-rt")})}});
    const auto forward = run({yaml(), "--ctrl_user", "admin"});
    // 40 marks a run that went on to the end past a problem: the foreign entry is skipped and
    // reported, and the rest is staged.
    ASSERT_EQ(forward.status, 40) << forward.err;
    EXPECT_NE(forward.err.find("**Error** rt.json entry 11111111-2222-3333-4444-555555555555 is not "
                               "AZURE_SUBSCRIPTION_ID " + sub("prod") + " -- skipped\n"),
              std::string::npos)
        << forward.err;
    EXPECT_FALSE(hasTable("foreign-rt"));
    EXPECT_TRUE(hasTable("app-web-rt"));
    EXPECT_TRUE(hasTable("db-data-rt"));
    EXPECT_EQ(subnetsOf("app"), Dict({"norvalis-spoke-gw", "web"}));
    // The spoke subnet takes the whole prefix added to the VNet, not the /26 from the stage file.
    EXPECT_EQ(fake_->world().get(world_.id("vnet", "app") + "/subnets/norvalis-spoke-gw")["properties"]["addressPrefix"],
              "10.91.0.0/24");
    EXPECT_EQ(subnetsOf("db"), Dict({"data", "norvalis-spoke-gw"}));

    const auto login = requests("login");
    // One login serves both gateways.
    ASSERT_EQ(login.size(), 1u);
    EXPECT_EQ(login[0]["username"], "admin");
    EXPECT_EQ(login[0]["password"], kPassword) << "the line read at the prompt";
    const auto gateways = requests("create_spoke_gw");
    ASSERT_EQ(gateways.size(), 2u) << "one request per VNet";
    std::vector<std::string> names;
    for (const auto& g : gateways) {
        names.push_back(g["gw_name"]);
        EXPECT_EQ(g["gw_size"], "Standard_B2ms");
        EXPECT_EQ(g["account_name"], "azure-prod");
        EXPECT_EQ(g["frenzo_mode"], "on");
        // Built from the stage file: the prefix of frenzo_az1, two tildes, then the region eastus
        // joined to the letter a. It is therefore the same for both VNets.
        EXPECT_EQ(g["public_subnet"], "10.91.0.0/26~~eastusa");
    }
    EXPECT_EQ(names, (Lines{"azu-use-0a5b0000-gw", "azu-use-0a5c0000-gw"}));
    EXPECT_EQ(gateways[0]["vpc_id"], world_.id("vnet", "app"));
    const auto routes = requests("edit_gateway_custom_routes");
    ASSERT_EQ(routes.size(), 2u);
    // The list in spoke_routes goes out as one text joined by commas.
    EXPECT_EQ(routes[0]["cidr"], "10.0.0.0/8,192.168.0.0/16");

    // The VNet table opens the deployment in kelvo.log.
    const std::string text = log("kelvo.log");
    EXPECT_NE(text.find(" - Detected 2 vnets\n"), std::string::npos) << text;
    EXPECT_EQ(text.find(kPassword), std::string::npos);

    // A gateway NIC in db's spoke subnet: that subnet must stay.
    fake_->world().attachNic(world_.id("vnet", "db") + "/subnets/norvalis-spoke-gw", "gw-nic");
    // Again 40, not 1: the subnet in use is kept and reported, while both tables and app's spoke
    // subnet are still removed.
    const auto revert = run({yaml(), "--revert"}, "");
    EXPECT_EQ(revert.status, 40) << revert.err;
    EXPECT_EQ(revert.err.find("Password"), std::string::npos) << "no prompt without --ctrl_user";
    EXPECT_NE(revert.err.find("  **Error** subnet norvalis-spoke-gw of db still holds an IP configuration -- kept\n"),
              std::string::npos)
        << revert.err;
    EXPECT_FALSE(hasTable("app-web-rt"));
    EXPECT_FALSE(hasTable("db-data-rt"));
    EXPECT_EQ(subnetsOf("app"), Dict({"web"}));
    EXPECT_EQ(subnetsOf("db"), Dict({"data", "norvalis-spoke-gw"}));
    // The two are those of the forward run, since the controller was not reset in between.
    EXPECT_EQ(requests("create_spoke_gw").size(), 2u) << "a revert asks the controller for nothing";
}

// A write that Azure carries out and then ends Failed stops the run; the same command run again
// finishes what it began: the world reads as after a run without the fault, nothing Failed, and
// one gateway request per VNet in all.
TEST_F(Stage, AWriteThatEndsFailedIsFinishedByTheSameCommandRunAgain) {
    // The two yardsticks: the seeded world for the revert cases, and the world after an
    // undisturbed forward run for the others.
    const Dict unstaged = fake_->world().configuration();
    ASSERT_EQ(run({yaml(), "--ctrl_user", "admin"}).status, 0);
    const Dict staged = fake_->world().configuration();

    struct Case {
        const char* name;
        bool revert;
        const char* method;
        const char* idPattern;  // of the write that ends Failed
        std::string line;       // of the run again, in kelvo.log
    };
    // The expected lines show how a rerun sees what was left. The failed table is already there
    // and gets an update, the failed subnet is created "again", and the deletes read like first
    // ones.
    for (const Case& c : std::vector<Case>{
             {"a planned route table's create", false, "PUT", "/routeTables/app-web-rt$",
              "- Update route table app-web-rt in rg-net"},
             {"a spoke subnet's create", false, "PUT", "/subnets/norvalis-spoke-gw$",
              "- Create subnet norvalis-spoke-gw in app again: its last update failed"},
             {"a planned route table's delete", true, "DELETE", "/routeTables/app-web-rt$", "- Delete app-web-rt"},
             {"a spoke subnet's delete", true, "DELETE", "/subnets/norvalis-spoke-gw$",
              "- Delete subnet norvalis-spoke-gw of app"},
         }) {
        SCOPED_TRACE(c.name);
        // Also empties the controller's record, so the request count at the end is for this case
        // alone.
        SetUp();
        const std::vector<std::string> args =
            c.revert ? std::vector<std::string>{yaml(), "--revert"} : std::vector<std::string>{yaml(), "--ctrl_user", "admin"};
        if (c.revert) {
            // Stages what the revert is to remove, and makes the two gateway requests counted
            // below. The fault is armed afterwards so that this run does not meet it.
            ASSERT_EQ(run({yaml(), "--ctrl_user", "admin"}).status, 0);
        }
        failNextWrite(c.method, c.idPattern);
        const auto first = run(args);
        // 1 means the run stopped at the failed write, unlike 40, where it carries on.
        EXPECT_EQ(first.status, 1) << first.err;
        EXPECT_NE(first.err.find("(InternalServerError) failed by the test"), std::string::npos) << first.err;
        // The first run may have logged the very line looked for below. With the log gone, a match
        // can only come from the second run.
        std::filesystem::remove(dir_.file("kelvo.log"));

        const auto again = run(args);
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_NE(log("kelvo.log").find(" " + c.line + "\n"), std::string::npos) << log("kelvo.log");
        EXPECT_EQ(failedResources(), Lines{});
        EXPECT_EQ(fake_->world().configuration(), c.revert ? unstaged : staged);
        // Counted over all runs of the case. With two VNets, a rerun that asked again for a
        // gateway already requested would make it three.
        EXPECT_EQ(requests("create_spoke_gw").size(), 2u);
    }
}

}  // namespace
