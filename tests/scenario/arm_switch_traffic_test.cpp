// kelvo.arm.switch_traffic run in this process on the fake Azure, the fake controller and moto
// for the backup bucket: the revert-record guard in both directions, the record kept or removed
// per subscription, the VNets chosen, the forward guard on a switched VNet file, the revert of a
// hub connection from a record, a record that does not parse, and the dry run.
#include "kelvo/arm/_cutover_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/clock.hpp"
#include "cloud/azure/credentials.hpp"
#include "cloud/azure/network.hpp"
#include "fakes/controller/fake_controller.hpp"
#include "kelvo/arm/res/VWanManager.hpp"
#include "base/yaml.hpp"
#include "kelvo/arm/switchkit.hpp"
#include "kelvo/arm/terraform.hpp"
#include "kelvo/aws.hpp"
#include "kelvo/testreset.hpp"
#include "scenario/arm_switch_run.hpp"
#include "scenario/command_run.hpp"
#include "scenario/discovery_run.hpp"
#include "scenario/peering_run.hpp"
#include "support/azure_fixture.hpp"
#include "support/fake_terraform.hpp"
#include "support/moto/moto_server.hpp"
#include "support/renames.hpp"
#include "support/tempdir.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using base::Dict;
using Lines = std::vector<std::string>;
using scenario::readFile;
using scenario::writeFile;

// Each part of this world has a job in the tests. vnet-h hangs on hub-1 by conn-h, the connection
// a forward run takes away and a revert creates again. vnet-a has no hub connection, so its
// recorded list is empty. vnet-s lies in a second subscription, which shows whether a run goes on
// past prod. The hub is named hub-1 alone, so a YAML that says hub-2 does not match the one vnet-h
// is connected to.
const char* const kWorld = R"(
tenants:
  contoso:
    apps:
      migrator: {subscriptions: [prod, shared]}
subscriptions:
  prod:
    resourceGroups:
      rg-net:
        routeTables: {vnet-a-default: {}}  # vnet-h was never pre-staged
        vnets:
          vnet-a: {addressSpace: [10.1.0.0/16]}
          vnet-h: {addressSpace: [10.2.0.0/16]}
        virtualWans:
          wan-1:
            hubs:
              hub-1: {addressPrefix: 10.100.0.0/24, connections: {conn-h: {vnet: vnet-h}}}
  shared:
    resourceGroups:
      rg-shared:
        routeTables: {vnet-s-default: {}}
        vnets:
          vnet-s: {addressSpace: [10.3.0.0/16]}
peerings:
  - {from: vnet-a, to: vnet-s, name: a-to-s, back: s-to-a, allowGatewayTransit: true}
)";

const char* const kBucket = "kelvo-arm-backup";
// These are 52 bytes. The same text with true in place of false has 51, and 51 is the size a
// forward run records for it. The spaces before the equals sign count too: tests compare whole
// files and sizes, so changing this text changes the expected numbers.
const std::string kUnswitched = "module \"vnet\" {\n  switch_traffic          = false\n}\n";

// One fake server serves the tests of this process, built at the first call. Its scripts and
// recorded requests therefore outlive a test, which is why SetUp goes through freshController.
fakes::FakeController& controller() {
    static fakes::FakeController fake;
    return fake;
}

// Runs the whole switch command against one small world and gives the tests the means to look at
// what it left: account folders, log, bucket keys, controller requests and the cloud's
// configuration. SetUp seeds the world, then the controller, the VNet files, the YAML and the
// bucket, and tests with tables of cases call it again by hand. A test that needs other input
// changes switchOptions_ or passes arguments to writeYaml, in both cases before run, because the
// command reads only the file on disk.
class ArmSwitchTraffic : public testsupport::FakeAzureTest {
protected:
    // Also called again by the tables: each case starts from the same world and no files.
    void SetUp() override {
        // The temporary folder belongs to the fixture object and so lasts for the whole test.
        // Without this removal a later case of a table would find the records, scripts and log
        // lines of the case before.
        fs::remove_all(output());
        seedWorld(kWorld);
        // The secret comes from the world just seeded, so this has to follow seedWorld. The YAML
        // holds only the variable's name, never the secret.
        env_.set("KELVO_TEST_CUTOVER_SECRET", world_.app("migrator").secret);
        freshController();
        env_.set("NORVALIS_CA_BUNDLE", controller().caBundle())
            .set("norvalis_controller_user", "admin")
            .set("norvalis_controller_password", "secret-pw");
        testsupport::moto::pointAwsAt(testsupport::moto::MotoServer::shared(), env_);
        // One file for each VNet the default YAML names, under its subscription's folder. The
        // command flips the switch_traffic line in these files, and the tests read them back.
        for (const auto& [subscription, vnet] : {std::pair{"prod", "vnet-a"}, {"prod", "vnet-h"}, {"shared", "vnet-s"}})
            writeFile(folder(subscription) + "/" + vnet + ".tf", kUnswitched);
        // The YAML has to be written before freshBucket, which loads it to learn which bucket to
        // create.
        writeYaml();
        freshBucket();
    }
    // The command runs inside the test process, so a token cached for this world's application
    // would otherwise still be there for the next test.
    void TearDown() override { cloud::azure::resetTokenCacheForTest(); }

    // Accepts the login, lists no spoke gateway and takes every advertised-CIDR edit.
    static void freshController() {
        // The reset comes first, so that request counts start at zero and replies scripted by an
        // earlier case are gone. Tests call this again just before a run when they count
        // controller calls.
        controller().reset();
        scenario::scriptLogin(controller());
        controller().script("list_primary_and_ha_spoke_gateways",
                            {fakes::ControllerReply::json({{"return", true}, {"results", Dict::array()}})});
        // A single reply is enough for any number of edits: the last reply of a script answers the
        // calls that follow it too. Tests that want refusals script this action again after SetUp.
        controller().script("edit_gateway_advertised_cidr", {fakes::ControllerReply::json({{"return", true}})});
        controller().script("attach_spoke_to_transit_gw", {fakes::ControllerReply::json({{"return", true}})});
    }
    Dict hub(const std::string& name) const {
        return {{"subscription_id", sub("prod")}, {"resource_group", "rg-net"}, {"vhub", name}};
    }

