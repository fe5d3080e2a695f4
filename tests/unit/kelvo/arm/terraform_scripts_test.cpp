// The association scripts of the Azure Terraform writer: their writers, the two runners and the
// shell they hand a script to, run against a recording terraform stub.
#include <algorithm>
#include <set>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/textfile.hpp"
#include "support/cwd.hpp"
#include "support/env.hpp"
#include "support/fake_terraform.hpp"
#include "support/hcl.hpp"
#include "unit/kelvo/arm/terraform_fixture.hpp"

namespace kelvo::arm::testing {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::pair<int, std::string>>;
constexpr int INFO = base::log::INFO;
constexpr int ERROR = base::log::ERROR;

// Each call of the stub adds one line "<arg1><arg2>...": the words terraform received.
const char* const kStub =
    "#!/bin/bash\n"
    "for a in \"$@\"; do printf '<%s>' \"$a\"; done >> \"$KELVO_STUB_RECORD\"\n"
    "echo >> \"$KELVO_STUB_RECORD\"\n"
    "if [ -n \"$KELVO_STUB_FAIL\" ]; then echo 'Error: stub refused' >&2; exit 1; fi\n";

// Puts a recording terraform ahead of a real one, so a script's effect can be read as the exact
// words the shell passed on.
class TerraformScriptsTest : public TerraformSwitchTest {
protected:
    void SetUp() override {
        TerraformSwitchTest::SetUp();
        // The base fixture creates the account folder but not tmp, where the undo script and the
        // copy of the import script go.
        makeTmp();
        fs::create_directories(dir.file("bin"));
        write(dir.file("bin/terraform"), kStub);
        // Without the execute bit the shell would pass over the stub and search the rest of PATH.
        fs::permissions(dir.file("bin/terraform"), fs::perms::owner_all);
        // The old PATH is kept behind the stub's folder because the commands under test still need
        // tools such as head and tr.
        env.set("PATH", dir.file("bin") + ":" + std::getenv("PATH"));
        env.set("KELVO_STUB_RECORD", dir.file("record"));
        // Cleared in case the environment of the test run holds it, which would make each stub
        // call fail.
        env.unset("KELVO_STUB_FAIL");
    }
    std::string importScript() const { return account() + "/terraform-import-associations.sh"; }
    std::string undoScript() const { return tmp() + "/terraform-undo-import-associations.sh"; }
    // An empty text means terraform was not called at all, since read gives "" for a file that
    // does not exist.
    std::string recorded() const { return read(dir.file("record")); }
    Lines importRunLines() const {
        return {{INFO, "- Run source ./terraform-import-associations.sh"}, {INFO, "  base directory: " + account()}};
    }
    // The argument is the path from the account folder to tmp, as the runner prints it: "tmp"
    // normally, "." when both are the same folder.
    Lines undoRunLines(const std::string& relative = "tmp") const {
        return {{INFO, "- Run source ./" + relative + "/terraform-undo-import-associations.sh"},
                {INFO, "  base directory: " + account()}};
    }
    // Takes the first list by value, so the caller's list stays as it is and calls can be nested.
    static Lines plus(Lines lines, const Lines& more) {
        lines.insert(lines.end(), more.begin(), more.end());
        return lines;
    }
    // The undo script as a revert of every VNet runs it, with nothing noted before.
    static void runUndo() {
        // Sections are run only from a script that opened as Ready. A missing script ends here,
        // after the opener has logged its alert.
        if (Terraform::openUndoImportAssociationScript() != Terraform::UndoScript::Ready) return;
        // The first callback answers whether a line is already undone, here no for each line. The
        // second would note a line once undone, and here drops it.
        const Terraform::UndoNotes none{[](const std::string&) { return false; }, [](const std::string&) {}};
        for (const std::string& section : Terraform::undoImportSections()) Terraform::runUndoImportSection(section, none);
    }
    // Lines before the first "# <vnet>" head form a section with an empty name, which is logged
    // with this wording.
    static Lines headlessSectionLine() { return {{INFO, "  undo the imports before the first VNet head"}}; }

