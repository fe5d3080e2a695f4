// The Azure Terraform writer's frame, account folder, common files, variables and JSON
// information files, on a small template folder of the test's own.
#include "kelvo/arm/terraform.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "kelvo/arm/res/Globals.hpp"
#include "kelvo/commonkit.hpp"
#include "support/cwd.hpp"
#include "support/filetree.hpp"
#include "support/tempdir.hpp"

namespace fs = std::filesystem;

namespace kelvo::arm {
namespace {

using testsupport::fileTree;

// Parent folders are made first because an ofstream does not make them, and a failed open would
// pass unnoticed here. Binary mode keeps line breaks as given, and the temporary stream closes at
// the end of the statement, so the text is on disk on return.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class TerraformFrame : public ::testing::Test {
protected:
    // Terraform and Globals are used through static calls and keep their state between tests, so
    // both are reset before the paths of this test are set. The member dir is already built when
    // this body runs, which is why install() and account() can be used here. The account folder is
    // made by hand because the writer refuses to make it.
    TerraformFrame() {
        Terraform::resetForTest(std::vector<fs::path>{install()});
        res::Globals::resetForTest();
        fs::create_directories(account());
    }
    // The second reset drops paths into the temporary folder before dir is destroyed, so a later
    // test in the same process does not start from them.
    ~TerraformFrame() override {
        Terraform::resetForTest();
        res::Globals::resetForTest();
    }

