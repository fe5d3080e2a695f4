// The Azure Terraform writer's VNet files, discovery record and subnet import scripts, and
// what each of its discovery-side operations does in dry run.
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/log/log.hpp"
#include "kelvo/arm/res/Globals.hpp"
#include "kelvo/arm/terraform.hpp"
#include "support/cwd.hpp"
#include "support/filetree.hpp"
#include "support/hcl.hpp"
#include "support/logcapture.hpp"
#include "support/tempdir.hpp"
#include "test_paths.hpp"

namespace fs = std::filesystem;

namespace kelvo::arm {
namespace {

using testsupport::fileTree;
using testsupport::FileTree;

// Used to seed files: earlier content is replaced, and missing parent folders are made because the
// stream alone would fail without a sign.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened gives empty text, so tests about absence use fs::exists or a file
// tree instead.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A subnet collection that writes one fixed line per kind and subnet.
class Lines : public SubnetCollection {
public:
    // With an empty list the three methods write nothing, which leaves just the writer's own line
    // for the VNet in the output.
    explicit Lines(std::vector<std::string> names) : names_(std::move(names)) {}
    // The prefixes "subnet", "import" and "rm" differ so that the expected text shows which of the
    // three methods the writer called.
    void toHcl(std::ostream& out) const override {
        for (const auto& n : names_) out << "subnet " << n << "\n";
    }
    void toTfImport(std::ostream& out) const override {
        for (const auto& n : names_) out << "import " << n << "\n";
    }
    void toUndoTfimport(std::ostream& out) const override {
        for (const auto& n : names_) out << "rm " << n << "\n";
    }

private:
    std::vector<std::string> names_;
};

// The id has the same form as vnet_id in vnetData, and the import tests expect it unchanged in the
// script.
cloud::azure::VirtualNetwork vnet(const std::string& name) {
    return cloud::azure::VirtualNetwork(
        {{"id", "/subscriptions/s1/resourceGroups/rg/providers/Microsoft.Network/virtualNetworks/" + name},
         {"name", name}});
}

// The VNet data map, ready for both VNet-file operations.
base::Dict vnetData(const std::string& name) {
    // vnet_cidr is ready-made HCL text, while dns_servers and tags are real JSON values that the
    // writer has to format. The provider value is the bare alias; the resource writer puts
    // "azurerm." before it.
    return {{"vnet_name", name},
            {"vnet_id", "/subscriptions/s1/resourceGroups/rg/providers/Microsoft.Network/virtualNetworks/" + name},
            {"region", "eastus"},
            {"resource_group", "rg"},
            {"vnet_cidr", "[\"10.0.0.0/16\"]"},
            {"tags", base::Dict::object()},
            {"dns_servers", base::Dict::array()},
            {"provider", "sub_a"},
            {"module_name", "module_arm_brownfield_spoke_vnet"}};
}

class TerraformVnet : public ::testing::Test {
protected:
    TerraformVnet() { useAccount(dir.path() + "/out/sub-1"); }
    // Clears the static state of both classes, which would otherwise keep paths into the temporary
    // folder that dir is about to remove.
    ~TerraformVnet() override {
        Terraform::resetForTest();
        res::Globals::resetForTest();
    }

    // A fresh writer (templates of the checkout) on that account folder.
    void useAccount(const std::string& folder) {
        // The reset also turns dry run off, which the dry run test relies on when it goes from one
        // operation to the next. Using the real templates means that a change to them can fail
        // these tests.
        Terraform::resetForTest(std::vector<fs::path>{KELVO_SOURCE_DATA_DIR});
        res::Globals::resetForTest();
        account = folder;
        fs::create_directories(account);
        // Globals comes first, because setDiscoveryTargetFolder reads the account and temporary
        // folders from it.
        res::Globals::setupAccountPath(account, std::nullopt);
        Terraform::setDiscoveryTargetFolder();
    }
    std::string file(const std::string& name) const { return account + "/" + name; }
    std::string read(const std::string& name) const { return readFile(file(name)); }