    testsupport::ScopedEnv env;
};

TEST_F(TerraformScriptsTest, ExecCmdLogsStandardErrorOnlyWhenTheStatusIsNotZero) {
    struct Case {
        const char* name;
        std::string command;
        Lines lines;
    };
    // On failure the whole of standard error becomes one record after a single blank, so an empty
    // stream gives " ". Standard output is dropped. The megabyte case writes far more than a pipe
    // holds, so a runner that waited for the exit before reading would hang. A shell killed by a
    // signal has no exit status of its own and still counts as failed.
    for (const Case& c : std::vector<Case>{
             {"status 0, both streams", "echo out; echo err >&2", {}},
             {"status 2, one line", "echo 'Error: no state' >&2; exit 2", {{ERROR, " Error: no state\n"}}},
             {"two lines stay one record", "printf 'a\\nb\\n' >&2; exit 1", {{ERROR, " a\nb\n"}}},
             {"nothing on standard error", "exit 1", {{ERROR, " "}}},
             {"megabytes on stdout, then stderr",
              "head -c 3000000 /dev/zero; head -c 2000000 /dev/zero | tr '\\0' e >&2; exit 1",
              {{ERROR, " " + std::string(2000000, 'e')}}},
             {"killed by a signal", "kill -KILL $$", {{ERROR, " "}}},
         }) {
        SCOPED_TRACE(c.name);
        log.clear();
        Terraform::exec_cmd(account(), {c.command});
        EXPECT_EQ(log.lines(), c.lines);
    }
}

TEST_F(TerraformScriptsTest, ExecCmdRaisesWhenItCannotStartAndLogsNothing) {
    // A command that can't start, here for want of its folder, raises; one that starts and fails
    // is logged instead.
    EXPECT_THROW(Terraform::exec_cmd(dir.file("missing"), {"true"}), std::system_error);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(TerraformScriptsTest, RunnersWithoutTheirScriptAlertAndRunNothing) {
    // The normal run must come first, because setDryRun switches the flag on and nothing in this
    // loop switches it off.
    for (const bool dry : {false, true}) {
        SCOPED_TRACE(dry ? "dry run" : "normal run");
        if (dry) Terraform::setDryRun();
        log.clear();
        Terraform::runImportAssociationScript();
        runUndo();
        // The missing script is reported in a dry run as well. The import alert gives the bare
        // file name, the undo alert the full path.
        EXPECT_EQ(log.lines(),
                  plus(plus(importRunLines(), {{INFO, "  **Alert** terraform-import-associations.sh not found"}}),
                       plus(undoRunLines(), {{INFO, "  **Alert** " + undoScript() + " not found"}})));
    }
}

TEST_F(TerraformScriptsTest, RunnersSourceTheirScriptsInTheAccountFolder) {
    write(importScript(), "terraform import 'a.b' 'id 1'\nterraform import 'c.d' 'id 2'\n");
    write(undoScript(), "terraform state rm 'a.b'\n");
    Terraform::runImportAssociationScript();
    runUndo();
    // The shell removes the quotes, and 'id 1' arrives as one word with its blank. The undo line
    // follows both imports because the runners are called in that order.
    EXPECT_EQ(recorded(), "<import><a.b><id 1>\n<import><c.d><id 2>\n<state><rm><a.b>\n");
    // Successful commands add no line. The undo script has no VNet head, so its one line runs as
    // the section before the first head.
    EXPECT_EQ(log.lines(), plus(plus(importRunLines(), undoRunLines()), headlessSectionLine()));
}

TEST_F(TerraformScriptsTest, RunnersFindTheirScriptsThroughRelativeFolders) {
    testsupport::ScopedCwd cwd(dir.path());
    // The account path is now relative to the test's working folder, while the scripts run inside
    // the account folder. A path passed on unchanged would be looked up as acc/acc. The target
    // folder is set again because it was derived from the earlier absolute path.
    res::Globals::setupAccountPath("acc", std::nullopt);
    Terraform::setSwitchTrafficTargetFolder();
    write(importScript(), "terraform import 'a.b' 'id 1'\n");
    write(undoScript(), "terraform state rm 'a.b'\n");
    Terraform::runImportAssociationScript();
    runUndo();
    EXPECT_EQ(recorded(), "<import><a.b><id 1>\n<state><rm><a.b>\n");
    EXPECT_EQ(log.lines().back(), headlessSectionLine().front());
}

TEST_F(TerraformScriptsTest, RunnersInDryRunRunNothing) {
    write(importScript(), "terraform import 'a.b' 'id'\n");
    write(undoScript(), "terraform state rm 'a.b'\n");
    Terraform::setDryRun();
    Terraform::runImportAssociationScript();
    runUndo();
    EXPECT_EQ(recorded(), "");
    // Just the headings appear. The undo section's own line is missing too, so a dry run stops
    // before the sections.
    EXPECT_EQ(log.lines(), plus(importRunLines(), undoRunLines()));
}

TEST_F(TerraformScriptsTest, AFailingLineStopsTheScriptWithOneErrorLine) {
    write(importScript(), "terraform import 'a.b' 'id'\nterraform import 'c.d' 'id'\n");
    env.set("KELVO_STUB_FAIL", "1");
    Terraform::runImportAssociationScript();
    // The stub records its words before it fails, so the first import is seen. The absence of the
    // second shows that the script stopped there.
    EXPECT_EQ(recorded(), "<import><a.b><id>\n");
    EXPECT_EQ(log.lines(), plus(importRunLines(), {{ERROR, " Error: stub refused\n"}}));
}

TEST_F(TerraformScriptsTest, UndoRunnerNamesTmpRelativeToTheAccountFolder) {
    // With the account folder moved onto tmp, the relative path is ".", and the heading reads
    // "././" followed by the script's name.
    Terraform::setOutputBase(tmp());
    runUndo();
    EXPECT_EQ(log.lines()[0], (std::pair<int, std::string>{
                                  INFO, "- Run source ././terraform-undo-import-associations.sh"}));
    log.clear();
    // tmp stays "<dir>/acc/tmp"; the account folder moves away from it.
    for (const std::string& outside : {dir.file("elsewhere"), dir.file("acc/tmp/deeper"), dir.file("acc/tm"),
                                       std::string("acc")}) {
        // Each folder fails to contain tmp in its own way: a sibling, a folder below tmp, a name
        // that is a mere text prefix ("acc/tm" of "acc/tmp"), and a relative path set against an
        // absolute one. Comparing the paths as plain strings would wrongly accept the third.
        SCOPED_TRACE(outside);
        Terraform::setOutputBase(outside);
        EXPECT_THROW(Terraform::openUndoImportAssociationScript(), base::ValueError);
        // The check comes before the heading, so a refused call leaves no line.
        EXPECT_TRUE(log.lines().empty());
    }
    Terraform::resetForTest();
    // After the reset no target folder is set at all, which raises the same error.
    EXPECT_THROW(Terraform::openUndoImportAssociationScript(), base::ValueError);
}

TEST_F(TerraformScriptsTest, AScriptWithALineNoWriterWritesIsRefusedWhole) {
    // Each line leaves the written form in one respect: another command, a second command on the
    // line, a redirection, an unquoted or double-quoted substitution, one word too many or too
    // few, or a leading blank. An import takes two quoted words, a state removal one.
    for (const std::string line : {
             "touch pwned",
             "terraform import 'a' $(touch pwned)",
             "terraform import 'a' 'b'; touch pwned",
             "terraform state rm \"$(touch pwned)\"",
             "terraform state rm 'a' > pwned",
             "terraform state rm 'a';touch",
             "terraform state rm `touch pwned`",
             "terraform state rm 'a' 'b'",
             "terraform import 'a'",
             " terraform state rm 'a'",
         }) {
        SCOPED_TRACE(line);
        log.clear();
        // The first line is well formed. A runner that checked line by line while running would
        // have called terraform for it, so the empty record below proves that the whole script is
        // screened beforehand.
        const std::string script = "terraform state rm 'ok'\n" + line + "\n";
        write(importScript(), script);
        write(undoScript(), script);
        Terraform::runImportAssociationScript();
        EXPECT_EQ(Terraform::openUndoImportAssociationScript(), Terraform::UndoScript::Refused);
        EXPECT_EQ(recorded(), "") << "nothing of the script ran";
        EXPECT_FALSE(fs::exists(account() + "/pwned"));
        const Lines lines = log.lines();
        // Three lines for each script, two headings and an error. Index 2 is therefore the error
        // of the import script and index 5 that of the undo script.
        ASSERT_EQ(lines.size(), 6u);
        EXPECT_EQ(lines[2], (std::pair<int, std::string>{
                                ERROR, "  **Error** " + importScript() +
                                           " line 2 is not an import line this tool writes; nothing run"}));
        EXPECT_EQ(lines[5].first, ERROR);
    }
}

// Names as the YAML and the controller may hand them: a quote, a blank, a command substitution.
TEST_F(TerraformScriptsTest, ImportLinesGiveTerraformExactlyTheIntendedWords) {
    const std::string vnet = "vnet-1";
    const std::string group = "it's a $(touch pwned)";
    const std::string gw = "gw $(touch pwned)";
    const std::string transit = "tr'`touch pwned`";
    const std::string domain = "dom \"$(touch pwned)\"";
    // The four writers are called in the order in which the recorded words are compared below.
    // They share one VNet, so their lines fall under a single head and the undo logs a single
    // section.
    Terraform::createImportSubnetGroup(
        {{"vnet_name", vnet}, {"subnet_grouping", {{{"group_name", group}}}}}, gw);
    Terraform::createImportSubnetGroupPolicy({{"vnet_name", vnet}, {"subnet_grouping_inspected", {group}}}, gw,
                                             transit);
    Terraform::createImportAttachment({{"vnet_name", vnet}, {"spoke_gw_name", gw}, {"transit_gw_name", transit}});
    Terraform::createDomainAssociation({{"vnet_name", vnet}, {"domain", domain}, {"attachment_name", gw}});
    Terraform::runImportAssociationScript();
    runUndo();
    // The raw string needs its x delimiter because the text itself contains a closing parenthesis
    // followed by a quote, which would end a plain one.
    const std::string groupKey = R"x(["it's a $(touch pwned)"])x";
    const std::string groupAddress = "module.vnet-1.norvalis_spoke_gateway_subnet_group.subnet_group" + groupKey;
    const std::string policyAddress = "module.vnet-1.norvalis_transit_scrutix_policy.subnet_group_policy" + groupKey;
    const std::string attachment = "module.vnet-1.norvalis_spoke_transit_attachment.attachment[0]";
    const std::string association = "module.vnet-1.norvalis_segmentation_network_domain_association.spoke[0]";
    // The import ids follow the resource: gateway~group for a subnet group,
    // transit~SPOKE_SUBNET_GROUP:gateway~~group for a policy, gateway~transit for an attachment,
    // domain~attachment for an association. The undo lines take the address alone.
    EXPECT_EQ(recorded(), "<import><" + groupAddress + "><" + gw + "~" + group + ">\n" +
                              "<import><" + policyAddress + "><" + transit + "~SPOKE_SUBNET_GROUP:" + gw + "~~" +
                              group + ">\n" +
                              "<import><" + attachment + "><" + gw + "~" + transit + ">\n" +
                              "<import><" + association + "><" + domain + "~" + gw + ">\n" +
                              "<state><rm><" + groupAddress + ">\n" + "<state><rm><" + policyAddress + ">\n" +
                              "<state><rm><" + attachment + ">\n" + "<state><rm><" + association + ">\n");
    // Had one of the substitutions in the names been carried out, the shell would have left this
    // file in the account folder.
    EXPECT_FALSE(fs::exists(account() + "/pwned"));
    EXPECT_EQ(log.lines(), plus(plus(importRunLines(), undoRunLines()), {{INFO, "  undo the imports of vnet-1"}}));
}

TEST_F(TerraformScriptsTest, ANameWithALineBreakIsRefusedBeforeAnythingIsWritten) {
    // The scripts hold one command per line, so a break inside a name would start a command of its
    // own. Neither script may exist afterwards, not even an empty one.
    EXPECT_THROW(Terraform::createImportAttachment(
                     {{"vnet_name", "v"}, {"spoke_gw_name", "gw\nrm -rf x"}, {"transit_gw_name", "tr"}}),
                 base::ValueError);
    EXPECT_FALSE(fs::exists(importScript()));
    EXPECT_FALSE(fs::exists(undoScript()));
}

// The writers in the order of a forward run, on the templates of the data folder.
TEST_F(TerraformScriptsTest, WritersAppendTheirLinesInCallOrderAndKeepTheCopyEqual) {
    const std::string sub = "/subscriptions/s-1/resourceGroups/rg/providers/Microsoft.Network";
    const std::string rt1 = sub + "/routeTables/rt.1";
    // With import_resources false the association names its subnet by the literal id. The copy
    // made below sets it to true and uses the Terraform reference instead. The import line uses
    // the id in both cases.
    const base::Dict web = {{"import_resources", false},
                            {"vnet_name", "vnet-a"},
                            {"subnet_id", sub + "/virtualNetworks/vnet-a/subnets/web"},
                            {"subnet_ref", "azurerm_subnet.vnet-a_web.id"},
                            {"route_table_id", rt1},
                            {"route_table_ref", R"(module.vnet-a.azurerm_route_table_norvalis_managed["rt.1"].id)"},
                            {"rname", "vnet-a_web_rt_1"},
                            {"provider", "sub1"}};
    base::Dict db = web;
    db["import_resources"] = true;
    db["subnet_id"] = sub + "/virtualNetworks/vnet-a/subnets/db";
    db["subnet_ref"] = "azurerm_subnet.vnet-a_db.id";
    db["rname"] = "vnet-a_db_rt_1";
    // The second group has an extra key, which leaves no trace in the lines: group_name alone is
    // used. The inspected groups are a plain list of names.
    const base::Dict section = {{"vnet_name", "vnet-a"},
                                {"subnet_grouping", {{{"group_name", "g1"}}, {{"group_name", "g2"}, {"cidrs", 1}}}},
                                {"subnet_grouping_inspected", {"g2"}}};
    const std::string vnetFile = account() + "/vnet-a.tf";
    write(vnetFile, "module \"vnet-a\" {}\n");

    std::string imports, undos;
    // Collects the expected text over all calls and compares whole files each time, so a call that
    // rewrote or repeated earlier lines fails as surely as one that wrote a wrong line.
    const auto expectAfter = [&](const char* writer, const std::string& importLines, const std::string& undoLines) {
        SCOPED_TRACE(writer);
        imports += importLines;
        undos += undoLines;
        EXPECT_EQ(read(importScript()), imports);
        EXPECT_EQ(read(tmp() + "/terraform-import-associations.sh"), imports);
        EXPECT_EQ(read(undoScript()), undos);
    };
    Terraform::createSubnetAssociationTf(web);
    expectAfter("association by subnet id",
                "# vnet-a\n"
                "terraform import azurerm_subnet_route_table_association.'vnet-a_web_rt_1' '" + sub +
                    "/virtualNetworks/vnet-a/subnets/web'\n",
                "# vnet-a\n"
                "terraform state rm 'azurerm_subnet_route_table_association.vnet-a_web_rt_1'\n");
    // The head "# vnet-a" came with the first call. Later lines of the same VNet go under it
    // without repeating it.
    Terraform::createSubnetAssociationTf(db);
    expectAfter("association by subnet reference",
                "terraform import azurerm_subnet_route_table_association.'vnet-a_db_rt_1' '" + sub +
                    "/virtualNetworks/vnet-a/subnets/db'\n",
                "terraform state rm 'azurerm_subnet_route_table_association.vnet-a_db_rt_1'\n");
    Terraform::createImportSubnetGroup(section, "gw");
    expectAfter("subnet groups",
                "terraform import 'module.vnet-a.norvalis_spoke_gateway_subnet_group.subnet_group[\"g1\"]' 'gw~g1'\n"
                "terraform import 'module.vnet-a.norvalis_spoke_gateway_subnet_group.subnet_group[\"g2\"]' 'gw~g2'\n",
                "terraform state rm 'module.vnet-a.norvalis_spoke_gateway_subnet_group.subnet_group[\"g1\"]'\n"
                "terraform state rm 'module.vnet-a.norvalis_spoke_gateway_subnet_group.subnet_group[\"g2\"]'\n");
    // Only g2 is inspected, so g1 gets a subnet group import but no policy import.
    Terraform::createImportSubnetGroupPolicy(section, "gw", "tr");
    expectAfter("inspected groups",
                "terraform import 'module.vnet-a.norvalis_transit_scrutix_policy.subnet_group_policy[\"g2\"]' "
                "'tr~SPOKE_SUBNET_GROUP:gw~~g2'\n",
                "terraform state rm 'module.vnet-a.norvalis_transit_scrutix_policy.subnet_group_policy[\"g2\"]'\n");
    Terraform::createImportAttachment({{"vnet_name", "vnet-a"}, {"spoke_gw_name", "gw"}, {"transit_gw_name", "tr"}});
    expectAfter("attachment",
                "terraform import 'module.vnet-a.norvalis_spoke_transit_attachment.attachment[0]' 'gw~tr'\n",
                "terraform state rm 'module.vnet-a.norvalis_spoke_transit_attachment.attachment[0]'\n");
    // The domain is a number here, as YAML yields for an unquoted 7, and is written as the text 7.
    Terraform::createDomainAssociation({{"vnet_name", "vnet-a"}, {"domain", 7}, {"attachment_name", "gw"}});
    expectAfter("domain",
                "terraform import 'module.vnet-a.norvalis_segmentation_network_domain_association.spoke[0]' '7~gw'\n",
                "terraform state rm 'module.vnet-a.norvalis_segmentation_network_domain_association.spoke[0]'\n");

    // Only the two association calls add to the VNet's file, after what was there. The group,
    // policy, attachment and domain writers touch the scripts alone.
    EXPECT_EQ(read(vnetFile),
              "module \"vnet-a\" {}\n"
              "resource \"azurerm_subnet_route_table_association\" \"vnet-a_web_rt_1\" {\n"
              "  provider       = azurerm.sub1\n"
              "  subnet_id      = \"" + sub + "/virtualNetworks/vnet-a/subnets/web\"\n"
              "  route_table_id = module.vnet-a.azurerm_route_table_norvalis_managed[\"rt.1\"].id\n"
              "}\n\n"
              "resource \"azurerm_subnet_route_table_association\" \"vnet-a_db_rt_1\" {\n"
              "  provider       = azurerm.sub1\n"
              "  subnet_id      = azurerm_subnet.vnet-a_db.id\n"
              "  route_table_id = module.vnet-a.azurerm_route_table_norvalis_managed[\"rt.1\"].id\n"
              "}\n\n");
    EXPECT_TRUE(testsupport::isValidHcl2File(vnetFile));
    Terraform::runImportAssociationScript();
    const std::string words = recorded();
    // The import line quotes only the last part of the address. The shell joins the bare and the
    // quoted piece into one word, as the record shows.
    EXPECT_EQ(words.substr(0, words.find('\n') + 1),
              "<import><azurerm_subnet_route_table_association.vnet-a_web_rt_1><" + sub +
                  "/virtualNetworks/vnet-a/subnets/web>\n");
    // One line per import: two associations, two subnet groups, one policy, one attachment and one
    // domain.
    EXPECT_EQ(std::count(words.begin(), words.end(), '\n'), 7);
}

// A writer's call writes its own lines once to each script, however long the scripts grew: a
// run's bytes grow with its lines, not with their square.
TEST_F(TerraformScriptsTest, EachWriterCallWritesItsLinesOnceHoweverLongTheScripts) {
    std::size_t written = 0;
    // Counts the bytes of finished writes, whether appended or renamed into place. The name test
    // matches the import script, its copy and the undo script, whose name ends the same way.
    base::textfile::watchWritesForTest([&](base::textfile::WriteStep step, const fs::path& path, std::size_t bytes) {
        if (step != base::textfile::WriteStep::Renamed && step != base::textfile::WriteStep::Appended) return;
        if (path.filename().string().find("import-associations.sh") != std::string::npos) written += bytes;
    });
    // The watcher refers to the local counter, so it must be removed before the counter goes.
    // Being declared later, this guard is destroyed first, also when the test leaves early.
    struct StopObserving {
        ~StopObserving() { base::textfile::watchWritesForTest({}); }
    } stop;
    std::vector<std::size_t> perCall;
    // Two-digit numbers keep the names equally long, so each call should write the same count of
    // bytes.
    for (int v = 0; v < 40; ++v) {
        const std::size_t before = written;
        Terraform::createImportAttachment(
            {{"vnet_name", fmt::format("vnet-{:02}", v)}, {"spoke_gw_name", "gw"}, {"transit_gw_name", "tr"}});
        perCall.push_back(written - before);
    }
    const std::string importLine = "terraform import 'module.vnet-00.norvalis_spoke_transit_attachment.attachment[0]' 'gw~tr'\n";
    const std::string undoLine = "terraform state rm 'module.vnet-00.norvalis_spoke_transit_attachment.attachment[0]'\n";
    const std::string head = "# vnet-00\n";
    // Each file gets the 10-byte head. Two of them get the 90-byte import line and one the 84-byte
    // undo line: 3 * 10 + 2 * 90 + 84 = 294 bytes, the same for the fortieth call as for the
    // first. Rewriting a whole script would make the later numbers grow.
    EXPECT_EQ(perCall, std::vector<std::size_t>(40, 3 * head.size() + 2 * importLine.size() + undoLine.size()))
        << "the script, its copy in tmp and the undo script, each VNet's lines after its head";
    EXPECT_EQ(read(tmp() + "/terraform-import-associations.sh"), read(importScript()));

    // A stop between the script's append and its copy's leaves the copy behind: the next call
    // makes it whole again.
    write(tmp() + "/terraform-import-associations.sh", importLine);
    Terraform::createImportAttachment({{"vnet_name", "vnet-40"}, {"spoke_gw_name", "gw"}, {"transit_gw_name", "tr"}});
    EXPECT_EQ(read(tmp() + "/terraform-import-associations.sh"), read(importScript()));
}

TEST_F(TerraformScriptsTest, MainRouteTableAssociationIsAppendedToTheVpcFile) {
    // The file name is built from the region and the VPC id, and the block is appended to what the
    // file already holds.
    const std::string file = account() + "/aws-eastus-vpc-0a1b.tf";
    write(file, "# kept\n");
    Terraform::createMainRtbAssociationTf({{"region", "eastus"},
                                          {"vpc_id", "vpc-0a1b"},
                                          {"rname", "main_1"},
                                          {"provider", "aws.spoke_eastus"},
                                          {"route_table_id_ref", "aws_route_table.main.id"}});
    EXPECT_EQ(read(file),
              "# kept\n"
              "resource \"aws_main_route_table_association\" \"main_1\" {\n"
              "  provider       = aws.spoke_eastus\n"
              "  vpc_id         = \"vpc-0a1b\"\n"
              "  route_table_id = aws_route_table.main.id\n"
              "}\n\n");
    // Without vpc_id neither the file name nor the block can be made, so the missing key raises.
    EXPECT_THROW(Terraform::createMainRtbAssociationTf({{"region", "eastus"}, {"rname", "m"}, {"provider", "p"},
                                                        {"route_table_id_ref", "r"}}),
                 base::KeyError);
}

TEST_F(TerraformScriptsTest, InDryRunNoWriterTouchesAFileEvenWithoutTemplates) {
    // This folder does not exist, so a writer that loaded its template before looking at the
    // dry-run flag would fail.
    Terraform::resetForTest(std::vector<fs::path>{dir.file("nowhere")});
    // The reset dropped the target folder that SetUp had set, so it is set again.
    Terraform::setSwitchTrafficTargetFolder();
    Terraform::setDryRun();
    write(importScript(), "terraform state rm 'a'\n");
    write(undoScript(), "terraform state rm 'a'\n");
    Terraform::createSubnetAssociationTf({{"vnet_name", "v"}});
    Terraform::createImportSubnetGroup({{"vnet_name", "v"}, {"subnet_grouping", {{{"group_name", "g"}}}}}, "gw");
    Terraform::createImportSubnetGroupPolicy({{"vnet_name", "v"}, {"subnet_grouping_inspected", {"g"}}}, "gw", "tr");
    // Empty dictionaries lack the keys a real run needs. That these calls pass shows the dry-run
    // check comes before the data is read.
    Terraform::createImportAttachment({});
    Terraform::createDomainAssociation({});
    Terraform::createMainRtbAssociationTf({});
    // The two deletions respect the dry run too, which is why the script texts written above
    // survive.
    Terraform::deleteSubnetAssociationTf();
    Terraform::deleteUndoSubnetAssociationTf();
    EXPECT_EQ(read(importScript()), "terraform state rm 'a'\n");
    EXPECT_EQ(read(undoScript()), "terraform state rm 'a'\n");
    EXPECT_FALSE(fs::exists(tmp() + "/terraform-import-associations.sh"));
    EXPECT_FALSE(fs::exists(account() + "/v.tf"));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(TerraformScriptsTest, AssociationValuesThatWouldChangeTheHclAreRefusedBeforeAnyWrite) {
    const base::Dict good = {{"import_resources", false},
                             {"vnet_name", "v"},
                             {"subnet_id", "/subscriptions/s/subnets/a"},
                             {"subnet_ref", "azurerm_subnet.v_a.id"},
                             {"route_table_id", "/subscriptions/s/routeTables/r"},
                             {"route_table_ref", "module.v.azurerm_route_table_norvalis_managed_main[0].id"},
                             {"rname", "v_a_r"},
                             {"provider", "p1"}};
    // Each round spoils one value of a good set. Ids go into quoted HCL strings, so quotes and
    // "${" are refused. References go in bare and must keep to the shape of one. An HCL name
    // cannot begin with a digit. The bad subnet_ref is refused even though import_resources is
    // false and the id would be used.
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"vnet_name", "../v"},
             {"rname", "v a"},
             {"subnet_id", "/s\" }\nresource \"x\" \"y\" {"},
             {"route_table_id", "${file(\"/etc/passwd\")}"},
             {"subnet_ref", "azurerm_subnet.v_a.id }"},
             {"route_table_ref", "module.v.x[\"a\\\"b\"].id"},
             {"provider", "p1\n"},
             {"rname", "1v_a_r"},  // a VNet name that begins with a digit
         }) {
        SCOPED_TRACE(key);
        base::Dict data = good;
        data[key] = value;
        // The check the switch makes before its first change refuses what the writer refuses.
        EXPECT_THROW(Terraform::checkSubnetAssociationTf(data), base::ValueError);
        EXPECT_THROW(Terraform::createSubnetAssociationTf(data), base::ValueError);
        // Neither the VNet's file nor the import script exists after the refusal, so the values
        // are checked before the first of them is opened.
        EXPECT_FALSE(fs::exists(account() + "/v.tf"));
        EXPECT_FALSE(fs::exists(importScript()));
    }
    // A resource group may hold letters beyond ASCII: plain text in an HCL string and in a
    // quoted shell word.
    base::Dict accented = good;
    accented["subnet_id"] = "/subscriptions/s/resourceGroups/r\u00e9seau/providers/Microsoft.Network/subnets/a";
    accented["route_table_id"] = "/subscriptions/s/resourceGroups/r\u00e9seau/providers/Microsoft.Network/routeTables/r";
    // The check alone has to accept these values as well, or the switch would stop before the
    // writer was reached.
    Terraform::checkSubnetAssociationTf(accented);
    Terraform::createSubnetAssociationTf(accented);
    EXPECT_TRUE(testsupport::isValidHcl2File(account() + "/v.tf"));
    EXPECT_NE(read(account() + "/v.tf").find("resourceGroups/r\u00e9seau/providers"), std::string::npos);
    EXPECT_NE(read(importScript()).find("resourceGroups/r\u00e9seau/providers"), std::string::npos);
}

