// kelvo.arm.prestage on the fake Azure: the start-up stops, and a forward run undone by a
// revert, next to a table of the default name in another resource group and beside a default
// table that someone else made.
#include "kelvo/arm/_stage_prep.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cloud/azure/credentials.hpp"
#include "kelvo/testreset.hpp"
#include "scenario/command_run.hpp"
#include "scenario/prestage_file.hpp"
#include "support/azure_fixture.hpp"
#include "support/tempdir.hpp"

namespace {

using base::Dict;
using Lines = std::vector<std::string>;

// app (in rg-net) has a subnet on rg-other's app-default-rt; gwnet holds a spoke gateway;
// unlisted is not in the file; spoke's spoke subnet is still empty.
const char* const kWorld = R"(
tenants:
  contoso:
    apps:
      migrator: {subscriptions: [prod]}
subscriptions:
  prod:
    resourceGroups:
      rg-net:
        location: westeurope
        routeTables:
          rt-custom: {}
        vnets:
          app:
            addressSpace: [10.0.0.0/16]
            subnets:
              GatewaySubnet: {prefix: 10.0.255.0/27}
              web: {prefix: 10.0.1.0/24}
              db: {prefix: 10.0.2.0/24, routeTable: rt-custom}
              legacy: {prefix: 10.0.3.0/24, routeTable: app-default-rt}
          gwnet:
            addressSpace: [10.1.0.0/16]
            subnets:
              web: {prefix: 10.1.1.0/24}
              norvalis-spoke-gw: {prefix: 10.1.2.0/24, nics: [gw-nic]}
          unlisted:
            addressSpace: [10.2.0.0/16]
            subnets:
              web: {prefix: 10.2.1.0/24}
          spoke:
            addressSpace: [10.3.0.0/16]
            subnets:
              norvalis-spoke-gw: {prefix: 10.3.2.0/24}
      rg-other:
        location: northeurope
        routeTables:
          app-default-rt: {}
)";

// Each test seeds a fresh fake Azure, writes a migration file into a temporary folder and runs the
// command's main in this process. It then judges the run by exit status, by whole console lines,
// and by what the fake recorded or now holds. A forward run and its revert share nothing but that
// fake, the file and the folder, so a test must keep all three between the two.
class PreStageRun : public testsupport::FakeAzureTest {
protected:
    void SetUp() override {
        seedWorld(kWorld);
        // The migration file names only the variable, so the app's secret has to be in the
        // environment before a run can log in.
        env_.set(scenario::kPrestageSecretEnv, world_.app("migrator").secret);
    }
    // Tokens are cached outside the fixture, so without this one test's token could reach the next
    // test's fake.
    void TearDown() override { cloud::azure::resetTokenCacheForTest(); }

    // The path is the same on each call, so a second call in a test replaces the earlier file.
    // Passing alert replaces the whole default, including the gateway check.
    std::string writeFile(const Dict& vnets, const Dict& alert = {{"check_gateway_existence", true}}) {
        const std::string path = dir_.file("prestage.yaml");
        scenario::prestageFile(path, dir_.path(), world_.app("migrator"), sub("prod"), vnets, alert);
        return path;
    }
    // app in its group written in other letters, the gateway VNet, and one Azure does not have.
    std::string standardFile() {
        // Only app names its group; gwnet and ghost are listed by VNet name alone. The ghost entry
        // must not fail a run: the forward and revert tests using this list expect status 0.
        return writeFile(Dict::array({{{"vnet_name", "app"}, {"resource_group", "RG-NET"}},
                                      {{"vnet_name", "gwnet"}},
                                      {{"vnet_name", "ghost"}}}));
    }

    static scenario::CommandOutcome run(const std::vector<std::string>& args) {
        // The program name goes in front as argv[0]; the run prints it back at the head of its
        // command line, which the dry-run test checks.
        std::vector<std::string> argv = {"kelvo.arm.prestage"};
        argv.insert(argv.end(), args.begin(), args.end());
        return scenario::runInProcess(kelvo::arm::_stage_prep::main, argv, kelvo::resetAllForTest);
    }
    // Compares whole lines, leading blanks included: "- Create app-default-rt" does not match a
    // line that is indented or has more text after it.
    static bool said(const scenario::CommandOutcome& o, const std::string& line) {
        return std::find(o.console.begin(), o.console.end(), line) != o.console.end();
    }

    // Holds the migration file and is also the output folder named in it, so the account folder of
    // a forward run is still there for the revert.
    testsupport::TempDir dir_;
};