    testsupport::TempDir dir;
    // Not fixed for the life of the test: useAccount moves it, and file() and read() follow.
    std::string account;
};

TEST_F(TerraformVnet, ResourceBlockLinesFollowTheDnsServersAndTags) {
    struct Case {
        const char* label;
        base::Dict dns;
        base::Dict tags;
        const char* middle;  // the lines between address_space and lifecycle
    };
    // An empty server list drops the dns_servers line, whereas tags is written even when empty.
    // The key cost-centre is a valid HCL name and stays bare, but "team name" needs quotes. In
    // values a quote is escaped and ${ becomes $${, so that Terraform takes it as text and not as
    // an expression.
    for (const Case& c : std::vector<Case>{
             {"two servers, two tags", {"10.0.0.4", "10.0.0.5"}, {{"env", "prod"}, {"cost-centre", "42"}},
              "  dns_servers         = [\"10.0.0.4\",\"10.0.0.5\"]\n"
              "  tags                = {\n    env = \"prod\"\n    cost-centre = \"42\"\n  }\n"},
             {"one server", {"10.0.0.4"}, base::Dict::object(),
              "  dns_servers         = [\"10.0.0.4\"]\n  tags                = {}\n"},
             {"neither", base::Dict::array(), base::Dict::object(), "  tags                = {}\n"},
             {"tag key that is no name, value with quotes", base::Dict::array(), {{"team name", "a\"b${x}"}},
              "  tags                = {\n    \"team name\" = \"a\\\"b$${x}\"\n  }\n"},
         }) {
        SCOPED_TRACE(c.label);
        // Each row starts without the file, so that the comparison sees just the block of this
        // row.
        fs::remove(file("vnet-a.tf"));
        base::Dict data = vnetData("vnet-a");
        data["dns_servers"] = c.dns;
        data["tags"] = c.tags;
        // This text is copied as given, including the space after the comma, while the server list
        // above is formatted by the writer without one.
        data["vnet_cidr"] = "[\"10.0.0.0/16\", \"10.1.0.0/16\"]";
        Terraform::generateVnetResourceTf(data);
        // The blank line after the closing brace belongs to the output and separates the block
        // from whatever is appended next.
        EXPECT_EQ(read("vnet-a.tf"), std::string("resource \"azurerm_virtual_network\" \"vnet-a\" {\n"
                                                 "  location            = \"eastus\"\n"
                                                 "  name                = \"vnet-a\"\n"
                                                 "  resource_group_name = \"rg\"\n"
                                                 "  address_space       = [\"10.0.0.0/16\", \"10.1.0.0/16\"]\n") +
                                         c.middle +
                                         "  lifecycle {\n    ignore_changes = [tags]\n  }\n"
                                         "  provider            = azurerm.sub_a\n}\n\n");
    }
}

TEST_F(TerraformVnet, ResourceBlockChecksEveryValueBeforeWriting) {
    // Existing text shows whether a refused call had already written or emptied anything.
    writeFile(file("vnet-a.tf"), "kept\n");
    struct Case {
        const char* key;
        base::Dict value;  // null: the key is left out
    };
    // The rows cover a missing key, a wrong type (a list for tags, text for dns_servers), and text
    // that would leave its place: a line break in the alias, a CIDR list that closes early and
    // opens another block, and a name that steps out of the folder.
    for (const Case& c : std::vector<Case>{
             {"provider", nullptr},
             {"tags", nullptr},
             {"tags", base::Dict::array()},
             {"dns_servers", "10.0.0.4"},
             {"provider", "sub_a\n  bad = 1"},
             {"vnet_cidr", "[\"10.0.0.0/16\"]\nresource \"x\" \"y\" {}"},
             {"vnet_name", "../up"},
         }) {
        // The value is part of the label because tags and provider appear in two rows each.
        SCOPED_TRACE(std::string(c.key) + " " + base::jsonCompact(c.value));
        base::Dict data = vnetData("vnet-a");
        if (c.value.is_null()) {
            data.erase(c.key);
        } else {
            data[c.key] = c.value;
        }
        // The reasons for refusal differ from row to row, so the test does not fix the type of the
        // error, just that the file stays as it was.
        EXPECT_ANY_THROW(Terraform::generateVnetResourceTf(data));
        EXPECT_EQ(read("vnet-a.tf"), "kept\n");
    }
}

TEST_F(TerraformVnet, VnetFileStartsAfreshFromItsTemplateThenGrows) {
    // The old text must vanish: generateVnetTf replaces the file, while subnetsToHcl appends to
    // it. Calling them in the other order would lose the subnets.
    writeFile(file("vnet-a.tf"), "old content\n");
    Terraform::generateVnetTf(vnetData("vnet-a"));
    // The expected text comes from the same template and data, so rewording the template does not
    // break the comparison. Rendering drops the last line break, and the writer then adds two.
    const std::string rendered = Terraform::loadTemplate("vnet_id.tf").render(vnetData("vnet-a"));
    EXPECT_EQ(read("vnet-a.tf"), rendered + "\n\n");
    // vnetData has no such key, so the false comes from the template itself. The surrounding line
    // breaks and spaces pin the whole line.
    EXPECT_NE(rendered.find("\n  switch_traffic          = false\n"), std::string::npos);
    Terraform::subnetsToHcl("vnet-a", Lines({"s1", "s2"}));
    EXPECT_EQ(read("vnet-a.tf"), rendered + "\n\nsubnet s1\nsubnet s2\n");

    base::Dict nameless = vnetData("vnet-a");
    // The name also decides the file, so it has to be present before anything is opened.
    nameless.erase("vnet_name");
    EXPECT_ANY_THROW(Terraform::generateVnetTf(nameless));
    EXPECT_EQ(read("vnet-a.tf"), rendered + "\n\nsubnet s1\nsubnet s2\n");
    // The alias goes into the providers block: refused before the file is started afresh.
    base::Dict oddAlias = vnetData("vnet-a");
    oddAlias["provider"] = "sub_a\n  }\n  bad = 1";
    EXPECT_THROW(Terraform::generateVnetTf(oddAlias), base::ValueError);
    EXPECT_EQ(read("vnet-a.tf"), rendered + "\n\nsubnet s1\nsubnet s2\n");

    // No file was started for vnet-b, so appending has to create it.
    Terraform::subnetsToHcl("vnet-b", Lines({"s3"}));
    EXPECT_EQ(read("vnet-b.tf"), "subnet s3\n");
}

TEST_F(TerraformVnet, DiscoveryRecordIsStoredAsIndentedJsonAndLoggedAtDetail) {
    // The writer logs the record at this extra level, which has to be registered before the first
    // store.
    base::log::addLevelOperation("detail", 15);
    testsupport::LogCapture log("kelvo.arm.terraform");
    // The first store must make the temporary folder again.
    fs::remove_all(account + "/tmp");
    // This record is longer than the next one, so remains of it would show if the second store did
    // not cut the file.
    const base::Dict longer = {{"rtbSubnetGwGroupInfos",
                                {{"/subscriptions/s1/vnet-a", {{"rt-a", {{{"subnetId", "s1"}, {"gw", "0"}, {"rtbName", "rt-a"}}}}}}}}};
    Terraform::storeDiscoveryInfo(longer);
    EXPECT_EQ(Terraform::readDiscoveryInfo(), longer);
    Terraform::storeDiscoveryInfo({{"rtbSubnetGwGroupInfos", base::Dict::object()}});
    EXPECT_EQ(read("tmp/discovery.json"), "{\n  \"rtbSubnetGwGroupInfos\": {}\n}");
    // Two stores give two messages and the read between them gives none. ASSERT stops the test
    // here, as the next line indexes the second message.
    ASSERT_EQ(log.lines().size(), 2U);
    EXPECT_EQ(log.lines()[1], std::make_pair(15, std::string("- discovery.json\n{\n  \"rtbSubnetGwGroupInfos\": {}\n}")));
}

TEST_F(TerraformVnet, DiscoveryRecordReaderFallsBackOnTheEmptyRecord) {
    // The fallback still has its one key with an empty map, so a caller can look up the key
    // without testing for it first.
    const base::Dict empty = {{"rtbSubnetGwGroupInfos", base::Dict::object()}};
    struct Case {
        const char* label;
        std::optional<std::string> content;  // none: no file
        base::Dict expected;
        bool alert;
    };
    // A missing file is normal and silent; content that cannot be parsed gives the empty record
    // and an alert, including the byte 0xff, which is not valid UTF-8. Whatever parses is returned
    // as it is, even a list, so the reader does not vouch for the shape.
    for (const Case& c : std::vector<Case>{
             {"no file", std::nullopt, empty, false},
             {"zero bytes", std::string(""), empty, true},
             {"cut short", std::string("{\"rtbSubnetGwGroupInfos\": {"), empty, true},
             {"not text", std::string("{\"a\": \"\xff\"}"), empty, true},
             {"a list", std::string("[1, 2]"), {1, 2}, false},
             {"another map", std::string("{\"other\": 1}"), {{"other", 1}}, false},
         }) {
        SCOPED_TRACE(c.label);
        fs::remove(file("tmp/discovery.json"));
        if (c.content) writeFile(file("tmp/discovery.json"), *c.content);
        // The capture is made anew for each row, so an alert from one row is not counted in the
        // next.
        testsupport::LogCapture log("kelvo.arm.terraform");
        EXPECT_EQ(Terraform::readDiscoveryInfo(), c.expected);
        if (c.alert) {
            ASSERT_EQ(log.lines().size(), 1U);
            EXPECT_EQ(log.lines()[0].first, base::log::ERROR);
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. The detail after the dash is left open.
            EXPECT_EQ(log.lines()[0].second.rfind("**Alert** incorrect discovery.json format - ", 0), 0U);
        } else {
            EXPECT_TRUE(log.lines().empty());
        }
        // Broken content is not repaired or removed by reading; the next store will replace it.
        if (c.content) {
            EXPECT_EQ(read("tmp/discovery.json"), *c.content);
        }
    }
    fs::remove(file("tmp/discovery.json"));
    // A folder in place of the file is neither a missing file nor broken JSON, so the fallback
    // does not apply and the error reaches the caller.
    fs::create_directories(file("tmp/discovery.json"));
    EXPECT_ANY_THROW(Terraform::readDiscoveryInfo());
}

TEST_F(TerraformVnet, ImportScriptsGrowByOneBlockPerVnetAndTheCopyFollows) {
    Terraform::subnetsToTfImport(vnet("vnet-a"), Lines({"s1", "s2"}));
    // The copy in tmp is brought up to date by the import call itself, not by a later step.
    EXPECT_EQ(read("tmp/terraform-import-subnets.sh"), read("terraform-import-subnets.sh"));
    // A VNet without subnets still gets its own import line, and below its own removal line.
    Terraform::subnetsToTfImport(vnet("vnet-b"), Lines({}));
    Terraform::undoSubnetsToTfImport(vnet("vnet-a"), Lines({"s1", "s2"}));
    Terraform::undoSubnetsToTfImport(vnet("vnet-b"), Lines({}));
    const std::string id = "/subscriptions/s1/resourceGroups/rg/providers/Microsoft.Network/virtualNetworks/";
    // Blocks stand in the order of the calls, and within a block the VNet comes before its
    // subnets.
    EXPECT_EQ(read("terraform-import-subnets.sh"),
              "terraform import 'azurerm_virtual_network.vnet-a' '" + id + "vnet-a'\nimport s1\nimport s2\n"
              "terraform import 'azurerm_virtual_network.vnet-b' '" + id + "vnet-b'\n");
    EXPECT_EQ(read("tmp/terraform-import-subnets.sh"), read("terraform-import-subnets.sh"));
    EXPECT_EQ(read("tmp/terraform-undo-import-subnets.sh"),
              "terraform state rm 'azurerm_virtual_network.vnet-a'\nrm s1\nrm s2\n"
              "terraform state rm 'azurerm_virtual_network.vnet-b'\n");
    // The undo script lives in the temporary folder alone; only the import script exists in both
    // places.
    EXPECT_FALSE(fs::exists(file("terraform-undo-import-subnets.sh")));
}

TEST_F(TerraformVnet, ImportLinesQuoteWhatTheShellWouldReadOtherwise) {
    // Both arguments are put in single quotes, where the shell leaves $(id) and the semicolon as
    // text. A single quote in the id cannot stand there, so it is written as '\'': close, escaped
    // quote, open again.
    auto odd = cloud::azure::VirtualNetwork({{"id", "/x/it's $(id)"}, {"name", "v;rm -rf x"}});
    Terraform::subnetsToTfImport(odd, Lines({}));
    EXPECT_EQ(read("terraform-import-subnets.sh"),
              "terraform import 'azurerm_virtual_network.v;rm -rf x' '/x/it'\\''s $(id)'\n");
}

TEST_F(TerraformVnet, UndoScriptsAreNamedByTheirTagAndDeletedOnePerTag) {
    struct Case {
        base::Dict tag;
        const char* name;
    };
    // Only a null tag leaves out the suffix. Empty text still adds the hyphen, giving
    // "terraform-undo-import-subnets-.sh", and the number 7 is written as text.
    const std::vector<Case> cases = {{nullptr, "terraform-undo-import-subnets.sh"},
                                     {"eastus", "terraform-undo-import-subnets-eastus.sh"},
                                     {7, "terraform-undo-import-subnets-7.sh"},
                                     {"", "terraform-undo-import-subnets-.sh"}};
    // All four scripts are written before the first is deleted, so a deletion that took too much
    // would show in the tree.
    for (const Case& c : cases) Terraform::undoSubnetsToTfImport(vnet("v"), Lines({}), c.tag);
    FileTree expected;
    for (const Case& c : cases) expected[c.name] = "terraform state rm 'azurerm_virtual_network.v'\n";
    EXPECT_EQ(fileTree(account + "/tmp"), expected);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Terraform::deleteUndoSubnetsTfImport(c.tag);
        // The second call finds no file and must pass quietly.
        Terraform::deleteUndoSubnetsTfImport(c.tag);
        expected.erase(c.name);
        EXPECT_EQ(fileTree(account + "/tmp"), expected);
    }
    // The tag becomes part of a file name, so one with path steps is refused.
    EXPECT_THROW(Terraform::undoSubnetsToTfImport(vnet("v"), Lines({}), "x/../../y"), base::ValueError);
}

TEST_F(TerraformVnet, DeletingTheImportScriptLeavesItsCopy) {
    Terraform::deleteTfImport();  // nothing there yet
    Terraform::subnetsToTfImport(vnet("v"), Lines({}));
    // Only the script in the account folder goes. The copy in tmp is what remains as the record of
    // the import.
    Terraform::deleteTfImport();
    Terraform::deleteTfImport();
    EXPECT_FALSE(fs::exists(file("terraform-import-subnets.sh")));
    EXPECT_TRUE(fs::exists(file("tmp/terraform-import-subnets.sh")));
}

// The template folder's main.tf serves both writers: each must leave valid HCL.
TEST_F(TerraformVnet, MainTfIsValidHclFromEitherWriter) {
    // This writer renders the template through Jinja, while generateOnboardAccountTf fills the
    // same file by dollar substitution. Each must therefore cope with the marks meant for the
    // other.
    Terraform::initAccountFolder({{"isMainTfRequired", true}});
    const std::string rendered = read("main.tf");
    EXPECT_TRUE(testsupport::isValidHcl2(rendered));
    // A dollar sign left over would mean that a placeholder for the count had survived the Jinja
    // rendering.
    EXPECT_EQ(rendered.find('$'), std::string::npos);
    for (bool onboard : {true, false}) {
        Terraform::generateOnboardAccountTf(onboard);
        EXPECT_TRUE(testsupport::isValidHcl2(read("main.tf")));
        // Valid HCL alone would not show which count was written, so the line is looked for as
        // well: 1 for onboarding, 0 otherwise.
        EXPECT_NE(read("main.tf").find(std::string("  count = ") + (onboard ? "1" : "0") + "\n"), std::string::npos);
    }
}

// Each discovery-side operation in dry run: "skips" leaves the folders as they were and logs
// nothing; "writes" leaves them exactly as a normal run does.
TEST_F(TerraformVnet, DryRunSkipsOnlyTheRecordAndTheVariableValues) {
    base::log::addLevelOperation("detail", 15);
    writeFile(dir.path() + "/work/kelvo.yaml", "label: AZURE\n");
    // The copyYaml row names its source relative to the working folder, so this must stay in force
    // for the whole loop.
    const testsupport::ScopedCwd cwd(dir.path() + "/work");
    // One map serves several operations. The null tf_cloud selects terraform.tfvars, so a normal
    // run of generateTfVars also removes the seeded terraform.auto.tfvars.
    const base::Dict options = {{"isMainTfRequired", true}, {"module_name", "module_arm_brownfield_spoke_vnet"},
                                {"alias", "sub_a"},        {"controller_ip", "10.1.2.3"},
                                {"account_name", "prod"},  {"subscription_id", "s1"},
                                {"tf_cloud", nullptr}};
    enum Effect { Skips, Writes };
    struct Case {
        const char* op;
        Effect effect;
        // Each operation runs twice, on two accounts, so it has to ask Terraform::getBase() when
        // it runs and must not hold a path from when the table was built.
        std::function<void()> run;
    };
    const std::vector<Case> cases = {
        {"storeDiscoveryInfo", Skips, [] { Terraform::storeDiscoveryInfo({{"rtbSubnetGwGroupInfos", base::Dict::object()}}); }},
        {"generateTfVars", Skips, [&] { Terraform::generateTfVars(options); }},
        {"copyYaml", Writes, [&] { Terraform::copyYaml(Terraform::getBase() + "/copy", "kelvo.yaml"); }},
        {"initAccountFolder", Writes, [&] { Terraform::initAccountFolder(options); }},
        {"generateProviderTf", Writes, [&] { Terraform::generateProviderTf(options); }},
        {"generateVersionTf", Writes, [&] { Terraform::generateVersionTf(options); }},
        {"generateModuleFolder", Writes, [&] { Terraform::generateModuleFolder(Terraform::getBase(), options); }},
        {"generateModuleVersionsTf", Writes,
         [&] {
             // The operation does not make the module folder, so the row makes it first, in the
             // normal and the dry run alike.
             fs::create_directories(Terraform::getBase() + "/module_arm_brownfield_spoke_vnet");
             Terraform::generateModuleVersionsTf(Terraform::getBase(), options);
         }},
        {"updateVariablesTf", Writes, [] { Terraform::updateVariablesTf("route_tables_vnet-a"); }},
        {"generateOnboardAccountTf", Writes, [] { Terraform::generateOnboardAccountTf(false); }},
        {"storeJsonInfo", Writes, [] { Terraform::storeJsonInfo("info.json", {{"a", 1}}); }},
        {"generateVnetTf", Writes, [] { Terraform::generateVnetTf(vnetData("vnet-a")); }},
        {"generateVnetResourceTf", Writes, [] { Terraform::generateVnetResourceTf(vnetData("vnet-a")); }},
        {"subnetsToHcl", Writes, [] { Terraform::subnetsToHcl("vnet-a", Lines({"s1"})); }},
        {"subnetsToTfImport", Writes, [] { Terraform::subnetsToTfImport(vnet("vnet-a"), Lines({"s1"})); }},
        {"undoSubnetsToTfImport", Writes, [] { Terraform::undoSubnetsToTfImport(vnet("vnet-a"), Lines({"s1"}), "t"); }},
        {"deleteTfImport", Writes, [] { Terraform::deleteTfImport(); }},
        {"deleteUndoSubnetsTfImport", Writes, [] { Terraform::deleteUndoSubnetsTfImport("t"); }},
    };
    // The seeded scripts give the two delete operations something to remove. Both folders get the
    // same files, which makes their trees comparable.
    auto seed = [](const std::string& folder) {
        writeFile(folder + "/terraform-import-subnets.sh", "seeded\n");
        writeFile(folder + "/tmp/terraform-undo-import-subnets-t.sh", "seeded\n");
        writeFile(folder + "/terraform.auto.tfvars", "seeded\n");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        const std::string normal = dir.path() + "/normal/" + c.op;
        const std::string dry = dir.path() + "/dry/" + c.op;
        useAccount(normal);
        seed(normal);
        c.run();
        useAccount(dry);
        seed(dry);
        // This has to follow useAccount, whose reset would switch dry run off again.
        Terraform::setDryRun();
        // Taken after seeding, so it holds the starting state of the dry folder and, as both are
        // seeded alike, that of the normal one too.
        const FileTree before = fileTree(dry);
        // Started after the normal run, so just the messages of the dry run are counted.
        testsupport::LogCapture log("kelvo.arm.terraform");
        c.run();
        const FileTree after = fileTree(dry);
        if (c.effect == Skips) {
            EXPECT_EQ(after, before);
            // The normal run must have changed something, otherwise an unchanged dry folder would
            // prove nothing about skipping.
            EXPECT_NE(fileTree(normal), before);
            EXPECT_TRUE(log.lines().empty());
        } else {
            // The two accounts have different paths but must end with equal trees, so names are
            // taken relative to the folder and no file may contain the account path.
            EXPECT_EQ(after, fileTree(normal));
            // This rules out an operation that did nothing in either run and would match for that
            // reason.
            EXPECT_NE(after, before);
        }
    }
}

}  // namespace
}  // namespace kelvo::arm