    // prod lists vnet-a and vnet-h (else prodVnets, each entry as given, with the gateway
    // names "spoke-<vnet>" and "transit-1" unless it names its own) with hub-1 as its hub;
    // shared lists vnet-s.
    void writeYaml(Dict prodVnets = nullptr, const std::string& vhub = "hub-1") {
        // The application is looked up at each call, as its ids belong to the world seeded last.
        const auto app = world_.app("migrator");
        const auto vnet = [](const std::string& name, const std::string& group) {
            return Dict{{"vnet_name", name}, {"resource_group", group}};
        };
        // Null stands for the default list, so a test can change only the hub by passing nullptr
        // first. An empty array is not null and would give prod no VNets.
        if (prodVnets.is_null()) prodVnets = Dict::array({vnet("vnet-a", "rg-net"), vnet("vnet-h", "rg-net")});
        Dict sharedVnets = Dict::array({vnet("vnet-s", "rg-shared")});
        for (Dict* vnets : {&prodVnets, &sharedVnets})
            for (Dict& entry : *vnets) {
                // These defaults save the tests from naming gateways in each entry. For vnet-a the
                // spoke gateway becomes "spoke-vnet-a", the name the expected log lines and
                // controller requests use.
                const Dict named = {{"configure_gw_name", true},
                                    {"spoke_gw_name", "spoke-" + base::textForm(entry["vnet_name"])},
                                    {"transit_gw_name", "transit-1"}};
                // Only missing keys are filled in, so an entry that brings its own gateway name or
                // configure_gw_name keeps it.
                for (const auto& [key, value] : named.items())
                    if (!entry.contains(key)) entry[key] = value;
            }
        Dict accounts = Dict::array();
        // prod comes first and shared second. The test of a stopped run depends on this order: it
        // expects that shared was not reached when prod ended the run.
        accounts.push_back({{"subscription_id", sub("prod")}, {"vwan", hub(vhub)}, {"vnets", prodVnets}});
        accounts.push_back({{"subscription_id", sub("shared")}, {"vnets", sharedVnets}});
        Dict doc = scenario::armSwitchFile(controller().address(), output(), kBucket, app, "KELVO_TEST_CUTOVER_SECRET",
                                           accounts);
        // The options are copied into the file here, so a test that changes switchOptions_ must
        // call writeYaml or SetUp afterwards for the change to reach the command.
        doc["switch_traffic"] = switchOptions_;
        writeFile(yaml(), doc.dump());  // JSON is YAML
    }

    scenario::CommandOutcome run(std::vector<std::string> args) { return scenario::runArmSwitchTraffic(yaml(), args); }

    std::string output() const { return dir_.file("out"); }
    std::string yaml() const { return dir_.file("switch.yaml"); }
    std::string folder(const std::string& subscription) const { return output() + "/" + sub(subscription); }
    std::string record(const std::string& subscription) const { return folder(subscription) + "/tmp/revert.json"; }
    std::string script(const std::string& subscription) const {
        return folder(subscription) + "/terraform-import-associations.sh";
    }
    // Reads the command's log file rather than its console output. SetUp deletes the file with the
    // rest of the output folder, so each case of a table sees only its own lines.
    Lines logged() const { return scenario::splitLines(readFile(output() + "/log/kelvo.log")); }
    bool logs(const std::string& text) const {
        // The text may stand anywhere within one line, so a test can ask for the telling part of a
        // message and leave out what the logger puts before it. Text that would span two lines is
        // never found.
        const Lines lines = logged();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }

    void freshBucket() const {
        testsupport::moto::MotoServer::shared().reset();
        // A fatal assertion in a helper ends only the helper. When SetUp is called by hand from a
        // loop, a failure here is reported and the case still goes on.
        ASSERT_TRUE(kelvo::Aws::createBucketIfneeded(base::yaml::loadFile(yaml())));
    }

    static Lines bucketKeys() { return scenario::backupKeys(kBucket); }
    Lines prodKeys() const {
        Lines keys = bucketKeys();
        // The slash after the subscription id is part of the prefix, so only keys inside prod's
        // own folder are left.
        std::erase_if(keys, [&](const std::string& key) { return !key.starts_with("kelvo/" + sub("prod") + "/"); });
        return keys;
    }
    static bool inBucket(const std::string& key) { return scenario::inBackup(kBucket, key); }

    // The fake's configuration with member order left out: a re-created resource may list its
    // members in another order.
    nlohmann::json cloudView() const { return nlohmann::json::parse(fake_->world().configuration().dump()); }

    // Counts the requests since the last reset of the controller, so two runs with no
    // freshController between them are counted together.
    std::size_t controllerCalls(const std::string& action) const { return scenario::actionCount(controller(), action); }

    testsupport::TempDir dir_;
    base::clock::FakeClock clock_;
    // SetUp does not touch this member, so a value set by a test survives the SetUp calls of its
    // loop. Each test starts from this default because it gets a fixture object of its own.
    Dict switchOptions_ = {{"manage_terraform_import", false}};
};

// The script as an earlier release wrote it: without the VNet heads.
void withoutHeads(const std::string& path) {
    // Every line that begins with a hash and a space is dropped, not just the VNet heads. A first
    // line such as "#!/bin/sh" has no space after the hash and would stay. Each kept line ends in
    // a newline in the result.
    std::string text;
    for (const std::string& line : scenario::splitLines(readFile(path)))
        if (!line.starts_with("# ")) text += line + "\n";
    writeFile(path, text);
}

// Both texts follow the account id in the log line. The tests put the id in front, so an alert
// about shared cannot pass for one about prod.
const std::string kFoundAlert = ". Please revert first (switch_traffic --revert) before rerunning switch_traffic for this account.";
const std::string kNotFoundAlert = ", nothing to revert for this account.";