TEST_F(TerraformScriptsTest, DeletingTheScriptsKeepsTheCopyAndMissesNothingAbsent) {
    write(importScript(), "x\n");
    write(tmp() + "/terraform-import-associations.sh", "x\n");
    write(undoScript(), "y\n");
    Terraform::deleteSubnetAssociationTf();
    Terraform::deleteUndoSubnetAssociationTf();
    // The second round finds both scripts gone already and must not fail, so a deletion can be
    // repeated after a run that stopped halfway.
    Terraform::deleteSubnetAssociationTf();
    Terraform::deleteUndoSubnetAssociationTf();
    EXPECT_FALSE(fs::exists(importScript()));
    EXPECT_FALSE(fs::exists(undoScript()));
    // Deleting the import script leaves its copy in tmp, which still tells what was imported.
    EXPECT_EQ(read(tmp() + "/terraform-import-associations.sh"), "x\n");
}

// A forward run and its revert, through the stored record, on the file discovery writes.
TEST_F(TerraformScriptsTest, ForwardThenRevertLeavesTheVnetFileAsDiscoveryWroteIt) {
    const std::string sub = "/subscriptions/s-1/resourceGroups/rg/providers/Microsoft.Network";
    Terraform::generateVnetTf({{"vnet_name", "vnet-a"},
                               {"vnet_id", sub + "/virtualNetworks/vnet-a"},
                               {"resource_group", "rg"},
                               {"region", "eastus"},
                               {"provider", "sub1"},
                               {"module_name", "module_arm_brownfield_spoke_vnet"}});
    const std::string vnetFile = account() + "/vnet-a.tf";
    // The text before the switch is the yardstick: the revert has to arrive at exactly these
    // bytes.
    const std::string discovered = read(vnetFile);

    base::Dict record = Terraform::defaultRevertInfo();
    const base::Dict switched = {{"vnet_name", "vnet-a"}, {"switch_traffic", true}};
    // Recorded before the flag changes and the association is appended. The revert below is given
    // just the file's name and this record to go by.
    Terraform::storeSwitchedFileSize(switched, record);
    Terraform::updateSwitchTraffic(switched);
    Terraform::createSubnetAssociationTf({{"import_resources", true},
                                          {"vnet_name", "vnet-a"},
                                          {"subnet_id", sub + "/virtualNetworks/vnet-a/subnets/web"},
                                          {"subnet_ref", "azurerm_subnet.vnet-a_web.id"},
                                          {"route_table_id", sub + "/routeTables/rt1"},
                                          {"route_table_ref", "module.vnet-a.azurerm_route_table_norvalis_managed_main[0].id"},
                                          {"rname", "vnet-a_web_rt1"},
                                          {"provider", "sub1"}});
    Terraform::storeRevertInfo(record);
    const std::string forward = read(vnetFile);
    EXPECT_NE(forward.find("  switch_traffic          = true\n"), std::string::npos);
    EXPECT_TRUE(testsupport::isValidHcl2(forward));

    // Read back from storage instead of reusing the variable, so the test also covers what the
    // record looks like after being saved.
    const base::Dict stored = Terraform::readRevertInfo();
    // The revert takes two steps: one for the appended association, one to set the flag back to
    // false. Leaving out either would make the text differ from the discovered one.
    Terraform::revertFile("vnet-a.tf", stored);
    Terraform::updateSwitchTraffic({{"vnet_name", "vnet-a"}, {"switch_traffic", false}});
    EXPECT_EQ(read(vnetFile), discovered);
    // A revert that had to work around something would show as a warning or worse.
    for (const auto& [level, line] : log.lines()) EXPECT_LT(level, base::log::WARNING) << line;
}