TEST_F(PreStageRun, WithoutAUsableYamlFileItSaysSoOnStandardOutputAndStops) {
    const std::string good = standardFile();
    const std::string missingYaml =
        "Missing input yaml! Please use --s3_yaml_download to download from S3  or --yaml_file to specify the "
        "local filename\n";
    // Here out is the complete standard output, not a fragment, so the double blanks in the
    // expected texts count.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    // With no option or an empty one the file name is empty, which leaves two blanks in "YAML File
    // does not exist". When both options are given, the good local file is no fallback for the
    // failed download. Bad usage ends with 2 and nothing on standard output, while an unusable
    // file ends with 1.
    for (const Case& c : std::vector<Case>{
             {"no option", {}, 1, missingYaml + "YAML File  does not exist\n"},
             {"empty --yaml_file", {"--yaml_file", ""}, 1, missingYaml + "YAML File  does not exist\n"},
             {"both options: the bucket wins",
              {"--s3_yaml_download", "a,b,c", "--yaml_file", good},
              1,
              "Failed to download YAML File from S3 using the yaml info: a,b,c\n"},
             {"three fields", {"--s3_yaml_download", "a,b,c"}, 1,
              "Failed to download YAML File from S3 using the yaml info: a,b,c\n"},
             {"missing file", {"--yaml_file", dir_.file("none.yaml")}, 1,
              "YAML File " + dir_.file("none.yaml") + " does not exist\n  there is no file " + dir_.file("none.yaml") +
                  "\n"},
             {"a folder", {"--yaml_file", dir_.path()}, 1,
              "YAML File " + dir_.path() + " does not exist\n  " + dir_.path() + " is a directory\n"},
             {"unknown option", {"--force", "--yaml_file", good}, 2, ""},
             {"no value", {"--yaml_file"}, 2, ""},
         }) {
        SCOPED_TRACE(c.name);
        // The fake lives through the whole loop, so its record is emptied for each case; the last
        // check then shows that this case stopped before any call to Azure.
        fake_->clearRequests();
        const auto outcome = run(c.args);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_TRUE(fake_->requests().empty());
    }
}

TEST_F(PreStageRun, ARevertUndoesTheForwardRunAndLeavesTheOtherGroupsTableAlone) {
    // Taken before the first run, as the final comparison needs the untouched state.
    const Dict before = fake_->world().configuration();
    const std::string file = standardFile();

    fake_->clearRequests();
    const auto dry = run({"--dry_run", "--yaml_file", file});
    EXPECT_EQ(dry.status, 0) << testing::PrintToString(dry.console);
    // A dry run may read from Azure but must not write.
    EXPECT_EQ(writes(), Lines{});
    EXPECT_TRUE(said(dry, "kelvo.arm.prestage --dry_run --yaml_file " + file));
    EXPECT_TRUE(said(dry, "- Create app-default-rt"));
    EXPECT_TRUE(said(dry, "  Associate web to app-default-rt"));

    const auto forward = run({"--yaml_file", file});
    EXPECT_EQ(forward.status, 0) << testing::PrintToString(forward.console);
    // Built by hand because world_.id("routeTable", "app-default-rt") gives the seeded table in
    // rg-other, as the legacy check below uses it. Two tables of one name differ only by their
    // group.
    const std::string madeId = world_.id("resourceGroup", "rg-net") + "/providers/Microsoft.Network/routeTables/app-default-rt";
    const Dict made = fake_->world().get(madeId);
    EXPECT_EQ(made["tags"]["Norvalis-Created-Resource"], "Do-Not-Delete-Norvalis-Created-Resource");
    // Reads the subnet afresh on each call and gives an empty string when it has no route table,
    // so "" below means not associated.
    const auto tableOf = [&](const std::string& subnet) {
        const Dict table = base::get(fake_->world().get(world_.id("subnet", subnet))["properties"], "routeTable");
        return table.is_object() ? table.value("id", std::string()) : std::string();
    };
    EXPECT_EQ(tableOf("app/web"), made["id"]);
    EXPECT_EQ(tableOf("app/legacy"), world_.id("routeTable", "app-default-rt"));
    EXPECT_EQ(tableOf("app/GatewaySubnet"), "");
    EXPECT_EQ(tableOf("gwnet/web"), "") << "a VNet with a spoke gateway is left alone";
    EXPECT_EQ(tableOf("unlisted/web"), "");
    // The record was last cleared before the dry run, which wrote nothing, so these are the
    // forward run's writes.
    for (const auto& w : writes()) {
        EXPECT_EQ(w.find("/virtualNetworks/gwnet"), std::string::npos) << w;
        EXPECT_EQ(w.find("/virtualNetworks/unlisted"), std::string::npos) << w;
    }

    const auto revert = run({"--revert", "--yaml_file", file});
    EXPECT_EQ(revert.status, 0) << testing::PrintToString(revert.console);
    EXPECT_TRUE(said(revert, "  Re-associate web from app-default-rt to None"));
    EXPECT_TRUE(said(revert, "- Delete app-default-rt"));
    // Comparing the whole configuration also covers what has no check of its own, such as db
    // staying on rt-custom and the new table being gone.
    EXPECT_EQ(fake_->world().configuration(), before);
}