TEST_F(ArmSwitchTraffic, TheRevertRecordDecidesWhichAccountsEachDirectoryWorksOn) {
    // One row is a direction and a place where prod's record lies before the run. An empty alert
    // also means that prod is expected to be worked on; the checks below take prodWorked from it.
    struct Case {
        std::string name;
        bool revert;
        bool prodRecord;    // prod's revert.json on disk before the run
        bool prodInBucket;  // only in the bucket, fetched with --s3download
        std::string alert;  // the warning for prod, empty for none
        bool prodRecordAfter;
    };
    // A record with no VNets in it. It is enough here because this test asks whether a record
    // exists, not what it puts back.
    const Dict stored = kelvo::arm::Terraform::defaultRevertInfo();
    for (const Case& c : std::vector<Case>{
             {"forward, no record", false, false, false, "", true},
             {"forward, a record", false, true, false, "**Alert** revert.json found for account " + sub("prod") + kFoundAlert, true},
             {"forward, the record in the bucket", false, false, true,
              "**Alert** revert.json found for account " + sub("prod") + kFoundAlert, true},
             {"revert, no record", true, false, false,
              "**Alert** revert.json NOT found for account " + sub("prod") + kNotFoundAlert, false},
             {"revert, a record", true, true, false, "", false},
             {"revert, the record in the bucket", true, false, true, "", false},
         }) {
        SCOPED_TRACE(c.name);
        SetUp();
        // No run would write this exact line, so finding the same text afterwards shows that the
        // script was left alone. Existence by itself would not tell, as a forward run writes a
        // script of the same name.
        const std::string scriptText = "terraform import 'module.vnet-a.x' 'y'\n";
        writeFile(script("prod"), scriptText);
        // The bucket rows need the file on disk too, for a moment: the upload below takes what
        // lies in prod's folder, and then the local copy is removed.
        if (c.prodRecord || c.prodInBucket) writeFile(record("prod"), stored.dump(2));
        // Shared always has the record the direction wants, so the run goes on past prod.
        if (c.revert) writeFile(record("shared"), stored.dump(2));
        if (c.prodInBucket) {
            kelvo::Aws::uploadAllFiles("switch", base::yaml::loadFile(yaml()), folder("prod"));
            fs::remove(record("prod"));
            ASSERT_TRUE(inBucket("kelvo/" + sub("prod") + "/tmp/revert.json"));
        }
        // Taken after the upload, so the keys placed there by the bucket rows count as already
        // present when the test checks that a refused account added nothing.
        const Lines prodKeysBefore = prodKeys();
        freshController();

        std::vector<std::string> args = {"--s3backup"};
        if (c.revert) args.push_back("--revert");
        if (c.prodInBucket) args.push_back("--s3download");
        const auto outcome = run(args);

        EXPECT_EQ(outcome.status, 0) << fmt::format("{}", fmt::join(outcome.console, "\n"));
        if (c.alert.empty()) {
            // The account id and the start of the alert are searched together. The shared account
            // may have a line of its own in the same log without upsetting this check.
            EXPECT_FALSE(logs(" for account " + sub("prod") + kFoundAlert));
            EXPECT_FALSE(logs(" for account " + sub("prod") + kNotFoundAlert));
        } else {
            EXPECT_TRUE(logs(c.alert)) << c.alert;
        }
        EXPECT_EQ(fs::exists(record("prod")), c.prodRecordAfter);
        EXPECT_EQ(fs::exists(record("shared")), !c.revert) << "shared: stored forward, removed on revert";
        const bool prodWorked = c.alert.empty();
        // A turned-away account keeps its scripts and gets no upload; a worked one loses the
        // old association script (a forward run writes it anew) and is backed up.
        EXPECT_EQ(fs::exists(script("prod")) && readFile(script("prod")) == scriptText, !prodWorked);
        if (prodWorked) {
            // The log's copy in the bucket is the sign of a backup in both directions, as a revert
            // leaves no record behind that could be looked for.
            EXPECT_TRUE(inBucket("kelvo/" + sub("prod") + "/tmp/switch-kelvo.log"));
        } else {
            EXPECT_EQ(prodKeys(), prodKeysBefore);
        }
        // A finished revert must also clear the bucket. If the old record stayed there, the next
        // forward run with --s3download would fetch it and refuse the account.
        if (c.revert && prodWorked) {
            EXPECT_FALSE(inBucket("kelvo/" + sub("prod") + "/tmp/revert.json"));
            EXPECT_FALSE(inBucket("kelvo/" + sub("prod") + "/terraform-import-associations.sh"));
        }
        EXPECT_EQ(controllerCalls("list_primary_and_ha_spoke_gateways"), c.revert ? 0u : 1u)
            << "once per forward run, never in a revert";
    }
}

TEST_F(ArmSwitchTraffic, ADryRunWithS3DownloadSeesARecordThatIsOnlyInTheBucket) {
    Dict stored = kelvo::arm::Terraform::defaultRevertInfo();
    // This range appears nowhere but in the uploaded record, so a log line that names it proves
    // that the record's contents were read, not merely that the key was found.
    stored["gw_adv_cidr"]["spoke-vnet-a"] = Dict::array({"10.9.0.0/16"});
    // Without a size for its file, vnet-a would count as not switched and the revert would leave
    // its gateway's CIDRs alone, so the expected line would not appear.
    stored["vnetid-tf-size"][folder("prod") + "/vnet-a.tf"] = kUnswitched.size();
    for (const bool revert : {false, true}) {
        SCOPED_TRACE(revert ? "revert" : "forward");
        SetUp();
        writeFile(record("prod"), stored.dump(2));
        kelvo::Aws::uploadAllFiles("switch", base::yaml::loadFile(yaml()), folder("prod"));
        fs::remove(record("prod"));
        const Lines keysBefore = bucketKeys();
        // Taken after the local record was removed. A record that the download left in the folder
        // would therefore show up as a difference at the end.
        auto filesBefore = scenario::fileTree(output());
        freshController();

        std::vector<std::string> args = {"--dry_run", "--s3download"};
        if (revert) args.push_back("--revert");
        const auto outcome = run(args);
        EXPECT_EQ(outcome.status, 0) << fmt::format("{}", fmt::join(outcome.console, "\n"));
        EXPECT_EQ(logs("**Alert** revert.json found for account " + sub("prod") + kFoundAlert), !revert);
        EXPECT_FALSE(logs("**Alert** revert.json NOT found for account " + sub("prod")));
        EXPECT_EQ(logs("- Revert spoke-vnet-a advertized cidrs to 10.9.0.0/16"), revert) << "the bucket's record read";
        auto filesAfter = scenario::fileTree(output());
        for (auto* tree : {&filesBefore, &filesAfter})
            std::erase_if(*tree, [](const auto& file) { return file.first.starts_with("log/"); });
        EXPECT_EQ(filesAfter, filesBefore) << "nothing written to the account folders";
        EXPECT_EQ(bucketKeys(), keysBefore);
    }
}