TEST_F(TerraformScriptsTest, EmptyGroupListsStillMakeBothScriptsAndNoneTouchesNothing) {
    struct Case {
        const char* name;
        base::Dict section;
        bool policy;
        bool scripts;
    };
    for (const Case& c : std::vector<Case>{
             {"no groups", {{"vnet_name", "v"}, {"subnet_grouping", base::Dict::array()}}, false, true},
             {"no inspected groups", {{"vnet_name", "v"}, {"subnet_grouping_inspected", base::Dict::array()}}, true, true},
             {"inspected groups none", {{"vnet_name", "v"}, {"subnet_grouping_inspected", nullptr}}, true, false},
         }) {
        SCOPED_TRACE(c.name);
        fs::remove(importScript());
        fs::remove(undoScript());
        // The copy starts with a foreign text, so one can see whether a call brought it in line
        // with the script or left it alone.
        write(tmp() + "/terraform-import-associations.sh", "stale\n");
        if (c.policy) {
            Terraform::createImportSubnetGroupPolicy(c.section, "gw", "tr");
        } else {
            Terraform::createImportSubnetGroup(c.section, "gw");
        }
        EXPECT_EQ(fs::exists(importScript()), c.scripts);
        EXPECT_EQ(fs::exists(undoScript()), c.scripts);
        // An empty list is still a run with nothing to import: both scripts are made and the copy
        // becomes empty as well. A null list means no policy step at all, and the old copy stays.
        EXPECT_EQ(read(tmp() + "/terraform-import-associations.sh"), c.scripts ? "" : "stale\n");
    }
    // A missing key raises, unlike a key that is present but null.
    EXPECT_THROW(Terraform::createImportSubnetGroupPolicy({{"vnet_name", "v"}}, "gw", "tr"), base::KeyError);
    // For subnet_grouping null is an error too, in contrast to subnet_grouping_inspected. A string
    // or a single dictionary is refused instead of being walked through as if it were a list.
    for (const base::Dict& notAList : {base::Dict(nullptr), base::Dict("g1"), base::Dict{{"group_name", "g1"}}}) {
        EXPECT_THROW(Terraform::createImportSubnetGroup({{"vnet_name", "v"}, {"subnet_grouping", notAList}}, "gw"),
                     base::TypeError);
    }
    EXPECT_THROW(
        Terraform::createImportSubnetGroupPolicy({{"vnet_name", "v"}, {"subnet_grouping_inspected", "g1"}}, "gw", "tr"),
        base::TypeError);
}

