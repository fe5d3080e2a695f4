// The AWS-layout writer of the Azure staging tools: a whole account folder against its
// reviewed copy, the import script as bash runs it, dry run, the JSON state files and the
// refusals (no account folder, no data folder, names that would leave the folder).
#include "kelvo/arm/io.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/log/log.hpp"
#include "kelvo/commonkit.hpp"
#include "kelvo/terraform.hpp"
#include "support/filetree.hpp"
#include "support/terraform_names.hpp"
#include "support/logcapture.hpp"
#include "support/tempdir.hpp"
#include "test_paths.hpp"

namespace fs = std::filesystem;

namespace kelvo::arm {
namespace {

using testsupport::fileTree;

// Reads in binary mode, so line feeds are compared byte for byte. A file that cannot be opened
// gives "" just as an empty one does, so a test that needs the file to exist has to ask for that
// separately.
std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces the whole content and closes the file at the end of the statement, so the code under
// test can read it at once. The parent folder must already exist.
void writeAll(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

Route route(const std::string& dest, const std::string& target) {
    return Route({{"DestinationCidrBlock", dest}, {"Origin", "CreateRoute"}, {"State", "active"}}, target);
}

// A public main table and a private one behind a NAT gateway.
RoutingTables twoTables() {
    RoutingTables rts("vpc-0a1");
    auto pub = std::make_shared<RoutingTable>("rtb-0a1", base::Dict::array({{{"Key", "Name"}, {"Value", "edge"}}}));
    // The main table is marked in two places, on the table itself and by id on the collection
    // below. Both have to name rtb-0a1 for the tables to be consistent.
    pub->setMain(true);
    pub->add(route("0.0.0.0/0", "igw-0e1"));
    auto app = std::make_shared<RoutingTable>("rtb-0b2", base::Dict::array({{{"Key", "Name"}, {"Value", "app"}}}));
    app->add(route("0.0.0.0/0", "nat-0f2"));
    rts.add(pub);
    rts.add(app);
    rts.setMainRoutingTable("rtb-0a1");
    return rts;
}

// The Terraform expression for a managed route table. For rtb-0b2 it gives
// module.vpc-0a1.aws_route_table_norvalis_managed["org_rtb-0b2"].id. The "org_" prefix is part of
// the key, so the key differs from the bare table id.
std::string managedRef(const std::string& rtbId) {
    return "module.vpc-0a1.aws_route_table_norvalis_managed[\"org_" + rtbId + "\"].id";
}

// The values for one association. The two "_ref" entries are pieces of Terraform source:
// subnet_id_ref carries its own quotes and is a text literal, while route_table_id_ref is an
// expression and must stay unquoted. The plain ids beside them make up the import id, as in
// "subnet-0c/rtb-0b2".
base::Dict subnetAssociation(const std::string& subnetId, const std::string& rtbId) {
    return {{"region", "us-east-1"},
            {"vpc_id", "vpc-0a1"},
            {"rname", subnetId + "_" + rtbId},
            {"subnet_id", subnetId},
            {"subnet_id_ref", "\"" + subnetId + "\""},
            {"route_table_id", rtbId},
            {"route_table_id_ref", managedRef(rtbId)},
            {"provider", "aws.spoke_us_east_1"},
            {"import_resources", true}};
}

// A complete set of values for generateVpcTf; the bad-value cases remove or change one key of it.
// The provider matches the alias spoke_us_east_1 that writeAccount passes to updateProvidersTf.
base::Dict vpcData() {
    return {{"vpc_id", "vpc-0a1"},          {"region", "us-east-1"},
            {"route_tables", "route_tables_vpc-0a1"},
            {"vpc_name", "shop"},           {"provider", "aws.spoke_us_east_1"},
            {"spoke_gw_name", "shop-spoke"}, {"spoke_gw_size", "t3.small"}};
}

// Runs in a throw-away working folder: the transit-gateway file and rt.json live there.
class ArmIOTest : public ::testing::Test {
protected:
    // ArmIO keeps the account folder and the dry-run flag in static state, so each test has to
    // start from a reset.
    void SetUp() override {
        ArmIO::resetForTest();
        // Must be read before the change of folder below, or TearDown would have nowhere to go
        // back to.
        home_ = fs::current_path();
        fs::current_path(dir.path());
    }
    void TearDown() override {
        // Runs before the member `dir` is destroyed, so the temporary folder is no longer the
        // working folder at that point.
        fs::current_path(home_);
        ArmIO::resetForTest();
    }
    std::string account() const { return dir.path() + "/out/123456789012"; }

    // The calls a staging tool makes for one VPC with two route tables, two subnet
    // associations and the main-table association.
    void writeAccount() {
        // The order matters. setupAccountFolder sets the folder that the later calls without a
        // path write to. initSwitchTrafficTf empties the association files, so it has to come
        // before the calls that append to them; run later, it would wipe their blocks.
        writeAll(dir.file("input.yaml"), "terraform:\n  terraform_output: out\n");
        ArmIO::setupAccountFolder(account());
        ArmIO::copyYaml(account(), "input.yaml");
        ArmIO::generateTfVars({{"account_id", "123456789012"},
                               {"aws_account_role", "migration"},
                               {"account_name", "prod"},
                               {"controller_ip", "10.1.1.1"}});
        ArmIO::updateProvidersTf({{"alias", "spoke_us_east_1"}, {"region", "us-east-1"}});
        ArmIO::generateVpcTf(vpcData());
        const RoutingTables rts = twoTables();
        ArmIO::routingTablesToHcl("us-east-1", "vpc-0a1", rts);
        ArmIO::routingTablesToDict("us-east-1", "vpc-0a1", rts);
        ArmIO::initSwitchTrafficTf(account());
        ArmIO::createSubnetAssociationTf(subnetAssociation("subnet-0c", "rtb-0b2"));
        ArmIO::createSubnetAssociationTf(subnetAssociation("subnet-0d", "rtb-0b2"));
        // The main-table association belongs to the VPC and has no subnet, so both subnet keys are
        // removed. The helper built the name "_rtb-0a1" from the empty subnet id, and it is
        // replaced by VPC and table.
        base::Dict main = subnetAssociation("", "rtb-0a1");
        main.erase("subnet_id");
        main.erase("subnet_id_ref");
        main["rname"] = "vpc-0a1_rtb-0a1";
        ArmIO::createMainRtbAssociationTf(main);
    }

    testsupport::TempDir dir;

private:
    fs::path home_;
};

// Compares the set of files and their text with the fixture, then checks that names used in the
// account files are defined there or in the module. The first check catches unintended changes,
// the second a reviewed copy that is itself inconsistent.
TEST_F(ArmIOTest, AccountFolderMatchesTheReviewedCopyAndParses) {
    writeAccount();
    const auto files = fileTree(account());
    // Not const, because two entries are replaced below.
    auto golden = fileTree(fs::path(KELVO_TEST_FIXTURES) / "arm_io" / "account");
    // Copied as they are from the data folder.
    for (const char* name : {"versions.tf", "main.tf"}) {
        // These two are taken from the data folder itself, so an edit there needs no second edit
        // in the fixture.
        golden[name] = readAll(fs::path(KELVO_SOURCE_DATA_DIR) / "migration/kelvo/vpc_template" / name);
    }
    testsupport::expectReviewedTerraform(files, golden);
    // The VPC files call the module the AWS writer puts beside the account folders.
    Terraform::generateModuleFolder(dir.path() + "/out", base::Dict::object());
    testsupport::expectNoDanglingNames(account(), dir.path() + "/out/module_aws_brownfield_spoke_vpc");
    // The fixture resets ArmIO but not Terraform, whose state would otherwise reach later tests.
    Terraform::resetForTest();
    // Appended blocks: two line feeds before each association, one before each import entry.
    const std::string assoc = files.at("subnet-associations.tf");
    // The file was emptied before the first append, so it begins with the separator itself.
    EXPECT_TRUE(assoc.starts_with("\n\nresource ")) << assoc;
    // The closing brace is followed directly by the two line feeds of the next block, so a block
    // does not end with a line feed of its own.
    EXPECT_NE(assoc.find("}\n\nresource "), std::string::npos) << assoc;
    EXPECT_TRUE(files.at("terraform_import.sh").starts_with("\nterraform import "));
    EXPECT_EQ(ArmIO::getBase(), account());
    // Writing an account folder must not leave the route file behind, as its presence would make
    // checkTgwRouteInfo end a later command.
    EXPECT_FALSE(fs::exists(dir.file("aws-tgw-route-info.json")));
}

TEST_F(ArmIOTest, ImportScriptValuesReachTerraformAsOneWordEach) {
    // A stub terraform that records each argument on its own line.
    const fs::path bin = fs::path(dir.path()) / "bin";
    fs::create_directories(bin);
    // Quoting "$@" keeps each argument whole, so an argument the script had split would show up as
    // extra lines in the record.
    writeAll(bin / "terraform", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$RECORD\"\n");
    // A newly written file has no execute permission, and without it bash would not run the stub.
    fs::permissions(bin / "terraform", fs::perms::owner_all);
    struct Case {
        std::string subnetId;
        std::string rname;
    };
    // The values carry characters that mean something to the shell: a space, a closing quote,
    // command substitution, separators and a line feed. In the last case an unquoted id would
    // start a second terraform run. The stub would then record "destroy/rtb-0b2", and the line
    // would lack the word "terraform" that the expected text has.
    for (const Case& c : std::vector<Case>{
             {"subnet 0c", "plain"},
             {"subnet-0c';touch pwned;'", "quote"},
             {"$(touch pwned)", "`touch pwned`"},
             {"subnet-0c\nterraform destroy", "a;b&&c|d"},
         }) {
        SCOPED_TRACE(c.subnetId);
        // initSwitchTrafficTf does not make the folder itself, so it has to be there first.
        fs::create_directories(account());
        // Empties the script of the previous case, so that each run holds one import command.
        ArmIO::initSwitchTrafficTf(account());
        base::Dict data = subnetAssociation(c.subnetId, "rtb-0b2");
        data["rname"] = c.rname;
        ArmIO::createSubnetAssociationTf(data);
        const std::string record = dir.file("record");
        // The stub appends, so a record left by the case before would be read along with the new
        // one.
        fs::remove(record);
        // The stub's folder comes first in PATH, ahead of an installed terraform. The system
        // folders remain for bash and sh. The script runs inside the account folder, which is
        // where a stray "touch pwned" would leave its file.
        const std::string run = "cd '" + account() + "' && PATH='" + bin.string() + ":/usr/bin:/bin' RECORD='" +
                                record + "' bash terraform_import.sh";
        // Asserted, because after a failed run the record may be absent or incomplete and the
        // comparison would mislead.
        ASSERT_EQ(std::system(run.c_str()), 0);
        // For the first case the record reads "import", "aws_route_table_association.plain" and
        // "subnet 0c/rtb-0b2" on three lines: the id with its space is still one word.
        EXPECT_EQ(readAll(record), "import\naws_route_table_association." + c.rname + "\n" + c.subnetId +
                                       "/rtb-0b2\n");
        EXPECT_FALSE(fs::exists(fs::path(account()) / "pwned"));
    }
}

// Dry run holds back the writers of the traffic switch and the guard on the route file. The
// folder, VPC and JSON writers carry on, so a dry run still produces those files.
TEST_F(ArmIOTest, DryRunStopsOnlyTheFiveOperationsThatHeedIt) {
    writeAll(dir.file("input.yaml"), "a: 1\n");
    // Done before dry run is switched on, so that the account folder is set for the calls that
    // need one.
    ArmIO::setupAccountFolder(account());
    const std::string other = dir.path() + "/other";
    fs::create_directories(other);
    ArmIO::setDryRun();
    struct Case {
        const char* name;
        std::function<void()> call;
        bool writes;
    };
    // The flag at the end says whether the folder tree must change. The first four calls are given
    // input they could write, so an unchanged tree is the effect of dry run and not of bad values.
    for (const Case& c : std::vector<Case>{
             {"storeTgwRouteInfo", [] { ArmIO::storeTgwRouteInfo({{"static", {{"a", 1}}}}); }, false},
             {"initSwitchTrafficTf", [&] { ArmIO::initSwitchTrafficTf(other); }, false},
             {"createSubnetAssociationTf",
              [] { ArmIO::createSubnetAssociationTf(subnetAssociation("subnet-0c", "rtb-0b2")); }, false},
             {"createMainRtbAssociationTf",
              [] { ArmIO::createMainRtbAssociationTf(subnetAssociation("subnet-0c", "rtb-0a1")); }, false},
             {"storeJsonInfo", [] { ArmIO::storeJsonInfo("rt.json", {{"sub", {"rt1"}}}); }, true},
             {"copyYaml", [&] { ArmIO::copyYaml(account(), "input.yaml"); }, true},
             {"generateVpcTf", [] { ArmIO::generateVpcTf(vpcData()); }, true},
             {"routingTablesToHcl", [] { ArmIO::routingTablesToHcl("us-east-1", "vpc-0a1", twoTables()); }, true},
         }) {
        SCOPED_TRACE(c.name);
        // Taken anew for each case, since the writing cases change the tree for those after them.
        const auto before = fileTree(dir.path());
        c.call();
        EXPECT_EQ(fileTree(dir.path()) != before, c.writes);
        // Also holds after initSwitchTrafficTf was called with `other`: in dry run it returns
        // without switching the account folder.
        EXPECT_EQ(ArmIO::getBase(), account());
    }
    // checkTgwRouteInfo returns even with the file present.
    writeAll(dir.file("aws-tgw-route-info.json"), "{}");
    EXPECT_NO_THROW(ArmIO::checkTgwRouteInfo());
}

// In dry run the association calls must return before they look at a template or a key. Here both
// are lacking, so either access would be an error.
TEST_F(ArmIOTest, DryRunReadsNoTemplate) {
    const fs::path data = fs::path(dir.path()) / "empty" / "migration" / "kelvo";
    fs::create_directories(data);
    // The search root is the folder "empty". Its migration/kelvo exists, so the data folder is
    // found, but it holds no template.
    ArmIO::resetForTest(std::vector<fs::path>{data.parent_path().parent_path()});
    fs::create_directories(account());
    // Called before dry run is on, because under dry run it would neither set the folder nor
    // create the files.
    ArmIO::initSwitchTrafficTf(account());
    ArmIO::setDryRun();
    // An empty object lacks the keys that building the block would need.
    EXPECT_NO_THROW(ArmIO::createSubnetAssociationTf(base::Dict::object()));
    EXPECT_NO_THROW(ArmIO::createMainRtbAssociationTf(base::Dict::object()));
    for (const auto& [name, text] : fileTree(account())) EXPECT_EQ(text, "") << name;
}

// Follows the file from absence through writing to reading back, and pins its place and exact
// layout.
TEST_F(ArmIOTest, TransitGatewayRouteFile) {
    // Absent: the default, a new one each time.
    base::Dict first = ArmIO::readTgwRouteInfo();
    EXPECT_EQ(first.dump(), R"({"static":{},"propagated":{}})");
    // Changes the returned object so that the next read can show it is not a shared default.
    first["static"]["x"] = 1;
    EXPECT_EQ(ArmIO::readTgwRouteInfo().dump(), R"({"static":{},"propagated":{}})");

    // In the working folder, whatever account folder is set.
    ArmIO::setupAccountFolder(account());
    const base::Dict info = {{"static", {{"tgw-rtb-1", {"10.0.0.0/16"}}}}, {"propagated", {{"name", "Zürich"}}}};
    ArmIO::storeTgwRouteInfo(info);
    EXPECT_EQ(readAll(dir.file("aws-tgw-route-info.json")),
              "{\n  \"static\": {\n    \"tgw-rtb-1\": [\n      \"10.0.0.0/16\"\n    ]\n  },\n"
              "  \"propagated\": {\n    \"name\": \"Z\\u00fcrich\"\n  }\n}");
    EXPECT_FALSE(fs::exists(fs::path(account()) / "aws-tgw-route-info.json"));
    // Equal to the original, so the escape is undone when the file is read.
    EXPECT_EQ(ArmIO::readTgwRouteInfo(), info);
}

// Protects the route file of an earlier run from being overwritten: the user has to move it away
// before the traffic switch can run again.
TEST_F(ArmIOTest, GuardEndsTheCommandWhileTheRouteFileExists) {
    testsupport::LogCapture log("kelvo.arm.io");
    // Without the file the guard returns and logs nothing.
    EXPECT_NO_THROW(ArmIO::checkTgwRouteInfo());
    EXPECT_TRUE(log.lines().empty());
    // Reading gives the default object and storing it creates the file, which is all the guard
    // looks for.
    ArmIO::storeTgwRouteInfo(ArmIO::readTgwRouteInfo());
    // Starts at 0, so a guard that returns normally fails the check for status 1 below.
    int status = 0;
    try {
        ArmIO::checkTgwRouteInfo();
    } catch (const base::Exit& e) {
        // The guard ends the command by throwing base::Exit, which lets the test read the status
        // in place of losing the process.
        status = e.status;
    }
    EXPECT_EQ(status, 1);
    // Asserted, because the lines below index the first entry.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].first, base::log::INFO);
    EXPECT_EQ(log.lines()[0].second,
              "Please remove or backup the last aws-tgw-route-info.json before re-running traffic_switch.");
}

// An absent file means there is no state yet and reads as an empty object. A file that is present
// but empty or cut short is an error, so damaged state is not mistaken for a fresh start.
TEST_F(ArmIOTest, JsonInfoFiles) {
    EXPECT_EQ(ArmIO::readJsonInfo("rt.json"), base::Dict::object());
    struct Case {
        const char* content;
        const char* expected;  // nullptr: an error naming the file
    };
    // The second case shows that the top level may also be a list: the content is parsed but its
    // shape is not checked.
    for (const Case& c : std::vector<Case>{
             {R"({"sub-1": ["rt-a", "rt-b"]})", R"({"sub-1":["rt-a","rt-b"]})"},
             {"[1, 2]", "[1,2]"},
             {"", nullptr},
             {"{\"sub-1\": ", nullptr},
         }) {
        SCOPED_TRACE(c.content);
        writeAll(dir.file("rt.json"), c.content);
        if (c.expected) {
            EXPECT_EQ(ArmIO::readJsonInfo("rt.json").dump(), c.expected);
        } else {
            try {
                ArmIO::readJsonInfo("rt.json");
                ADD_FAILURE() << "no error";
            } catch (const base::ValueError& e) {
                // Several state files share this reader, so the message has to say which one is
                // broken.
                EXPECT_NE(std::string(e.what()).find("rt.json"), std::string::npos) << e.what();
            }
        }
    }
    // Written at the path as given, in the JSON layout of every state file.
    fs::create_directories(dir.file("sub"));
    // No account folder is set in this test: the path is taken relative to the working folder.
    ArmIO::storeJsonInfo("sub/x.json", {{"k", {1, true}}});
    EXPECT_EQ(readAll(dir.file("sub/x.json")), "{\n  \"k\": [\n    1,\n    true\n  ]\n}");
    // The absolute path leads to the same file, so both ways of naming it work.
    EXPECT_EQ(ArmIO::readJsonInfo(dir.file("sub/x.json")), base::Dict({{"k", {1, true}}}));
}

TEST_F(ArmIOTest, CopyYamlCreatesTheFolderAndTakesAbsolutePathsAsGiven) {
    writeAll(dir.file("input.yaml"), "first\n");
    // The account folder does not exist yet. The copy is called discovery.yaml whatever the source
    // is called.
    ArmIO::copyYaml(account(), "input.yaml");
    EXPECT_EQ(readAll(fs::path(account()) / "discovery.yaml"), "first\n");
    writeAll(dir.file("input.yaml"), "second\n");
    // Overwrites the first copy, and the absolute source path is used without putting the working
    // folder in front.
    ArmIO::copyYaml(account(), dir.file("input.yaml"));
    EXPECT_EQ(readAll(fs::path(account()) / "discovery.yaml"), "second\n");

    // A missing YAML fails after the folder was set and made.
    const std::string other = dir.path() + "/a/b";
    // The source is opened after the folder is made, so a failure here leaves the new folder
    // behind and set as the current one.
    EXPECT_THROW(ArmIO::copyYaml(other, "missing.yaml"), base::ValueError);
    EXPECT_EQ(ArmIO::getBase(), other);
    EXPECT_TRUE(fs::is_directory(other));
}

// Without an account folder a relative file name would end up in the working folder. The writers
// must refuse and say which operation was called.
TEST_F(ArmIOTest, WritingBeforeAnAccountFolderIsSetFailsAndWritesNothing) {
    struct Case {
        const char* name;
        std::function<void()> call;
    };
    // The first eight cases rely on the folder set earlier, which is absent after the reset. The
    // last three take the folder as an argument and are given an empty one.
    for (const Case& c : std::vector<Case>{
             {"routingTablesToHcl", [] { ArmIO::routingTablesToHcl("us-east-1", "vpc-0a1", twoTables()); }},
             {"routingTablesToDict", [] { ArmIO::routingTablesToDict("us-east-1", "vpc-0a1", twoTables()); }},
             {"generateVpcTf", [] { ArmIO::generateVpcTf(vpcData()); }},
             {"generateTfVars", [] { ArmIO::generateTfVars(base::Dict::object()); }},
             {"updateVariablesTf", [] { ArmIO::updateVariablesTf("route_tables_vpc-0a1"); }},
             {"updateProvidersTf", [] { ArmIO::updateProvidersTf({{"alias", "a"}, {"region", "r"}}); }},
             {"createSubnetAssociationTf",
              [] { ArmIO::createSubnetAssociationTf(subnetAssociation("subnet-0c", "rtb-0b2")); }},
             {"createMainRtbAssociationTf",
              [] { ArmIO::createMainRtbAssociationTf(subnetAssociation("subnet-0c", "rtb-0a1")); }},
             {"setupAccountFolder", [] { ArmIO::setupAccountFolder(""); }},
             {"copyYaml", [] { ArmIO::copyYaml("", "input.yaml"); }},
             {"initSwitchTrafficTf", [] { ArmIO::initSwitchTrafficTf(""); }},
         }) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            ADD_FAILURE() << "no error";
        } catch (const base::ValueError& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with(std::string(c.name) + ": ")) << e.what();
        }
        // A refused call must not leave a half-set folder for the next one to write into.
        EXPECT_EQ(ArmIO::getBase(), "");
        EXPECT_TRUE(fileTree(dir.path()).empty());
    }
}