// The account folders' own files: what a revert must give back byte for byte. The logs and
// the temporary folders (the copies of the association scripts stay there) are left out.
std::map<std::string, std::string> accountFiles(const std::string& output) {
    auto files = scenario::fileTree(output);
    std::erase_if(files, [](const auto& file) {
        return file.first.starts_with("log/") || file.first.find("/tmp/") != std::string::npos;
    });
    return files;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a replacement that contains the search text
    // is not replaced again. The search text must not be empty, since an empty text is found at
    // every position and the loop would not end.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

TEST_F(ArmSwitchTraffic, AForwardRunRecordsWhatItChangedAndARevertPutsItAllBack) {
    const nlohmann::json cloudBefore = cloudView();
    const auto filesBefore = accountFiles(output());
    // The default listing is empty. This one gives spoke-vnet-a a range to be recorded, so the
    // revert has a value to send back instead of clearing the list.
    const Dict spokes = Dict::array({{{"name", "spoke-vnet-a"}, {"include_cidr_list", Dict::array({"172.16.0.0/16"})}}});
    controller().script("list_primary_and_ha_spoke_gateways",
                        {fakes::ControllerReply::json({{"return", true}, {"results", spokes}})});
    switchOptions_["delete_peering"] = "yes";
    writeYaml();

    const auto forward = run({});
    ASSERT_EQ(forward.status, 0) << fmt::format("{}", fmt::join(forward.console, "\n"));
    std::string stored = readFile(record("prod"));
    // The temporary folder and the subscription ids are replaced by fixed marks, so that the
    // fixture can be compared byte for byte. A path in the record then reads
    // "<out>/<prod>/vnet-a.tf".
    replaceAll(stored, output(), "<out>");
    replaceAll(stored, sub("prod"), "<prod>");
    replaceAll(stored, sub("shared"), "<shared>");
    EXPECT_EQ(stored, readFile(std::string(KELVO_TEST_FIXTURES) + "/arm_switch_traffic/revert.json"));
    // Only the word changes and nothing is appended, as vnet-h has no subnets in this world.
    EXPECT_EQ(readFile(folder("prod") + "/vnet-h.tf"), "module \"vnet\" {\n  switch_traffic          = true\n}\n");
    EXPECT_NE(cloudView(), cloudBefore) << "the hub connection is gone";

    const auto back = run({"--revert"});
    EXPECT_EQ(back.status, 0) << fmt::format("{}", fmt::join(back.console, "\n"));
    EXPECT_EQ(cloudView(), cloudBefore);
    // The world and the files are compared separately because each can fail alone: a hub
    // connection may be back while a VNet file still says true, or the other way round.
    EXPECT_EQ(accountFiles(output()), filesBefore);
    EXPECT_FALSE(fs::exists(record("prod")));
    EXPECT_TRUE(logs("- Revert spoke-vnet-a advertized cidrs to 172.16.0.0/16"));
}

TEST_F(ArmSwitchTraffic, AStoppedForwardRunLeavesTheRecordOfWhatItChangedForTheRevert) {
    const auto filesBefore = accountFiles(output());
    writeYaml(nullptr, "hub-2");  // vnet-h's hub is another: the run stops there
    const auto stopped = run({});
    // Status 1 is a run that ended early. Status 40, which other tests expect, is a run that
    // logged an error and went on with the next VNet or account.
    EXPECT_EQ(stopped.status, 1);
    const Dict kept = Dict::parse(readFile(record("prod")));
    // 51 is the size of the file once it says true; the unswitched text has 52. The size recorded
    // is thus the one after the flip, and the revert uses it to find where the original part of
    // the file ends.
    EXPECT_EQ(kept["vnetid-tf-size"],
              (Dict{{folder("prod") + "/vnet-a.tf", 51}, {folder("prod") + "/vnet-h.tf", 51}}));
    // An empty list and a missing key differ. vnet-a was handled and had no hub connection, while
    // vnet-h has no key because the run stopped before its connection was recorded.
    EXPECT_EQ(kept["vhc_list"], (Dict{{sub("prod") + ":vnet-a", Dict::array()}})) << "nothing of vnet-h was deleted";
    EXPECT_FALSE(fs::exists(record("shared"))) << "not reached";

    writeYaml();
    // The status is 0 although prod is turned away: a record that is already there gives a
    // warning, not an error. Shared has no record yet and is switched by this run, so the revert
    // below has both accounts to put back.
    EXPECT_EQ(run({}).status, 0);
    EXPECT_TRUE(logs("**Alert** revert.json found for account " + sub("prod") + kFoundAlert));
    const auto back = run({"--revert"});
    EXPECT_EQ(back.status, 0) << fmt::format("{}", fmt::join(back.console, "\n"));
    EXPECT_EQ(accountFiles(output()), filesBefore);
}

TEST_F(ArmSwitchTraffic, ARevertGivesEachGatewayTheAdvertisedCidrsOfTheRecord) {
    struct Case {
        std::string name;
        Dict vnetA;      // the YAML entry of vnet-a
        Dict recorded;   // gw_adv_cidr of the record
        std::string line;  // empty: none for spoke-vnet-a
        // No value means that no edit may be sent for spoke-vnet-a. An empty string means that an
        // edit is sent with an empty list, which takes all its advertised ranges away.
        std::optional<std::string> sent;
        // Rows that leave this out get true. With false the record has no entry for the VNet's
        // file, which is how the revert tells that the VNet was never flipped.
        bool flipped = true;  // the record holds vnet-a's file size
    };
    const Dict plain = {{"vnet_name", "vnet-a"}, {"resource_group", "rg-net"}};
    Dict skipping = plain;
    skipping["skip_transit_attachment"] = true;
    for (const Case& c : std::vector<Case>{
             {"two recorded", plain, {{"spoke-vnet-a", Dict::array({"10.1.0.0/16", "10.2.0.0/16"})}},
              "- Revert spoke-vnet-a advertized cidrs to 10.1.0.0/16,10.2.0.0/16", "10.1.0.0/16,10.2.0.0/16"},
             {"none recorded", plain, Dict::object(), "- Revert spoke-vnet-a advertized cidrs to NO advertized cidr", ""},
             {"an empty list recorded", plain, {{"spoke-vnet-a", Dict::array()}},
              "- Revert spoke-vnet-a advertized cidrs to NO advertized cidr", ""},
             {"no transit attachment", skipping, {{"spoke-vnet-a", Dict::array({"10.1.0.0/16"})}}, "", std::nullopt},
             {"a VNet the forward run stopped before flipping", plain, {{"spoke-vnet-a", Dict::array({"10.1.0.0/16"})}},
              "- vnet-a was not switched, spoke-vnet-a keeps its advertized cidrs", std::nullopt, false},
             {"nothing of vnet-a recorded", plain, Dict::object(),
              "- vnet-a is not switched and revert.json holds nothing of it -- skipped", std::nullopt, false},
         }) {
        SCOPED_TRACE(c.name);
        SetUp();
        writeYaml(Dict::array({c.vnetA}));
        Dict stored = kelvo::arm::Terraform::defaultRevertInfo();
        stored["gw_adv_cidr"] = c.recorded;
        // The 52 bytes of the file as SetUp wrote it. The entry is what marks vnet-a as switched
        // here, while the file itself still says false.
        if (c.flipped) stored["vnetid-tf-size"][folder("prod") + "/vnet-a.tf"] = kUnswitched.size();
        writeFile(record("prod"), stored.dump());
        writeFile(record("shared"), kelvo::arm::Terraform::defaultRevertInfo().dump());
        const auto outcome = run({"--revert"});
        EXPECT_EQ(outcome.status, 0) << fmt::format("{}", fmt::join(outcome.console, "\n"));
        EXPECT_EQ(logs("- Revert spoke-vnet-a advertized cidrs to"), c.sent.has_value())
            << fmt::format("{}", fmt::join(outcome.console, "\n"));
        if (!c.line.empty()) {
            EXPECT_TRUE(logs(c.line)) << c.line;
        }
        std::optional<std::string> sent;
        // The presence of the field is tested before it is read, as not every request needs to
        // carry an action. If several edits were sent for this gateway, the last one is kept.
        for (const auto& request : controller().requests())
            if (request.hasField("action") && request.field("action") == "edit_gateway_advertised_cidr" &&
                request.field("gateway_name") == "spoke-vnet-a")
                sent = request.field("cidr");
        EXPECT_EQ(sent, c.sent);
    }
}

// Only vnet-a's gateway refuses its CIDRs: the record keeps vnet-a and loses vnet-h, which is
// back; the next revert finishes vnet-a and passes vnet-h over.
TEST_F(ArmSwitchTraffic, ARevertThatCannotPutEverythingBackKeepsItsRecordForTheNextOne) {
    const nlohmann::json cloudBefore = cloudView();
    const auto filesBefore = accountFiles(output());
    ASSERT_EQ(run({"--s3backup"}).status, 0);
    // Each of vnet-a's 30 tries refused, then every edit accepted.
    std::vector<fakes::ControllerReply> replies(30, fakes::ControllerReply::json({{"return", false}}));
    // vnet-a comes first in the YAML and uses up the 30 refusals, so reply 31 goes to vnet-h's
    // gateway and accepts. With one refusal fewer vnet-a would succeed on its last try, and with
    // one more vnet-h would be refused once as well.
    replies.push_back(fakes::ControllerReply::json({{"return", true}}));
    controller().script("edit_gateway_advertised_cidr", replies);

    const auto failed = run({"--revert", "--s3backup"});
    // The refused gateway does not stop the run: vnet-h is still put back, which the kept record
    // shows by no longer naming it.
    EXPECT_EQ(failed.status, 40);
    EXPECT_TRUE(logs("  **Error** Failed to configure spoke-vnet-a with advertized cidrs -  spoke-vnet-a connection to "
                     "transit is not ready"));
    EXPECT_TRUE(logs("**Error** revert of account " + sub("prod") + " is not complete, revert.json kept for the next revert"));
    EXPECT_TRUE(fs::exists(record("prod")));
    EXPECT_TRUE(inBucket("kelvo/" + sub("prod") + "/tmp/revert.json"));
    const std::string kept = readFile(record("prod"));
    EXPECT_NE(kept.find("vnet-a"), std::string::npos) << kept;
    EXPECT_EQ(kept.find("vnet-h"), std::string::npos) << kept;

    // Drops what is left of the scripted replies, so vnet-a's edit is accepted at the first try.
    freshController();
    const auto again = run({"--revert", "--s3backup"});
    EXPECT_EQ(again.status, 0) << fmt::format("{}", fmt::join(again.console, "\n"));
    EXPECT_TRUE(logs("- vnet-h is not switched and revert.json holds nothing of it -- skipped"));
    EXPECT_EQ(cloudView(), cloudBefore);
    EXPECT_EQ(accountFiles(output()), filesBefore) << "the VNet files are not cut a second time";
    EXPECT_FALSE(inBucket("kelvo/" + sub("prod") + "/tmp/revert.json"));
}

// A VNet file whose recorded part was rewritten (a formatter pass) is not cut mid-block: it
// keeps saying switched, with its record, until it is mended and the revert run again.
TEST_F(ArmSwitchTraffic, AVnetFileChangedSinceTheSwitchIsLeftForTheNextRevert) {
    const auto filesBefore = accountFiles(output());
    ASSERT_EQ(run({}).status, 0);
    const std::string vnetFile = folder("prod") + "/vnet-a.tf";
    // Kept to play the mending later: the revert accepts the file only when it begins with the
    // bytes that were recorded.
    const std::string switched = readFile(vnetFile);
    // It says the same as the switched file, but the run of spaces before the equals sign is gone.
    // The offsets therefore no longer fit, and cutting at the recorded size could remove part of
    // the lines added by hand.
    const std::string reformatted = "module \"vnet\" {\n  switch_traffic = true\n}\n\n# added by hand\n";
    writeFile(vnetFile, reformatted);

    const auto refused = run({"--revert"});
    EXPECT_EQ(refused.status, 40);
    EXPECT_TRUE(logs("  **Error** " + vnetFile + " no longer starts with the " + std::to_string(switched.size()) +
                     " bytes recorded; not cut"));
    EXPECT_EQ(readFile(vnetFile), reformatted);
    EXPECT_TRUE(fs::exists(record("prod")));

    // Putting the recorded bytes back is enough. The record was kept, so the second revert has
    // what it needs to finish and only then removes it.
    writeFile(vnetFile, switched);
    const auto again = run({"--revert"});
    EXPECT_EQ(again.status, 0) << fmt::format("{}", fmt::join(again.console, "\n"));
    EXPECT_EQ(accountFiles(output()), filesBefore);
    EXPECT_FALSE(fs::exists(record("prod")));
}

// A VNet file that says true with no size in the record (an earlier release stopped between
// its save and the one after the flip): without association blocks it is flipped back, as
// nothing was appended; with them it is left as it is, with its error line and the record.
TEST_F(ArmSwitchTraffic, AFileSwitchedWithoutARecordedSizeIsCutOnlyWhenNothingWasAppended) {
    const std::string switched = "module \"vnet\" {\n  switch_traffic          = true\n}\n";
    // The resource type is what marks the file as holding appended blocks. With no recorded size,
    // nothing says where the original text ends and this block begins.
    const std::string block = "resource \"azurerm_subnet_route_table_association\" \"vnet-a_app_rt\" {\n}\n";
    struct Case {
        std::string name;
        std::string file;
        int status;
        std::string after;
        bool recordKept;
    };
    for (const Case& c : std::vector<Case>{
             {"nothing appended", switched, 0, kUnswitched, false},
             {"association blocks appended", switched + block, 40, switched + block, true},
         }) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Only vnet-a is named for prod, so the status and the record depend on its file alone.
        writeYaml(Dict::array({{{"vnet_name", "vnet-a"}, {"resource_group", "rg-net"}}}));
        const std::string vnetFile = folder("prod") + "/vnet-a.tf";
        writeFile(vnetFile, c.file);
        writeFile(record("prod"), kelvo::arm::Terraform::defaultRevertInfo().dump());
        writeFile(record("shared"), kelvo::arm::Terraform::defaultRevertInfo().dump());
        const auto outcome = run({"--revert"});
        EXPECT_EQ(outcome.status, c.status) << fmt::format("{}", fmt::join(outcome.console, "\n"));
        EXPECT_EQ(readFile(vnetFile), c.after);
        EXPECT_EQ(logs("  **Error** " + vnetFile + " holds subnet associations and no size is recorded for it; not cut"),
                  c.recordKept);
        EXPECT_EQ(fs::exists(record("prod")), c.recordKept);
    }
}