TEST_F(TerraformScriptsTest, ATemplatePlaceholderWithoutItsKeyFailsBeforeAnyWrite) {
    const std::string templates = dir.file("install/migration/kelvo/vnet_template");
    fs::create_directories(templates);
    write(templates + "/subnet-associations-subnet-id.tf", "resource \"azurerm_subnet_route_table_association\" \"$rname\" {}\n");
    // The first template can be filled from the data given below, but this one also asks for
    // nokey, which the data does not have.
    write(templates + "/terraform-import-associations.sh", "terraform import azurerm_subnet_route_table_association.$rname $nokey");
    Terraform::resetForTest(std::vector<fs::path>{dir.file("install")});
    // The reset for the new template folder also cleared the target folder, so it has to be set
    // afterwards.
    Terraform::setSwitchTrafficTargetFolder();
    write(account() + "/v.tf", "# discovered\n");
    EXPECT_THROW(Terraform::createSubnetAssociationTf({{"import_resources", false}, {"vnet_name", "v"}, {"rname", "v_a_r"}}),
                 base::KeyError);
    // The association block itself could be rendered. That the file is unchanged shows both
    // templates are rendered before the first write, so a failure leaves no half-made association.
    EXPECT_EQ(read(account() + "/v.tf"), "# discovered\n");
    EXPECT_FALSE(fs::exists(importScript()));
    EXPECT_FALSE(fs::exists(undoScript()));
}