    fs::path install() const { return fs::path(dir.path()) / "install"; }
    // The part below install() is the one the writer looks for under its data root; the
    // getKelvoPath test expects exactly this folder.
    fs::path templates() const { return install() / "migration/kelvo/vnet_template"; }
    std::string account() const { return dir.path() + "/out/sub-1"; }
    void put(const std::string& name, const std::string& text) const { writeFile(templates() / name, text); }
    // A file that is missing or cannot be opened reads as empty text, so comparing with an empty
    // string would not prove that the file exists.
    std::string read(const std::string& path) const {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The writer on the account folder of the test, its temporary folder from Globals.
    void target() const {
        // Globals must know the account first, since setDiscoveryTargetFolder takes both folders
        // from there. Without a run name the temporary folder is account()/tmp itself.
        res::Globals::setupAccountPath(account(), std::nullopt);
        Terraform::setDiscoveryTargetFolder();
    }

    testsupport::TempDir dir;
};

TEST_F(TerraformFrame, StartsWithoutDryRunAccountOrTemporaryFolder) {
    EXPECT_FALSE(Terraform::getDryRun());
    EXPECT_EQ(Terraform::getBase(), "");
    // Before a target is set the account folder reads as empty text, but asking for the temporary
    // folder is an error. storeJsonInfo needs that folder and so fails in the same way.
    EXPECT_THROW(Terraform::getTmp(), base::ValueError);
    EXPECT_THROW(Terraform::storeJsonInfo("a.json", {}), base::ValueError);
    Terraform::setDryRun();
    // The second call must leave dry run on; a setter that toggled would turn it off again.
    Terraform::setDryRun();
    EXPECT_TRUE(Terraform::getDryRun());
}

TEST_F(TerraformFrame, TargetFolderComesFromGlobalsAndOutputBaseMovesTheAccountFolderAlone) {
    // The run name adds one level below tmp, so "run-7" gives account()/tmp/run-7.
    res::Globals::setupAccountPath(account(), std::string("run-7"));
    Terraform::setDiscoveryTargetFolder();
    EXPECT_EQ(Terraform::getBase(), account());
    EXPECT_EQ(Terraform::getTmp(), account() + "/tmp/run-7");
    EXPECT_TRUE(fs::is_directory(account() + "/tmp/run-7"));

    Terraform::setOutputBase(dir.path() + "/elsewhere");
    EXPECT_EQ(Terraform::getBase(), dir.path() + "/elsewhere");
    // Moving the output base leaves the temporary folder with the earlier account, so later JSON
    // information files still go there.
    EXPECT_EQ(Terraform::getTmp(), account() + "/tmp/run-7");
    EXPECT_FALSE(fs::exists(dir.path() + "/elsewhere"));  // nothing tests or makes it
}

TEST_F(TerraformFrame, AnExistingTemporaryFolderKeepsWhatItHolds) {
    // The file is written before target() runs, so the setup meets a tmp folder that already has
    // content and must not empty it.
    writeFile(account() + "/tmp/revert.json", "{}");
    target();
    EXPECT_EQ(read(account() + "/tmp/revert.json"), "{}");
}

TEST_F(TerraformFrame, TheDataFolderIsLookedForOnFirstUseOnly) {
    // This replaces the root given by the fixture with one that does not exist. Neither the reset
    // nor the two calls below may fail on it.
    Terraform::resetForTest(std::vector<fs::path>{fs::path(dir.path()) / "nowhere"});
    Terraform::setDryRun();
    target();  // no template needed: no data folder asked for yet
    EXPECT_THROW(Terraform::loadTemplate("variables.tf"), kelvo::FileNotFoundError);
    // Dry run is on, yet this still needs its template and throws. It also shows that the failed
    // lookup just above was not remembered as a result.
    EXPECT_THROW(Terraform::generateOnboardAccountTf(true), kelvo::FileNotFoundError);
}

TEST_F(TerraformFrame, TemplatesAreFoundInSubFoldersAndReadAnewEachTime) {
    put("module_arm_brownfield_spoke_vnet/main.tf", "module {{ data.module_name }}\n");
    EXPECT_EQ(Terraform::getKelvoPath(), install() / "migration/kelvo/vnet_template");
    // The map passed to render is what a template sees as data. Rendering drops the last line
    // break of the template, so a writer that wants one in its file has to add it.
    EXPECT_EQ(Terraform::loadTemplate("module_arm_brownfield_spoke_vnet/main.tf").render({{"module_name", "m"}}),
              "module m");
    // The same path now holds other text; a template kept from the first load would still give
    // "module m".
    put("module_arm_brownfield_spoke_vnet/main.tf", "changed\n");
    EXPECT_EQ(Terraform::loadTemplate("module_arm_brownfield_spoke_vnet/main.tf").render({}), "changed");
    // A missing template in a folder that was found has its own error, apart from the
    // FileNotFoundError for a missing data folder.
    EXPECT_THROW(Terraform::loadTemplate("absent.tf"), base::jinja::TemplateNotFound);
    // The if block has no end, which is noticed on loading, before there is any data to render
    // with.
    put("broken.tf", "{% if data.x %}");
    EXPECT_THROW(Terraform::loadTemplate("broken.tf"), base::jinja::TemplateSyntaxError);
}

TEST_F(TerraformFrame, CopyYamlTakesRelativePathsFromTheWorkingFolderAndAbsoluteOnesAsGiven) {
    writeFile(dir.path() + "/work/conf/kelvo.yaml", "label: AZURE\n");
    const testsupport::ScopedCwd cwd(dir.path() + "/work");
    // Both spellings name the same source file; the relative one works because ScopedCwd has moved
    // the working folder to work.
    for (const std::string& yaml : {std::string("conf/kelvo.yaml"), dir.path() + "/work/conf/kelvo.yaml"}) {
        SCOPED_TRACE(yaml);
        // The length of the path gives each spelling its own target: "conf/kelvo.yaml" has 15
        // characters and goes to copies/15/deep. Nothing of that chain exists yet, so copyYaml has
        // to make all its levels.
        const std::string target = dir.path() + "/copies/" + std::to_string(yaml.size()) + "/deep";
        Terraform::copyYaml(target, yaml);
        EXPECT_EQ(read(target + "/discovery.yaml"), "label: AZURE\n");
    }
    writeFile(dir.path() + "/work/conf/kelvo.yaml", "label: AZURE\nnew: 1\n");
    // Copying twice into one folder must replace discovery.yaml, neither fail on the existing file
    // nor append to it.
    Terraform::copyYaml(dir.path() + "/copies/again", "conf/kelvo.yaml");
    Terraform::copyYaml(dir.path() + "/copies/again", "conf/kelvo.yaml");
    EXPECT_EQ(read(dir.path() + "/copies/again/discovery.yaml"), "label: AZURE\nnew: 1\n");
    EXPECT_THROW(Terraform::copyYaml(dir.path() + "/copies/none", "conf/absent.yaml"), base::ValueError);
    EXPECT_TRUE(fs::is_directory(dir.path() + "/copies/none"));  // made before the read failed
}

TEST_F(TerraformFrame, InitAccountFolderWritesVariablesAndOnlyAskedForMainTf) {
    put("variables.tf", "variable \"{{ data.name }}\" {}\n");
    put("main.tf", "# main {{ data.name }}\n");
    target();
    struct Case {
        const char* label;
        base::Dict required;  // null: the key is left out
        // The text main.tf must hold after the call. The rows shown all set it, which the
        // dereference at the end of the loop relies on.
        std::optional<std::string> main;
    };
    // The flag is taken by truth value, so empty text counts as false and main.tf stays. A missing
    // key is an error instead of a default.
    for (const Case& c : std::vector<Case>{
             {"required", true, std::string("# main a")},
             {"not required", false, std::string("before")},
             {"empty text", "", std::string("before")},
             {"no key", nullptr, std::string("before")},
         }) {
        SCOPED_TRACE(c.label);
        // The old text is put back for each row, otherwise the first row's main.tf would hide
        // whether later rows left the file alone.
        writeFile(account() + "/main.tf", "before");
        base::Dict yaml = {{"name", "a"}};
        if (!c.required.is_null()) yaml["isMainTfRequired"] = c.required;
        if (c.required.is_null()) {
            EXPECT_THROW(Terraform::initAccountFolder(yaml), base::KeyError);
        } else {
            Terraform::initAccountFolder(yaml);
        }
        // Rendering removes the final line break from both templates; variables.tf gets one back,
        // which lets later variable lines be appended cleanly, while main.tf ends without one.
        EXPECT_EQ(read(account() + "/variables.tf"), "variable \"a\" {}\n");
        EXPECT_EQ(read(account() + "/main.tf"), *c.main);
    }
}

TEST_F(TerraformFrame, ARenderingErrorLeavesTheEarlierFile) {
    // Reading a member of an undefined value fails during rendering. The earlier file survives
    // only if rendering is finished before the output is opened, as opening it for writing would
    // empty it.
    put("variables.tf", "{{ data.missing.deeper }}");
    target();
    writeFile(account() + "/variables.tf", "earlier");
    EXPECT_THROW(Terraform::initAccountFolder({{"isMainTfRequired", false}}), base::jinja::UndefinedError);
    EXPECT_EQ(read(account() + "/variables.tf"), "earlier");
}

TEST_F(TerraformFrame, InitAccountFolderNeverMakesTheAccountFolder) {
    put("variables.tf", "v\n");
    // setOutputBase accepts a folder that does not exist, so the error comes later, from the
    // attempt to write there.
    Terraform::setOutputBase(dir.path() + "/absent");
    EXPECT_THROW(Terraform::initAccountFolder({{"isMainTfRequired", false}}), base::ValueError);
    EXPECT_FALSE(fs::exists(dir.path() + "/absent"));
}

TEST_F(TerraformFrame, CommonFilesGetTheirLineBreaksAsEachFileWants) {
    put("providers.tf", "provider {{ data.alias }}\n");
    put("versions.tf", "versions\n");
    put("module_arm_brownfield_spoke_vnet/main.tf", "module main\n");
    put("module_arm_brownfield_spoke_vnet/variables.tf", "module variables {{ data.module_name }}\n");
    // This template is filled by dollar substitution and not by Jinja: $module_name is replaced,
    // while the braces must come through as plain text.
    put("module_arm_brownfield_spoke_vnet/versions.tf", "module $module_name versions {{ not jinja }}\n");
    target();
    const base::Dict data = {{"alias", "sub_a"}, {"module_name", "mod"}};
    Terraform::generateProviderTf(data);
    Terraform::generateVersionTf(data);
    // The module folder has to come before its versions file, because generateModuleVersionsTf
    // does not make the folder.
    Terraform::generateModuleFolder(dir.path() + "/out", data);
    Terraform::generateModuleVersionsTf(dir.path() + "/out", data);
    // Whole trees are compared, so a stray file would fail too. The account's versions.tf ends
    // without a line break, whereas providers.tf and the two rendered module files get theirs
    // back; the module's versions.tf keeps the one in its template.
    EXPECT_EQ(fileTree(dir.path() + "/out"), (testsupport::FileTree{
                                                 {"mod/main.tf", "module main\n"},
                                                 {"mod/variables.tf", "module variables mod\n"},
                                                 {"mod/versions.tf", "module mod versions {{ not jinja }}\n"},
                                                 {"sub-1/providers.tf", "provider sub_a\n"},
                                                 {"sub-1/versions.tf", "versions"},
                                             }));
}

TEST_F(TerraformFrame, ModuleFolderRewritesItsTwoFilesAndKeepsTheRest) {
    put("module_arm_brownfield_spoke_vnet/main.tf", "main\n");
    put("module_arm_brownfield_spoke_vnet/variables.tf", "variables\n");
    writeFile(dir.path() + "/out/mod/main.tf", "old main");
    writeFile(dir.path() + "/out/mod/versions.tf", "old versions");
    // No target() is needed: the parent folder is an argument and the module name comes from the
    // data, so the account folder plays no part.
    Terraform::generateModuleFolder(dir.path() + "/out", {{"module_name", "mod"}});
    EXPECT_EQ(fileTree(dir.path() + "/out/mod"),
              (testsupport::FileTree{{"main.tf", "main\n"}, {"variables.tf", "variables\n"}, {"versions.tf", "old versions"}}));
}

TEST_F(TerraformFrame, ModuleFilesFailBeforeTouchingAnything) {
    put("module_arm_brownfield_spoke_vnet/main.tf", "main\n");
    put("module_arm_brownfield_spoke_vnet/versions.tf", "needs $absent\n");
    const std::string out = dir.path() + "/fresh";
    // The module name is looked up before a folder is made, so the missing key leaves nothing
    // behind.
    EXPECT_THROW(Terraform::generateModuleFolder(out, {}), base::KeyError);
    EXPECT_FALSE(fs::exists(out));
    // With a template that can be filled, the missing module folder is the remaining reason for
    // the next call to fail.
    put("module_arm_brownfield_spoke_vnet/versions.tf", "plain\n");
    EXPECT_THROW(Terraform::generateModuleVersionsTf(out, {{"module_name", "mod"}}), base::ValueError);
    EXPECT_FALSE(fs::exists(out));  // no folder made for the version file
    // The name becomes a folder below out; "../up" would lead to a sibling of out and is refused.
    EXPECT_THROW(Terraform::generateModuleFolder(out, {{"module_name", "../up"}}), base::ValueError);

    fs::create_directories(out + "/mod");
    writeFile(out + "/mod/versions.tf", "kept");
    put("module_arm_brownfield_spoke_vnet/versions.tf", "needs $absent\n");
    // Substitution fails on $absent before the output is opened, so the existing file keeps its
    // text.
    EXPECT_THROW(Terraform::generateModuleVersionsTf(out, {{"module_name", "mod"}}), base::KeyError);
    EXPECT_EQ(read(out + "/mod/versions.tf"), "kept");
}

TEST_F(TerraformFrame, CommonFilesTestCountsEachRequiredNameAndMovesTheAccountFolder) {
    const std::vector<std::string> all = {"variables.tf", "versions.tf", "providers.tf", "terraform.tfvars"};
    struct Case {
        const char* label;
        std::vector<std::string> present;
        bool mainRequired;
        bool expected;
    };
    std::vector<std::string> withMain = all;
    withMain.push_back("main.tf");
    // terraform.auto.tfvars is the other name generateTfVars can write, but it does not count as
    // terraform.tfvars here.
    std::vector<std::string> autoVars = {"variables.tf", "versions.tf", "providers.tf", "terraform.auto.tfvars"};
    for (const Case& c : std::vector<Case>{
             {"all but main, main not asked", all, false, true},
             {"all but main, main asked", all, true, false},
             {"all with main", withMain, true, true},
             {"auto tfvars in place of tfvars", autoVars, false, false},
             {"no files", {}, false, false},
         }) {
        SCOPED_TRACE(c.label);
        // The label doubles as the folder name, so files of one row cannot satisfy the next.
        const std::string folder = dir.path() + "/" + c.label;
        fs::create_directories(folder);
        for (const std::string& name : c.present) writeFile(folder + "/" + name, "x");
        EXPECT_EQ(Terraform::isAllCommonFilesExist(folder, c.mainRequired), c.expected);
        // The question has a side effect: the tested folder becomes the account folder, whether
        // the answer is true or false. A caller that goes on writing elsewhere has to set the base
        // again.
        EXPECT_EQ(Terraform::getBase(), folder);
    }
    const std::string folders = dir.path() + "/folders";
    // Folders with the required names are enough, so the test is for existence and not for regular
    // files.
    for (const std::string& name : all) fs::create_directories(folders + "/" + name);
    EXPECT_TRUE(Terraform::isAllCommonFilesExist(folders, false));
}

TEST_F(TerraformFrame, TfVarsGoToOneFileByTfCloud) {
    put("terraform.tfvars", "ip = {{ data.ip }}\n");
    target();
    struct Case {
        const char* label;
        base::Dict tfCloud;
        const char* kept;
    };
    // The choice is a test for null, not for truth: false, 0 and empty text still select
    // terraform.auto.tfvars. This differs from isMainTfRequired above.
    for (const Case& c : std::vector<Case>{
             {"null", nullptr, "terraform.tfvars"},
             {"false", false, "terraform.auto.tfvars"},
             {"zero", 0, "terraform.auto.tfvars"},
             {"empty text", "", "terraform.auto.tfvars"},
             {"a map", {{"org", "o"}}, "terraform.auto.tfvars"},
         }) {
        SCOPED_TRACE(c.label);
        // Both names are filled beforehand, so the comparison below shows that the chosen file is
        // rewritten and the other one removed.
        writeFile(account() + "/terraform.tfvars", "old");
        writeFile(account() + "/terraform.auto.tfvars", "old");
        Terraform::generateTfVars({{"tf_cloud", c.tfCloud}, {"ip", "1.2.3.4"}});
        EXPECT_EQ(fileTree(account()), (testsupport::FileTree{{c.kept, "ip = 1.2.3.4"}}));
    }
    fs::remove(account() + "/terraform.auto.tfvars");
    writeFile(account() + "/terraform.tfvars", "old");
    // A missing tf_cloud key is not treated as null. The lookup fails before either file is
    // touched.
    EXPECT_THROW(Terraform::generateTfVars({{"ip", "1"}}), base::KeyError);
    EXPECT_EQ(fileTree(account()), (testsupport::FileTree{{"terraform.tfvars", "old"}}));
}

TEST_F(TerraformFrame, VariablesAreAppendedOneLineEachAndOnlyAsNames) {
    target();
    Terraform::updateVariablesTf("route_tables_vnet-a");
    // The writer does not look for an earlier declaration, so the same name gives a second line.
    // Terraform rejects duplicate variables, so callers have to pass each name once.
    Terraform::updateVariablesTf("route_tables_vnet-a");
    EXPECT_EQ(read(account() + "/variables.tf"),
              "variable \"route_tables_vnet-a\" {}\nvariable \"route_tables_vnet-a\" {}\n");
    // The name goes between quotes in HCL. The first value would close the quote and open a block
    // of its own; the others are empty, start with a digit or contain a space. Hyphens and
    // underscores are accepted, as shown above.
    for (const char* bad : {"a\" {}\nresource \"x", "", "1st", "a b"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(Terraform::updateVariablesTf(bad), base::ValueError);
    }
    Terraform::setOutputBase(dir.path() + "/absent");
    EXPECT_THROW(Terraform::updateVariablesTf("x"), base::ValueError);
}

TEST_F(TerraformFrame, OnboardingMainTfTakesTheCountAndNothingElse) {
    // Here main.tf is filled by dollar substitution: ${count} becomes 1 or 0, $$ becomes a single
    // dollar sign, and Jinja braces stay as they are.
    put("main.tf", "count = ${count} $$ {{ jinja stays }}\n");
    target();
    Terraform::generateOnboardAccountTf(true);
    EXPECT_EQ(read(account() + "/main.tf"), "count = 1 $ {{ jinja stays }}\n");
    Terraform::generateOnboardAccountTf(false);
    EXPECT_EQ(read(account() + "/main.tf"), "count = 0 $ {{ jinja stays }}\n");
    // The form without braces works too, but $other has no value, so the call fails and the file
    // from the previous call remains.
    put("main.tf", "count = $count $other\n");
    EXPECT_THROW(Terraform::generateOnboardAccountTf(true), base::KeyError);
    EXPECT_EQ(read(account() + "/main.tf"), "count = 0 $ {{ jinja stays }}\n");
}

TEST_F(TerraformFrame, JsonInfoFilesRoundTripInTheStateFileLayout) {
    res::Globals::setupAccountPath(account(), std::nullopt);
    Terraform::setDiscoveryTargetFolder();
    // With tmp gone, reading has to cope with a missing folder and the first store has to make it
    // again.
    fs::remove_all(account() + "/tmp");
    EXPECT_EQ(Terraform::readJsonInfo("never.json"), base::Dict::object());
    // The key b stands before a to show that insertion order is kept and not sorted. The accented
    // letter must be written as an escape, which keeps the file plain ASCII.
    const base::Dict info = {{"b", 1}, {"a", {{"list", {1, "é"}}, {"empty", base::Dict::object()}}}};
    Terraform::storeJsonInfo("info.json", info);
    EXPECT_EQ(read(account() + "/tmp/info.json"),
              "{\n  \"b\": 1,\n  \"a\": {\n    \"list\": [\n      1,\n      \"\\u00e9\"\n    ],\n    \"empty\": {}\n  }\n}");
    EXPECT_EQ(Terraform::readJsonInfo("info.json"), info);
    Terraform::storeJsonInfo("empty.json", base::Dict::object());
    EXPECT_EQ(read(account() + "/tmp/empty.json"), "{}");
    // The store makes tmp itself but no folders below it. A step upwards and an absolute path are
    // refused as well.
    EXPECT_THROW(Terraform::storeJsonInfo("no/such/folder.json", info), base::ValueError);
    EXPECT_THROW(Terraform::storeJsonInfo("../escape.json", info), base::ValueError);
    EXPECT_THROW(Terraform::readJsonInfo("/etc/hostname"), base::ValueError);

    // Broken content is an error here, unlike a missing file, which reads as an empty map. The
    // file is left for inspection.
    writeFile(account() + "/tmp/corrupt.json", "{\"cut\": ");
    EXPECT_THROW(Terraform::readJsonInfo("corrupt.json"), base::Dict::parse_error);
    EXPECT_EQ(read(account() + "/tmp/corrupt.json"), "{\"cut\": ");
}

}  // namespace
}  // namespace kelvo::arm