// With manage_terraform_import the undo lines of each VNet run once per record: a revert run
// again after one that logged an error does not ask Terraform to forget what its state no
// longer holds.
TEST_F(ArmSwitchTraffic, ARevertRunAgainRunsEachUndoLineOnce) {
    const testsupport::FakeTerraform terraform(dir_.file("tf"), env_);
    switchOptions_["manage_terraform_import"] = true;
    writeYaml();
    ASSERT_EQ(run({}).status, 0);
    // No VNet here has a subnet, so each adds just one import, that of its gateway's attachment to
    // the transit gateway.
    EXPECT_EQ(terraform.state().size(), 3u) << "the attachments of vnet-a, vnet-h and vnet-s";
    // A single refusing reply answers every try of every gateway, so this revert cannot finish for
    // any VNet that needs its CIDRs set.
    controller().script("edit_gateway_advertised_cidr", {fakes::ControllerReply::json({{"return", false}})});
    EXPECT_EQ(run({"--revert"}).status, 40);
    // The undo lines ran although the revert failed. That is the situation the test needs: the
    // record stays, but the Terraform state no longer holds the imports.
    EXPECT_EQ(terraform.state(), Lines{});
    const std::size_t calls = terraform.calls().size();

    freshController();
    const auto again = run({"--revert"});
    EXPECT_EQ(again.status, 0) << fmt::format("{}", fmt::join(again.console, "\n"));
    // The count is the same as before the second revert, so no Terraform call was made at all, not
    // even one that would have failed.
    EXPECT_EQ(terraform.calls().size(), calls);
    EXPECT_FALSE(fs::exists(record("prod")));
}