// The undo script of a revert, a section at a time, against a terraform that keeps its state.
class TerraformUndoSections : public TerraformSwitchTest {
protected:
    void SetUp() override {
        TerraformSwitchTest::SetUp();
        makeTmp();
        write(undoScript(), kUndo);
    }
    std::string undoScript() const { return tmp() + "/terraform-undo-import-associations.sh"; }
    // Runs one section with the set as its memory: a line found there is skipped, and a line
    // undone is added. Returns true when the whole section counts as undone.
    bool run(const std::string& section) {
        return Terraform::runUndoImportSection(
            section, {[&](const std::string& line) { return noted.contains(line); },
                      [&](const std::string& line) { noted.insert(line); }});
    }

    // A line of an earlier release before any head, then two VNets' sections.
    static constexpr const char* kUndo =
        "terraform state rm 'old.x'\n"
        "# vnet-a\n"
        "terraform state rm 'a.1'\n"
        "terraform state rm 'a.2'\n"
        "# vnet-b\n"
        "terraform state rm 'b.1'\n";
    testsupport::ScopedEnv env;
    // Takes env in its constructor, so env must be declared before it.
    testsupport::FakeTerraform terraform{dir.file("tf"), env};
    // Holds whole script lines rather than addresses, as the callbacks receive them.
    std::set<std::string> noted;
};