// Values are checked and the text is built before a file is opened, so a refused call leaves the
// tree as it was, with no new file and no truncated one.
TEST_F(ArmIOTest, BadValuesWriteNothing) {
    ArmIO::setupAccountFolder(account());
    // Writes a valid variables file first. The case that passes account_id "2" without the other
    // keys then has content to damage, and it must still hold "1".
    ArmIO::generateTfVars({{"account_id", "1"}, {"aws_account_role", "r"}, {"account_name", "n"},
                           {"controller_ip", "10.1.1.1"}});
    // Both helpers take the Dict by value, so each case changes its own copy.
    auto without = [](base::Dict d, const char* key) {
        d.erase(key);
        return d;
    };
    auto with = [](base::Dict d, const char* key, const char* value) {
        d[key] = value;
        return d;
    };
    struct Case {
        const char* name;
        std::function<void()> call;
    };
    // The variable case holds a quote, braces and a line feed, which would end the variable's name
    // early and open further Terraform source. The cases "../../x" and "a/b" would turn a file
    // name into a path to another folder.
    for (const Case& c : std::vector<Case>{
             {"tfvars key missing", [] { ArmIO::generateTfVars({{"account_id", "2"}}); }},
             {"template key missing", [&] { ArmIO::generateVpcTf(without(vpcData(), "vpc_name")); }},
             {"no route_tables", [&] { ArmIO::generateVpcTf(without(vpcData(), "route_tables")); }},
             {"variable not a name", [&] { ArmIO::generateVpcTf(with(vpcData(), "route_tables", "a\" {}\nx")); }},
             {"VPC id leaves the folder", [&] { ArmIO::generateVpcTf(with(vpcData(), "vpc_id", "../../x")); }},
             {"region leaves the folder", [] { ArmIO::routingTablesToHcl("a/b", "vpc-0a1", twoTables()); }},
             {"association key missing",
              [&] { ArmIO::createSubnetAssociationTf(without(subnetAssociation("s", "r"), "subnet_id")); }},
         }) {
        SCOPED_TRACE(c.name);
        const auto before = fileTree(dir.path());
        // The faults are found at different stages, so the exception type is left open and the
        // unchanged tree is what counts.
        EXPECT_ANY_THROW(c.call());
        EXPECT_EQ(fileTree(dir.path()), before);
    }
}