// Scripts of an earlier release: no VNet heads, and once run the account-wide note. Their undo
// lines may be any VNet's: a revert of some VNets runs none of them and leaves the scripts, the
// revert of the rest runs them all and removes the scripts. The account-wide note counts for
// every VNet: no line runs again.
TEST_F(ArmSwitchTraffic, UndoLinesOfAnEarlierReleaseRunWithTheRevertOfTheLastVnet) {
    const testsupport::FakeTerraform terraform(dir_.file("tf"), env_);
    switchOptions_["manage_terraform_import"] = true;
    writeYaml();
    const std::string undoScript = folder("prod") + "/tmp/terraform-undo-import-associations.sh";
    for (const bool noted : {false, true}) {
        SCOPED_TRACE(noted ? "the note of an earlier release" : "scripts without heads");
        SetUp();
        writeYaml();
        ASSERT_EQ(run({}).status, 0);
        // The import script and its undo script both lose their heads, so nothing in either still
        // ties a line to a VNet.
        withoutHeads(script("prod"));
        withoutHeads(undoScript);
        const std::string imports = readFile(script("prod"));
        if (noted) {
            // The note goes into the real record of the forward run, so everything else the revert
            // needs is still there.
            Dict kept = Dict::parse(readFile(record("prod")));
            kept["removed"] = {{"state of the association imports", "done"}};
            writeFile(record("prod"), kept.dump(2));
            // The note says that the undo lines have run, so the fake state is emptied to match.
            // If a line ran again now, it would ask Terraform to remove something that is not
            // there.
            terraform.setState({});
        }
        // vnet-s, of the other subscription, goes with the first revert.
        const Lines prodState = noted ? Lines{}
                                      : Lines{"module.vnet-a.norvalis_spoke_transit_attachment.attachment[0]",
                                              "module.vnet-h.norvalis_spoke_transit_attachment.attachment[0]"};

        writeYaml(Dict::array({{{"vnet_name", "vnet-a"}, {"resource_group", "rg-net"}}}));
        ASSERT_EQ(run({"--revert"}).status, 0);
        // In the first round both attachments of prod are still in the state, although vnet-a has
        // been reverted: without heads there is no telling which line is vnet-a's.
        EXPECT_EQ(terraform.state(), prodState);
        EXPECT_EQ(readFile(script("prod")), imports);

        // Names vnet-a and vnet-h again. vnet-a is back already and is passed over, which makes
        // vnet-h the last VNet to revert, and the undo lines may then run.
        writeYaml();
        ASSERT_EQ(run({"--revert"}).status, 0);
        EXPECT_EQ(terraform.state(), Lines{});
        EXPECT_FALSE(fs::exists(script("prod")));
        EXPECT_FALSE(fs::exists(record("prod")));
        EXPECT_EQ(logs("- Undo of the association imports already run -- skipped"), noted);
    }
}

// Lines before the first head may be any VNet's: while they have not run, a revert that finds
// no section of its VNet does not note that VNet's imports as undone, so the revert that then
// finds the undo script lost still alerts for it.
TEST_F(ArmSwitchTraffic, ImportsBeforeTheFirstHeadAreNotNotedAsUndoneBeforeTheyRun) {
    const testsupport::FakeTerraform terraform(dir_.file("tf"), env_);
    switchOptions_["manage_terraform_import"] = true;
    writeYaml();
    ASSERT_EQ(run({}).status, 0);
    const std::string undoScript = folder("prod") + "/tmp/terraform-undo-import-associations.sh";
    // Only the undo script loses its heads. The import script keeps them, so its lines can still
    // be matched to their VNets.
    withoutHeads(undoScript);
    writeYaml(Dict::array({{{"vnet_name", "vnet-a"}, {"resource_group", "rg-net"}}}));
    ASSERT_EQ(run({"--revert"}).status, 0);

    // The undo lines have not run up to here, as vnet-h was still switched. With the script gone
    // they never can, and a note left for vnet-a by the first revert would have hidden that.
    fs::remove(undoScript);
    writeYaml();
    ASSERT_EQ(run({"--revert"}).status, 0);
    EXPECT_TRUE(logs("**Alert** the association imports of vnet-a may still be in the Terraform state"));
}

TEST_F(ArmSwitchTraffic, NoAccountWorkedOnMeansNoControllerListing) {
    // An empty object is enough: a forward run turns an account away because the file exists,
    // whatever it holds.
    writeFile(record("prod"), "{}");
    writeFile(record("shared"), "{}");
    ASSERT_EQ(run({}).status, 0);
    EXPECT_EQ(controllerCalls("list_primary_and_ha_spoke_gateways"), 0u);
    EXPECT_EQ(controllerCalls("login"), 1u) << "the login still happens";
}