// a.1 is gone from the state already (a run stopped before its note, or an operator): its
// failed removal counts as undone; each line is noted, and a section run again asks nothing.
TEST_F(TerraformUndoSections, EachLineOfASectionRunsOnceAndOneGoneFromTheStateCountsAsUndone) {
    terraform.setState({"old.x", "a.2", "b.1"});
    // Sections come in the order of the script, the lines before the first head under the empty
    // name.
    EXPECT_EQ(Terraform::undoImportSections(), (std::vector<std::string>{"", "vnet-a", "vnet-b"}));
    EXPECT_TRUE(run("vnet-a"));
    // Only a.2 was removed. The lines of the other two sections are left for their own runs.
    EXPECT_EQ(terraform.state(), (std::vector<std::string>{"old.x", "b.1"}));
    EXPECT_EQ(noted, (std::set<std::string>{"terraform state rm 'a.1'", "terraform state rm 'a.2'"}));
    EXPECT_EQ(log.lines(), (Lines{{INFO, "  undo the imports of vnet-a"},
                                  {INFO, "  a.1 is not in the Terraform state -- counted as undone"}}));
    const std::size_t calls = terraform.calls().size();
    EXPECT_TRUE(run("vnet-a"));
    // Both lines were noted in the first run, so the second succeeds without even asking terraform
    // for its state.
    EXPECT_EQ(terraform.calls().size(), calls);
    EXPECT_TRUE(run(""));
    EXPECT_EQ(terraform.state(), (std::vector<std::string>{"b.1"}));
}