TEST_F(PreStageRun, ADefaultTableThatWasThereIsUsedAndLeftInPlaceByTheRevert) {
    // Seeded before the snapshot and without the Norvalis-Created-Resource tag, which is what the
    // revert goes by when it decides whether to delete a table.
    fake_->world().seed(world_.id("resourceGroup", "rg-net") + "/providers/Microsoft.Network/routeTables/app-default-rt",
                        {{"location", "westeurope"}, {"tags", {{"owner", "network-team"}}}});
    const Dict before = fake_->world().configuration();
    const std::string file = writeFile(Dict::array({{{"vnet_name", "app"}}}));

    fake_->clearRequests();
    const auto forward = run({"--yaml_file", file});
    EXPECT_EQ(forward.status, 0) << testing::PrintToString(forward.console);
    EXPECT_TRUE(said(forward, "- Found app-default-rt"));
    // An association is written on the subnet's own path, so this rules out creating or changing a
    // table without forbidding the association.
    for (const auto& w : writes()) EXPECT_EQ(w.find("/routeTables/"), std::string::npos) << w;

    const auto revert = run({"--revert", "--yaml_file", file});
    EXPECT_EQ(revert.status, 0) << testing::PrintToString(revert.console);
    // The kept table is an alert, not an error, so the status stays 0; an **Error** line ends a
    // revert with 40, as the next test shows.
    EXPECT_TRUE(said(revert, "  **Alert** app-default-rt carries no Norvalis-Created-Resource tag: not made by the "
                             "migration -- kept"))
        << testing::PrintToString(revert.console);
    EXPECT_EQ(fake_->world().configuration(), before);
}

TEST_F(PreStageRun, AnErrorLineOfALibraryEndsTheRunWithFortyAfterEveryVnet) {
    // The forward run puts the empty spoke subnet on the table too; the revert leaves it there,
    // so that table must stay.
    const std::string file = writeFile(Dict::array({{{"vnet_name", "spoke"}}, {{"vnet_name", "app"}}}));
    // Asserted, not just expected: without the forward run's tables the revert would have nothing
    // to keep or delete.
    ASSERT_EQ(run({"--yaml_file", file}).status, 0);
    const auto revert = run({"--revert", "--yaml_file", file});
    EXPECT_EQ(revert.status, 40);
    EXPECT_TRUE(said(revert, "  **Error** spoke-default-rt still serves subnet norvalis-spoke-gw -- kept"))
        << testing::PrintToString(revert.console);
    EXPECT_TRUE(said(revert, "- Delete app-default-rt")) << "the VNet after it is still reverted";
    // The console line alone would not prove the deletion; get throws for a resource the fake no
    // longer holds.
    EXPECT_THROW(fake_->world().get(world_.id("resourceGroup", "rg-net") +
                                    "/providers/Microsoft.Network/routeTables/app-default-rt"),
                 std::exception);
}

TEST_F(PreStageRun, WithoutTheGatewayCheckAVnetWithASpokeGatewayIsStagedLikeAnyOther) {
    const Dict vnets = Dict::array({{{"vnet_name", "gwnet"}}});
    for (const bool check : {true, false}) {
        SCOPED_TRACE(check ? "checked" : "not checked");
        fake_->clearRequests();
        // A dry run leaves the cloud as it was, so both rounds start from the same state and
        // differ only in the flag. With check true the line for web must be missing, with false it
        // must appear.
        const auto dry = run({"--dry_run", "--yaml_file", writeFile(vnets, {{"check_gateway_existence", check}})});
        EXPECT_EQ(dry.status, 0) << testing::PrintToString(dry.console);
        EXPECT_EQ(said(dry, "  Associate web to gwnet-default-rt"), !check) << testing::PrintToString(dry.console);
    }
}

TEST_F(PreStageRun, TheHelpNamesEveryOption) {
    const auto help = run({"-h"});
    EXPECT_EQ(help.status, 0);
    // Looks for fragments, so their order and the text between them are free, but a line break
    // inside one of them would fail the test.
    for (const std::string text :
         {"Associate subnet without UDR to a default route table with route propagation enable",
          "--s3_yaml_download S3_YAML_DOWNLOAD",
          "a list of comma separated strings in the form: <s3_account>,<s3_role>,<s3_bucket>,<spoke_account>",
          "--yaml_file YAML_FILE", "specify input <yaml_file>", "revert subnet to default route table association",
          "Dry run prestaging logic and show what will be done"})
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
}

}  // namespace