// Costs that must not grow with the VNets of a subscription: its route tables are listed once
// per run, in either direction (the steps change which subnets use a table, never which tables
// there are), and each VNet adds the same one write of revert.json to a forward run (before its
// file is flipped, with the size the flip gives it), whatever it records.
TEST_F(ArmSwitchTraffic, MoreVnetsCostNoMoreRouteTableListingsAndTheSameRecordWritesEach) {
    // prod with n VNets, each with two subnets on its table and the copy tagged for it.
    const auto seed = [&](int n) {
        Dict tables = Dict::object(), vnets = Dict::object(), entries = Dict::array();
        for (int v = 0; v < n; ++v) {
            const std::string name = fmt::format("vnet-{}", v), table = "rt-" + name;
            tables[table] = Dict::object();
            // The tags tie the copy to its VNet and to the table it was made from. For vnet-0 the
            // table is rt-vnet-0 and its copy norvalis-rt-vnet-0, tagged vnet-0 and org_rt-vnet-0.
            tables["norvalis-" + table] = {{"tags", {{"vnet", name}, {"Org_RT", "org_" + table}}}};
            tables[name + "-default"] = Dict::object();
            vnets[name] = {{"addressSpace", Dict::array({fmt::format("10.{}.0.0/16", v)})},
                           {"subnets",
                            {{"app", {{"prefix", fmt::format("10.{}.1.0/24", v)}, {"routeTable", table}}},
                             {"db", {{"prefix", fmt::format("10.{}.2.0/24", v)}, {"routeTable", table}}}}}};
            entries.push_back({{"vnet_name", name}, {"resource_group", "rg-net"}});
            writeFile(folder("prod") + "/" + name + ".tf", kUnswitched);
        }
        writeFile(folder("shared") + "/vnet-s.tf", kUnswitched);
        // The shared world is loaded afresh and only prod's network group is changed, so the hub,
        // the second subscription and the application stay as in the other tests.
        Dict world = base::yaml::loadText(kWorld);
        Dict& net = world["subscriptions"]["prod"]["resourceGroups"]["rg-net"];
        net["routeTables"] = tables;
        net["vnets"] = vnets;
        // The peering and the hub connection name vnet-a and vnet-h, which are no longer in this
        // world, so both have to go before it is seeded.
        world.erase("peerings");
        net["virtualWans"]["wan-1"]["hubs"]["hub-1"].erase("connections");
        seedWorld(world.dump());
        // Seeding made a new world, so the secret is set from it once more, as in SetUp.
        env_.set("KELVO_TEST_CUTOVER_SECRET", world_.app("migrator").secret);
        writeYaml(entries);
    };
    const auto listings = [&] {
        const std::string path = "/subscriptions/" + sub("prod") + "/providers/Microsoft.Network/routeTables";
        const auto requests = fake_->requests();
        return std::count_if(requests.begin(), requests.end(), [&](const auto& request) {
            // A request that carries a skip token asks for a further page of a listing already
            // counted. Leaving it out keeps the count at one per listing, however many pages the
            // tables fill.
            const bool nextPage = std::any_of(request.query.begin(), request.query.end(),
                                              [](const auto& q) { return q.first == "$skiptoken"; });
            // The path must match as a whole, so only the listing across the subscription counts,
            // not the reading of a single table or of one group's tables.
            return request.method == "GET" && request.path == path && !nextPage;
        });
    };
    std::map<int, int> writes;
    for (int n : {1, 4}) {
        SCOPED_TRACE(fmt::format("{} VNets", n));
        fs::remove_all(output());
        seed(n);
        // The folder has to exist before the renames into it can be watched, and the run would
        // otherwise be the first to create it.
        fs::create_directories(folder("prod") + "/tmp");
        for (const bool back : {false, true}) {
            fake_->clearRequests();
            // Made anew for each run, so the count holds the renames of that run alone. A write of
            // revert.json shows up here as a rename onto that name.
            testsupport::RenamesInto renames(folder("prod") + "/tmp");
            const auto outcome = run(back ? Lines{"--revert"} : Lines{});
            ASSERT_EQ(outcome.status, 0) << fmt::format("{}", fmt::join(outcome.console, "\n"));
            EXPECT_EQ(listings(), 1) << (back ? "revert" : "forward");
            if (!back) writes[n] = renames.count("revert.json");
        }
    }
    // Four VNets against one is three more, each with one write. Writes that a run makes whatever
    // the number of VNets are in both counts and cancel out, so the test does not fix their
    // number.
    EXPECT_EQ(writes[4] - writes[1], 3 * 1);
}

TEST_F(ArmSwitchTraffic, OnlyTheVnetsTheYamlNamesInTheirResourceGroupAreWorkedOn) {
    struct Case {
        std::string name;
        Dict entry;
        bool worked;
    };
    for (const Case& c : std::vector<Case>{
             {"name and group as Azure has them", {{"vnet_name", "vnet-a"}, {"resource_group", "rg-net"}}, true},
             {"the group in other letter case", {{"vnet_name", "vnet-a"}, {"resource_group", "RG-NET"}}, true},
             {"no group", {{"vnet_name", "vnet-a"}}, true},
             {"another group", {{"vnet_name", "vnet-a"}, {"resource_group", "rg-other"}}, false},
             {"the name in other letter case", {{"vnet_name", "VNET-A"}, {"resource_group", "rg-net"}}, false},
             {"a VNet Azure does not have", {{"vnet_name", "vnet-x"}}, false},
         }) {
        SCOPED_TRACE(c.name);
        SetUp();
        writeYaml(Dict::array({c.entry}));
        const auto outcome = run({});
        // Naming a VNet that is not found is not an error: the run passes over it and still ends
        // with 0.
        EXPECT_EQ(outcome.status, 0) << fmt::format("{}", fmt::join(outcome.console, "\n"));
        // The heading is logged for a VNet that is worked on. It carries Azure's name, so the row
        // with the name in capitals would not match by accident.
        EXPECT_EQ(logs("    VNet Name :  vnet-a"), c.worked);
        EXPECT_FALSE(logs("    VNet Name :  vnet-h")) << "not named";
        EXPECT_TRUE(logs("    VNet Name :  vnet-s")) << "the other subscription";
    }
}

TEST_F(ArmSwitchTraffic, AForwardRunRefusesAVnetItsFileMarksAsSwitchedAndGoesOn) {
    // The file says true while no record exists, a state this tool leaves once the record of a
    // switch has been removed without a revert.
    writeFile(folder("prod") + "/vnet-a.tf", "module \"vnet\" {\n  switch_traffic          = true\n}\n");
    const auto outcome = run({});
    EXPECT_EQ(outcome.status, 40);
    EXPECT_TRUE(logs(
        "**Error** Cannot perform kelvo.arm.switch_traffic for vnet-a because the switch_traffic attribute is already "
        "set to true in vnet-a.tf and without a revert.json. Most likely this VNET has been migrated and "
        "kelvo.arm.cleanup has been done."));
    EXPECT_TRUE(logs("    VNet Name :  vnet-h")) << "the next VNet is worked on";
    // The refusal concerns vnet-a alone. vnet-h was switched in the same account, so a record must
    // be there for its revert.
    EXPECT_TRUE(fs::exists(record("prod")));

    // A revert does not ask the file.
    writeFile(record("shared"), kelvo::arm::Terraform::defaultRevertInfo().dump());
    EXPECT_EQ(run({"--revert"}).status, 0);
    EXPECT_FALSE(fs::exists(record("prod")));
}

// The controller refusing its list of spoke gateways: a forward run switches no VNet whose
// gateway's advertised CIDRs it would set, as it could not record them first, and says why; a
// VNet without a transit attachment needs no list and is switched; a revert reads none.
TEST_F(ArmSwitchTraffic, ARefusedSpokeListKeepsTheVnetsWhoseCidrsItWouldSetFromTheSwitch) {
    // The attachment is skipped for vnet-h only, so prod has one VNet that depends on the gateway
    // list and one that does not, and the two outcomes can be seen in one run.
    Dict skipping = {{"vnet_name", "vnet-h"}, {"resource_group", "rg-net"}, {"skip_transit_attachment", true}};
    writeYaml(Dict::array({{{"vnet_name", "vnet-a"}, {"resource_group", "rg-net"}}, skipping}));
    controller().script("list_primary_and_ha_spoke_gateways",
                        {fakes::ControllerReply::json({{"return", false}, {"reason", "gateway busy"}})});
    const auto forward = run({});
    EXPECT_EQ(forward.status, 40) << fmt::format("{}", fmt::join(forward.console, "\n"));
    // vnet-s belongs to the other subscription and fails with the same message, as the listing is
    // asked for once per run and serves every account.
    for (const std::string vnet : {"vnet-a", "vnet-s"}) {
        EXPECT_TRUE(logs("**Error** " + vnet +
                         " not switched: the controller did not list its spoke gateways: refused: gateway busy"))
            << vnet;
    }
    EXPECT_EQ(readFile(folder("prod") + "/vnet-a.tf"), kUnswitched);
    EXPECT_EQ(readFile(folder("shared") + "/vnet-s.tf"), kUnswitched);
    EXPECT_NE(readFile(folder("prod") + "/vnet-h.tf"), kUnswitched);
    // Neither call may be made for any VNet: two were not switched and the third has its
    // attachment skipped.
    EXPECT_EQ(controllerCalls("edit_gateway_advertised_cidr") + controllerCalls("attach_spoke_to_transit_gw"), 0u);

    const auto back = run({"--revert"});
    EXPECT_EQ(back.status, 0) << fmt::format("{}", fmt::join(back.console, "\n"));
    EXPECT_EQ(readFile(folder("prod") + "/vnet-h.tf"), kUnswitched);
    EXPECT_FALSE(fs::exists(record("prod")));
    // The controller was not reset between the two runs, so this count covers both.
    EXPECT_EQ(controllerCalls("list_primary_and_ha_spoke_gateways"), 1u) << "the forward run's alone";
}