// A repeated traffic switch starts with empty association files, while the rest of the account
// folder is kept.
TEST_F(ArmIOTest, InitEmptiesTheAssociationFilesOnly) {
    ArmIO::setupAccountFolder(account());
    for (const char* name : {"subnet-associations.tf", "main-rtb-associations.tf", "terraform_import.sh"})
        writeAll(fs::path(account()) / name, "old");
    // Read before the call, so the comparison is with what setupAccountFolder left there.
    const std::string variables = readAll(fs::path(account()) / "variables.tf");
    ArmIO::initSwitchTrafficTf(account());
    for (const char* name : {"subnet-associations.tf", "main-rtb-associations.tf", "terraform_import.sh"})
        EXPECT_EQ(readAll(fs::path(account()) / name), "") << name;
    EXPECT_EQ(readAll(fs::path(account()) / "variables.tf"), variables);
    // A folder that is not there is not made.
    EXPECT_ANY_THROW(ArmIO::initSwitchTrafficTf(dir.path() + "/none"));
    EXPECT_FALSE(fs::exists(dir.path() + "/none"));
}

// Looking for the data folder comes before the work itself, even for calls that need no template,
// such as reading a JSON file or switching on dry run.
TEST_F(ArmIOTest, NoDataFolderStopsEveryOperation) {
    // The one search root does not exist, so the lookup has nothing to find.
    ArmIO::resetForTest(std::vector<fs::path>{fs::path(dir.path()) / "nowhere"});
    for (const std::function<void()>& call : std::vector<std::function<void()>>{
             [] { ArmIO::readJsonInfo("rt.json"); },
             [] { ArmIO::setDryRun(); },
             [] { ArmIO::readTgwRouteInfo(); },
         }) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const FileNotFoundError& e) {
            EXPECT_STREQ(e.what(), "Kelvo data directory could not be found.");
        }
    }
    // setDryRun failed before it changed the flag, and asking for the flag does not itself need
    // the data folder.
    EXPECT_FALSE(ArmIO::getDryRun());
}

}  // namespace
}  // namespace kelvo::arm