TEST_F(TerraformUndoSections, ALineTheStateStillHoldsStopsItsSectionWithAnErrorLine) {
    terraform.setState({"a.1", "a.2"});
    // The removal fails although a.1 is in the state, which sets this apart from an address that
    // is already gone.
    terraform.refuseRemovalOf("a.1");
    EXPECT_FALSE(run("vnet-a"));
    EXPECT_EQ(terraform.state(), (std::vector<std::string>{"a.1", "a.2"})) << "nothing after it ran";
    // The failed line is not noted, so a later run starts again at a.1 instead of passing over it.
    EXPECT_TRUE(noted.empty());
    // Terraform's own message comes first, then the line that names the section and the command it
    // stopped at.
    EXPECT_EQ(log.lines(), (Lines{{INFO, "  undo the imports of vnet-a"},
                                  {ERROR, " Error: Error acquiring the state lock\n"},
                                  {ERROR, "  **Error** the undo of the imports of vnet-a stopped at: terraform state rm 'a.1'"}}));
}

TEST_F(TerraformUndoSections, RemovedSectionsLeaveTheOthersAndAScriptWithNoLineGoes) {
    const std::string importScript = account() + "/terraform-import-associations.sh";
    const std::string copy = tmp() + "/terraform-import-associations.sh";
    const std::string imports = "terraform import 'old.x' 'i'\n# vnet-a\nterraform import 'a.1' 'i'\n# vnet-b\n"
                                "terraform import 'b.1' 'i'\n";
    write(importScript, imports);
    write(copy, imports);
    // With false the undo script is left as it is. The import script and its copy lose the vnet-a
    // head together with its line.
    Terraform::removeImportSections({"vnet-a"}, false);
    EXPECT_EQ(read(importScript), "terraform import 'old.x' 'i'\n# vnet-b\nterraform import 'b.1' 'i'\n");
    EXPECT_EQ(read(copy), read(importScript));
    EXPECT_EQ(read(undoScript()), kUndo) << "the undo lines are the operator's to run";
    // This takes the last two sections out of the import script, so the script and its copy are
    // deleted instead of being left empty. With true the same sections leave the undo script,
    // where vnet-a remains because it was not named in this call.
    Terraform::removeImportSections({"", "vnet-b"}, true);
    EXPECT_FALSE(fs::exists(importScript));
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(read(undoScript()), "# vnet-a\nterraform state rm 'a.1'\nterraform state rm 'a.2'\n");
}

}  // namespace
}  // namespace kelvo::arm::testing