// The connection as the revert record keeps it, then gone from the hub: the state a forward run
// leaves.
Dict takeHubConnectionAway(const testsupport::azure_world::AzureWorld& world, const std::string& subscription) {
    const auto app = world.app("migrator");
    const cloud::azure::NetworkManagementClient client(cloud::azure::ClientSecretCredential(app.tenant, app.clientId, app.secret),
                                                       subscription);
    // The connections are collected before the deletion, since afterwards the hub has none left to
    // serialize.
    std::vector<cloud::azure::HubVirtualNetworkConnection> connections;
    for (auto connection : client.hub_virtual_network_connections().list("rg-net", "hub-1"))
        connections.push_back(connection);
    // The deletion is a long-running operation. Waiting for its result makes sure that the
    // connection is gone before the caller takes its view of the cloud.
    client.hub_virtual_network_connections().begin_delete("rg-net", "hub-1", "conn-h").result();
    return kelvo::arm::res::VWanManager::getSerialize(connections);
}

TEST_F(ArmSwitchTraffic, ARevertPutsBackTheHubConnectionsItsRecordHolds) {
    const nlohmann::json switchedFrom = cloudView();
    Dict stored = kelvo::arm::Terraform::defaultRevertInfo();
    stored["vhc_list"][sub("prod") + ":vnet-h"] = takeHubConnectionAway(world_, sub("prod"));
    const nlohmann::json switched = cloudView();
    // Guards the rows below: if the deletion had changed nothing, both expected states would be
    // equal and the test could not fail.
    ASSERT_NE(switched, switchedFrom);
    writeFile(record("shared"), kelvo::arm::Terraform::defaultRevertInfo().dump());

    struct Case {
        std::string name;
        Dict record;
        nlohmann::json after;
    };
    // The rows share one world with no SetUp between them, so their order matters. The first must
    // leave the connection missing, and the second then finds it missing and puts it back. Turned
    // round, the first row would no longer begin in the state it expects to keep.
    for (const Case& c : std::vector<Case>{
             {"a record without the VNet's key", kelvo::arm::Terraform::defaultRevertInfo(), switched},
             {"the VNet's connection recorded", stored, switchedFrom},
         }) {
        SCOPED_TRACE(c.name);
        writeFile(record("prod"), c.record.dump(2));
        // Shared gets the same text. Its entries are keyed with prod's subscription id, so they
        // match no VNet of shared.
        writeFile(record("shared"), c.record.dump(2));
        fake_->clearRequests();
        const auto outcome = run({"--revert"});
        EXPECT_EQ(outcome.status, 0) << fmt::format("{}", fmt::join(outcome.console, "\n"));
        EXPECT_EQ(cloudView(), c.after);
        EXPECT_FALSE(fs::exists(record("prod")));
    }
}

TEST_F(ArmSwitchTraffic, ARecordThatDoesNotParseLeavesTheAccountForALaterRevert) {
    // Cut off after the first key, as a write that broke off halfway would leave it.
    writeFile(record("prod"), "{\"vnetid-tf-size\": ");
    writeFile(script("prod"), "terraform import 'module.vnet-a.x' 'y'\n");
    writeFile(record("shared"), kelvo::arm::Terraform::defaultRevertInfo().dump());
    const auto outcome = run({"--revert", "--s3backup"});
    EXPECT_EQ(outcome.status, 40);
    EXPECT_TRUE(logs("**Error** revert.json of account " + sub("prod") + " cannot be read, nothing reverted for this account"));
    // The broken record must stay byte for byte, because it is the only trace of what was switched
    // and someone may still mend it by hand.
    EXPECT_EQ(readFile(record("prod")), "{\"vnetid-tf-size\": ");
    EXPECT_TRUE(fs::exists(script("prod")));
    EXPECT_FALSE(inBucket("kelvo/" + sub("prod") + "/" + "vnet-a.tf")) << "no backup of a half-read account";
    EXPECT_FALSE(fs::exists(record("shared"))) << "the next account is reverted";
}

TEST_F(ArmSwitchTraffic, ADryRunLogsInListsAndChangesNothing) {
    Dict stored = kelvo::arm::Terraform::defaultRevertInfo();
    stored["vhc_list"][sub("prod") + ":vnet-h"] = takeHubConnectionAway(world_, sub("prod"));
    // The connection is already gone, so a revert that really ran would change this view. That
    // gives the revert half of the test something to catch.
    const nlohmann::json switched = cloudView();
    for (const bool revert : {false, true}) {
        SCOPED_TRACE(revert ? "revert" : "forward");
        // The forward pass runs first and without records. They are written only for the second
        // pass, as a forward run that found them would turn the accounts away and show nothing.
        if (revert) {
            writeFile(record("prod"), stored.dump(2));
            writeFile(record("shared"), stored.dump(2));
        }
        // Read after the records are written, so they belong to the files that must come through
        // unchanged. The revert pass thereby also checks that its records are not removed.
        const auto files = scenario::fileTree(output());
        fake_->clearRequests();
        freshController();
        std::vector<std::string> args = {"--dry_run", "--s3backup"};
        if (revert) args.push_back("--revert");
        const auto outcome = run(args);
        EXPECT_EQ(outcome.status, 0) << fmt::format("{}", fmt::join(outcome.console, "\n"));
        // No changing request reached the fake Azure. The comparison of views that follows could
        // miss a change that was made and then undone within the run.
        EXPECT_EQ(writes(), Lines{});
        EXPECT_EQ(cloudView(), switched);
        EXPECT_EQ(controllerCalls("login"), 1u);
        EXPECT_EQ(controllerCalls("list_primary_and_ha_spoke_gateways"), revert ? 0u : 1u);
        // The login takes two requests. A forward run adds one listing, which makes three, and a
        // revert adds none. An edit or attach call in either direction would raise the total.
        EXPECT_EQ(controller().requests().size(), revert ? 2u : 3u)
            << "the login pair and, in a forward run, the listing only";
        auto after = scenario::fileTree(output());
        auto before = files;
        for (auto* tree : {&after, &before})
            std::erase_if(*tree, [](const auto& file) { return file.first.starts_with("log/"); });
        EXPECT_EQ(after, before);
        // The run was given --s3backup, so an empty bucket shows that the dry run holds back the
        // upload too.
        EXPECT_EQ(bucketKeys(), Lines{});
    }
}

}  // namespace
