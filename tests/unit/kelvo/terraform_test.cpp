// The account folder the Terraform writer produces: golden copy, HCL2 validity, zone split per
// VPC, dry run, state files, the switch and its revert, and the import scripts run by bash.
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/textfile.hpp"
#include "kelvo/commonkit.hpp"
#include "kelvo/res/Globals.hpp"
#include "kelvo/res/Igw.hpp"
#include "kelvo/res/RoutingTableAzGroup.hpp"
#include "kelvo/routingtables.hpp"
#include "kelvo/subnets.hpp"
#include "kelvo/terraform.hpp"
#include "support/apply.hpp"
#include "support/filetree.hpp"
#include "support/hcl.hpp"
#include "support/terraform_names.hpp"
#include "support/logcapture.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "test_paths.hpp"

namespace fs = std::filesystem;

namespace kelvo {
namespace {

using testsupport::expectNoDanglingNames;
using testsupport::fileTree;

const base::Dict kRegion = {{"region", "us-east-1"}};

// Binary mode keeps line ends as they are, which byte-for-byte comparisons need. A file that
// cannot be opened reads as an empty text without an error.
std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

base::Dict tag(const std::string& key, const std::string& value) { return {{"Key", key}, {"Value", value}}; }

void addRoute(RoutingTable& t, const std::string& dest, const std::string& target) {
    t.add(Route({{"DestinationCidrBlock", dest}, {"Origin", "CreateRoute"}, {"State", "active"}}, target));
}

// A public main table serving two zones and a private table behind a NAT gateway.
RoutingTables vpcTables(const std::string& vpcId, const std::string& mainId, const std::string& privateId) {
    // Gives the tests two tables of different shape: the main one serves the zones us-east-1a and
    // us-east-1b, the private one us-east-1a alone. The zone split below depends on that
    // difference.
    RoutingTables rts(vpcId);
    auto main = std::make_shared<RoutingTable>(mainId, base::Dict::array({tag("Name", "main")}));
    main->setSubnetAzRecords({{"subnet-0a", "us-east-1a", false}, {"subnet-0b", "us-east-1b", false}});
    main->setMain(true);
    addRoute(*main, "0.0.0.0/0", "igw-0e1");
    auto app = std::make_shared<RoutingTable>(privateId, base::Dict::array({tag("Name", "app")}));
    app->setSubnetAzRecords({{"subnet-0c", "us-east-1a"}});
    addRoute(*app, "0.0.0.0/0", "nat-0f2");
    addRoute(*app, "10.9.0.0/16", "pcx-0d3");
    rts.add(main);
    rts.add(app);
    // The main table is marked in two places, on the table itself and by id in the collection.
    // Just subnet-0c is associated with a table by id; subnet-0a and subnet-0b have no such entry
    // and appear in the main table's records.
    rts.setMainRoutingTable(mainId);
    rts.addSubnetRtbAssociation("subnet-0c", privateId);
    return rts;
}

Subnet subnet(const std::string& id, const std::string& cidr, const std::string& zone) {
    return Subnet({{"SubnetId", id},
                   {"VpcId", "vpc-0a1"},
                   {"CidrBlock", cidr},
                   {"AvailabilityZone", zone},
                   {"Tags", base::Dict::array({tag("Name", id)})}},
                  kRegion);
}

// Returns a new dictionary at each call, so a test may change its copy freely. The three version
// texts carry their quotes inside the value, unlike the other texts here, such as module_source.
base::Dict options() {
    return {{"aws_provider", "\"~> 5.0\""},
            {"norvalis_provider", "\"3.1.0\""},
            {"terraform_version", "\">= 1.5\""},
            {"pre_v2_21_0", false},
            {"pre_v2_22_3", false},
            {"pre_v2_23_0", false},
            {"pre_v3_0_0", false},
            {"module_source", "../module_aws_brownfield_spoke_vpc"},
            {"isMainTfRequired", true},
            {"enable_s3_backend", true},
            {"s3_bucket", "backup"},
            {"tf_state_key", "kelvo"},
            {"s3_region", "us-east-1"},
            {"onboard_account", true},
            {"account_name", "prod"},
            {"spoke_access_key_and_secret", false},
            {"spoke_gw_name", "app-spoke"},
            {"spoke_gw_size", "t3.small"},
            {"nrvs_cidr", "10.9.0.0/24"},
            {"spoke_gws", nullptr}};
}

// The forms differ from key to key on purpose of the test data: configure_spoke_gw_hs is a
// boolean, while the two deploy switches are the texts "true" and "false", and absent settings are
// null.
base::Dict tfVars() {
    return {{"account_id", "123456789012"},    {"aws_account_role", "migration"},
            {"controller_ip", "10.1.1.1"},     {"controller_account", "ctrl"},
            {"ctrl_role_app", "app"},          {"ctrl_role_ec2", "ec2"},
            {"gateway_role_app", "gwapp"},     {"gateway_role_ec2", "gwec2"},
            {"tf_controller_access", nullptr}, {"tf_cloud", nullptr},
            {"configure_spoke_gw_hs", false},  {"deploy_dummy_spokes", "true"},
            {"deploy_2_spokes_only", "false"}};
}

// The VPC dictionary discovery hands over, its 14 keys in their text forms.
base::Dict vpcOptions(const std::string& vpcId, bool imported) {
    base::Dict d = options();
    // These keys are laid over the common options. With imported set, igw_id is a reference to a
    // resource, "aws_internet_gateway.igw-vpc-0a1.id" for vpc-0a1; otherwise it is a quoted
    // literal id. Lists are given as text, an absent list as "None" or null, and vpc_name holds
    // quotes that the writer has to escape.
    d.update(base::Dict{{"vpc_id", vpcId},
                        {"vpc_name", "app \"blue\""},
                        {"igw_id", imported ? "aws_internet_gateway.igw-" + vpcId + ".id" : "\"igw-0e1\""},
                        {"igw_tags", "{\"Name\": \"edge\"}"},
                        {"region", "us-east-1"},
                        {"route_tables", "route_tables_" + vpcId},
                        {"providers", "aws.spoke_us_east_1"},
                        {"nrvs_subnets", "None"},
                        {"gw_zones", "[\"us-east-1a\", \"us-east-1b\"]"},
                        {"eips", nullptr},
                        {"vpc_cidr", "[\"10.0.0.0/16\"]"},
                        {"vpc_cidr_for_snat", "[\"10.0.0.0/16\"]"},
                        {"enable_spoke_egress", "true"},
                        {"enable_jumbo_frame", nullptr}});
    return d;
}

// rname joins the subnet and table ids and becomes the resource name, while the two plain ids make
// the import id: the script line reads 'aws_route_table_association.subnet-0c_rtb-0c9'
// 'subnet-0c/rtb-0c9'. The caller passes the table reference that the new block is to use.
base::Dict subnetRecord(const std::string& rtbRef) {
    return {{"region", "us-east-1"},        {"vpc_id", "vpc-0a1"},
            {"rname", "subnet-0c_rtb-0c9"}, {"subnet_id_ref", "aws_subnet.vpc-0a1-private-1.id"},
            {"route_table_id_ref", rtbRef}, {"subnet_id", "subnet-0c"},
            {"route_table_id", "rtb-0c9"},  {"provider", "aws.spoke_us_east_1"},
            {"import_resources", true}};
}

// Here rname is built from the VPC and the table, as the main association belongs to the VPC and
// to no subnet.
base::Dict mainRecord(const std::string& rtbRef) {
    return {{"region", "us-east-1"},        {"rname", "vpc-0a1_rtb-0c8"},
            {"vpc_id", "vpc-0a1"},          {"route_table_id", "rtb-0c8"},
            {"route_table_id_ref", rtbRef}, {"provider", "aws.spoke_us_east_1"},
            {"import_resources", true}};
}

// The keys are "org_" and the id of a discovered table, so they have to match the ids passed to
// vpcTables, rtb-0b2 and rtb-0a1. With other ids the check for dangling names would fail.
const std::string kPrivateRef = "module.vpc-0a1.aws_route_table_norvalis_managed[\"org_rtb-0b2\"].id";
const std::string kMainRef = "module.vpc-0a1.aws_route_table_norvalis_managed[\"org_rtb-0a1\"].id";

// Terraform, Globals and the zone manager keep their state in the process, so the fixture resets
// all three before and after a test. Each test works in its own temporary folder, with the account
// folder and the shared module side by side under out.
class TerraformTest : public ::testing::Test {
protected:
    void SetUp() override {
        Terraform::resetForTest();
        res::Globals::resetForTest();
        res::RoutingTableAzManager::resetForTest();
        Terraform::setDataPath(fs::path(KELVO_SOURCE_DATA_DIR) / "migration" / "kelvo");
        // Terraform::setupAccountPath() takes no path, so the account path has to be given to
        // Globals before it is called.
        res::Globals::setupAccountPath(account(), std::nullopt);
        Terraform::setupAccountPath();
    }
    void TearDown() override {
        Terraform::resetForTest();
        res::Globals::resetForTest();
        res::RoutingTableAzManager::resetForTest();
    }
    std::string account() const { return dir.path() + "/out/123456789012"; }
    std::string output() const { return dir.path() + "/out"; }
    fs::path vpcFile() const { return fs::path(account()) / "aws-us-east-1-vpc-0a1.tf"; }

    // The calls discovery makes for an account with one small VPC whose resources are imported.
    void discoverSmallAccount() {
        // Follows discovery step by step. The module goes straight to the output folder, while
        // what is written between buildAccountFolderBeside and finishAccountFolder is collected
        // beside the account folder and moved in at the end. A test can therefore read the
        // account's files only after the last call.
        const std::string yaml = dir.file("input.yaml");
        std::ofstream(yaml) << "terraform:\n  terraform_output: out\n";
        Terraform::generateModuleFolder(output(), options());
        Terraform::generateModuleVersionsTf(output(), options());
        Terraform::buildAccountFolderBeside();
        Terraform::setupAccountFolder(options());
        Terraform::generateVersionTf(options());
        Terraform::copyYaml(Terraform::getTmpPath(), yaml);
        Terraform::generateTfVars(tfVars());
        // Both import scripts are started afresh before subnetsToTfImport and
        // undoSubnetsToTfImport add this run's lines to them.
        Terraform::deleteTfImport();
        Terraform::deleteUndoSubnetsTfImport();
        // The VPC options refer to the internet gateway as a resource, which the import call below
        // also receives through igw.
        Terraform::generateVpcTf(vpcOptions("vpc-0a1", true));
        const RoutingTables rts = vpcTables("vpc-0a1", "rtb-0a1", "rtb-0b2");
        Terraform::routingTablesToHcl("us-east-1", "vpc-0a1", rts);
        Subnets subnets("vpc-0a1", rts);
        subnets.add(subnet("subnet-0a", "10.0.1.0/24", "us-east-1a"));
        subnets.add(subnet("subnet-0c", "10.0.3.0/24", "us-east-1a"));
        const res::Igw igw({{"InternetGatewayId", "igw-0e1"}, {"Tags", base::Dict::array()}}, "vpc-0a1");
        Terraform::subnetsToHcl("us-east-1", "vpc-0a1", subnets);
        Terraform::subnetsToTfImport(subnets, &igw);
        Terraform::undoSubnetsToTfImport("vpc-0a1", subnets, &igw);
        Terraform::storeDiscoveryInfo({{"subnetResourceNames", {{"vpc-0a1", subnets.getResourceNames()}}},
                                       {"mainRtbSubnetAzRecords", base::Dict::object()},
                                       {"hs_spoke_gw_infos", base::Dict::object()}});
        Terraform::finishAccountFolder();
    }

    testsupport::TempDir dir;
};

TEST_F(TerraformTest, SmallAccountMatchesTheReviewedCopyAndParses) {
    discoverSmallAccount();
    const auto files = fileTree(output());
    auto golden = fileTree(fs::path(KELVO_TEST_FIXTURES) / "terraform" / "small_account");
    // Stops with a clear cause when the fixture folder yields nothing, before the comparison
    // reports a difference for each file.
    ASSERT_FALSE(golden.empty());
    // The module is the data folder's, as it is; only its versions file is written.
    const fs::path data = fs::path(KELVO_SOURCE_DATA_DIR) / "migration" / "kelvo";
    for (const auto& [name, text] : fileTree(data / "module_aws_brownfield_spoke_vpc")) {
        golden["module_aws_brownfield_spoke_vpc/" + name] = text;
    }
    testsupport::expectReviewedTerraform(files, golden);
    expectNoDanglingNames(account(), fs::path(output()) / "module_aws_brownfield_spoke_vpc");
    for (const char* script : {"terraform-import-subnets.sh", "terraform-undo-import-subnets.sh"}) {
        // bash -n parses a script without running it, so the check needs no terraform and touches
        // no state.
        const std::string check = "bash -n '" + account() + "/" + script + "'";
        EXPECT_EQ(std::system(check.c_str()), 0) << script;
        EXPECT_EQ(fs::status(fs::path(account()) / script).permissions() & fs::perms::owner_exec,
                  fs::perms::owner_exec)
            << script;
    }
    EXPECT_TRUE(Terraform::isModuleFilesExist(output(), options()));
    EXPECT_TRUE(Terraform::isCommonVpcFilesExist(account(), true));
    // The second argument says whether main.tf counts. Once it is removed the same folder is
    // incomplete with true and complete with false, which shows that the other common files are
    // still there.
    fs::remove(fs::path(account()) / "main.tf");
    EXPECT_FALSE(Terraform::isCommonVpcFilesExist(account(), true));
    EXPECT_TRUE(Terraform::isCommonVpcFilesExist(account(), false));
    fs::remove(fs::path(output()) / "module_aws_brownfield_spoke_vpc" / "versions.tf");
    EXPECT_FALSE(Terraform::isModuleFilesExist(output(), options()));
}

// After a forward switch the VPC file's new blocks refer only to what the folder declares.
TEST_F(TerraformTest, SwitchedAccountFolderDeclaresWhatItRefersTo) {
    discoverSmallAccount();
    // The record is read first, gets the file size while the VPC file is still unswitched, and is
    // stored after the blocks are appended. The two delete calls before that clear what an earlier
    // switch of this VPC left in the scripts.
    base::Dict revert = Terraform::readRevertInfo();
    Terraform::deleteSubnetAssociationTf("vpc-0a1");
    Terraform::deleteUndoSubnetAssociationTf("vpc-0a1");
    const base::Dict switched = {{"vpc_id", "vpc-0a1"}, {"region", "us-east-1"}, {"switch_traffic", true}};
    Terraform::storeSwitchedFileSize(switched, revert);
    Terraform::updateSwitchTraffic(switched);
    Terraform::createImportAttachment("vpc-0a1", "app-spoke", "transit");
    Terraform::createSubnetAssociationTf(subnetRecord(kPrivateRef));
    Terraform::createMainRtbAssociationTf(mainRecord(kMainRef));
    Terraform::storeRevertInfo(revert);
    expectNoDanglingNames(account(), fs::path(output()) / "module_aws_brownfield_spoke_vpc");
    EXPECT_TRUE(testsupport::isValidHcl2File(vpcFile().string()));
    // A second run over what a failed run left adds no second block of the same resource.
    const std::string once = readAll(vpcFile());
    // Repeats the two calls with the same arguments. The file must stay equal byte for byte, since
    // a second block with the same address would make Terraform refuse the whole folder.
    Terraform::createImportAttachment("vpc-0a1", "app-spoke", "transit");
    Terraform::createSubnetAssociationTf(subnetRecord(kPrivateRef));
    EXPECT_EQ(readAll(vpcFile()), once);
    for (const char* script :
         {"terraform-import-switch-traffic.sh", "terraform-undo-import-switch-traffic.sh"}) {
        const std::string check = "bash -n '" + account() + "/" + script + "'";
        EXPECT_EQ(std::system(check.c_str()), 0) << script;
    }
}

// The version switches pick the gateway attributes the configured provider knows.
TEST_F(TerraformTest, ModuleGatewaysFollowTheProviderVersion) {
    struct Case {
        std::string version;
        // Each flag says that the provider is older than the version in its key. 2.20.0 is older
        // than all three, 2.22.3 only older than 3.0.0, and 3.0.0 older than none of them.
        bool pre2210, pre2223, pre300;
        std::vector<std::string> present, absent;
    };
    // The last two rows differ in the 3.0.0 flag alone, so manage_transit_gateway_attachment
    // depends on that one. enable_braidlink and enable_max_performance exclude each other: the
    // oldest provider gets the first, the newer ones the second.
    const std::vector<Case> cases = {
        {"2.20.0",
         true,
         true,
         true,
         {"enable_braidlink", "manage_transit_gateway_attachment"},
         {"enable_max_performance"}},
        {"2.22.3",
         false,
         false,
         true,
         {"enable_max_performance", "manage_transit_gateway_attachment"},
         {"enable_braidlink"}},
        {"3.0.0",
         false,
         false,
         false,
         {"enable_max_performance"},
         {"enable_braidlink", "manage_transit_gateway_attachment"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        base::Dict yaml = options();
        yaml.update(
            base::Dict{{"pre_v2_21_0", c.pre2210}, {"pre_v2_22_3", c.pre2223}, {"pre_v3_0_0", c.pre300}});
        // Generated over the module of the previous row, so an attribute that is left behind from
        // an older version would be noticed too.
        Terraform::generateModuleFolder(output(), yaml);
        const std::string text =
            readAll(fs::path(output()) / "module_aws_brownfield_spoke_vpc" / "spoke-gateways.tf");
        EXPECT_TRUE(testsupport::isValidHcl2(text)) << text;
        // A wanted name has to stand as an attribute, with two spaces before it and one after. An
        // unwanted one may not occur anywhere in the text, not even inside a longer word.
        for (const auto& name : c.present) EXPECT_NE(text.find("  " + name + " "), std::string::npos) << name;
        for (const auto& name : c.absent) EXPECT_EQ(text.find(name), std::string::npos) << name;
    }
}

// The texts discovery hands over for other kinds of VPC, each as the VPC file writes it.
TEST_F(TerraformTest, VpcFileTakesEachFormOfTheDiscoveryTexts) {
    // The second gateway has null for its range and its Elastic IP. They have to come out as the
    // bare word null, not as the text "null" in quotes.
    const base::Dict planned = base::Dict::parse(R"([
        {"gw_zone": "us-east-1a", "nrvs_cidr": "10.9.0.0/26", "nrvs_gw_size": "c5.large", "eip": "1.2.3.4",
         "nat_id": "nat-0f2"},
        {"gw_zone": "us-east-1b", "nrvs_cidr": null, "nrvs_gw_size": "c5.large", "eip": null, "nat_id": "nat-0f3"}])");
    struct Case {
        std::string name;
        base::Dict changes;
        std::vector<std::string> lines;  // each a whole line of the VPC file
        std::vector<std::string> absent;
    };
    // A text in brackets is written as a list, as for eips, while the comma-separated vpc_cidr
    // stays one string. In the last row quotes and line breaks are escaped, "${" becomes "$${" and
    // "%{" becomes "%%{", so that HCL evaluates no template. The quotes around the given
    // spoke_gw_name are taken as its delimiters and not doubled.
    const std::vector<Case> cases = {
        {"no internet gateway",
         {{"igw_id", nullptr}, {"igw_tags", "[]"}},
         {"  igw_id              = null"},
         {"aws_internet_gateway"}},
        {"planned spoke gateways",
         {{"spoke_gws", planned},
          {"vpc_cidr", "10.0.0.0/16,10.1.0.0/16"},
          {"eips", "[\"1.2.3.4\", \"5.6.7.8\"]"},
          {"nrvs_subnets", "[\"10.9.0.0/26\", \"10.9.0.64/26\"]"}},
         {"  spoke_gws           = [",
          "    {gw_zone = \"us-east-1a\", nrvs_cidr = \"10.9.0.0/26\", nrvs_gw_size = \"c5.large\", eip = "
          "\"1.2.3.4\", nat_id = \"nat-0f2\"},",
          "    {gw_zone = \"us-east-1b\", nrvs_cidr = null, nrvs_gw_size = \"c5.large\", eip = null, nat_id = "
          "\"nat-0f3\"}",
          "  ]",
          "  vpc_cidr            = \"10.0.0.0/16,10.1.0.0/16\"",
          "  eips                = [\"1.2.3.4\", \"5.6.7.8\"]",
          "  nrvs_subnets        = [\"10.9.0.0/26\", \"10.9.0.64/26\"]"},
         {}},
        {"all CIDRs in the VPC, jumbo frames",
         {{"vpc_cidr", nullptr}, {"enable_jumbo_frame", "true"}, {"enable_spoke_egress", "false"}},
         {"  vpc_cidr            = null", "  enable_jumbo_frame  = true", "  enable_spoke_egress = false"},
         {}},
        {"hostile names stay in their strings",
         {{"vpc_name", "x\"\n}\nresource \"a\" \"b\" {\n${file(\"/etc/passwd\")}"},
          {"spoke_gw_name", "\"gw%{if true}\""}},
         {"  vpc_name            = \"x\\\"\\n}\\nresource \\\"a\\\" \\\"b\\\" "
          "{\\n$${file(\\\"/etc/passwd\\\")}\"",
          "  spoke_gw_name       = \"gw%%{if true}\""},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from fresh options for each row, so the changes of one row do not carry over to
        // the next. The VPC file itself is written anew each time.
        base::Dict vpc = vpcOptions("vpc-0a1", false);
        vpc.update(c.changes);
        Terraform::generateVpcTf(vpc);
        const std::string text = readAll(vpcFile());
        EXPECT_TRUE(testsupport::isValidHcl2(text)) << text;
        // The line breaks on both sides make this a match of a whole line, including the spaces
        // that align the equals signs.
        for (const std::string& line : c.lines)
            EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
        for (const std::string& word : c.absent) EXPECT_EQ(text.find(word), std::string::npos) << word;
    }
    // generateVpcTf writes the provider file of the region along with the VPC file. With the
    // access key setting on, that provider must not assume a role.
    base::Dict keys = vpcOptions("vpc-0a1", false);
    keys["spoke_access_key_and_secret"] = true;
    Terraform::generateVpcTf(keys);
    EXPECT_EQ(readAll(fs::path(account()) / "aws-us-east-1-provider.tf").find("assume_role"),
              std::string::npos)
        << "the environment's credentials, no role";
}

// The gateways the module plans for each kind of VPC, before the switch (what the apply creates)
// and after it: the primary one carries the plain name, since switch traffic attaches it and the
// NAT-gateway replacement ties "<name>-1" to it; ha1 holds the ones after it. The replacement's
// gateway is left to switch traffic and planned from the switch on, with the Elastic IP it takes
// over, at the address its import record names: once that import ran, a plan creates and
// destroys no gateway. No gateway made by the apply takes a NAT gateway's Elastic IP.
TEST_F(TerraformTest, ModulePlansTheGatewaysSwitchTrafficExpects) {
    // natId is a Dict so that a record can say null: a gateway that is planned but replaces no NAT
    // gateway.
    auto record = [](const char* zone, const char* cidr, const char* eip, const base::Dict& natId) {
        return base::Dict{{"gw_zone", zone}, {"nrvs_cidr", cidr}, {"nrvs_gw_size", "c5.large"}, {"eip", eip},
                          {"nat_id", natId}};
    };
    const base::Dict natRecords = base::Dict::array({record("us-east-1a", "10.9.0.0/26", "198.51.100.1", "nat-0f2"),
                                                    record("us-east-1b", "10.9.0.64/26", "198.51.100.2", "nat-0f3")});
    // The address is relative to the VPC's norvalis_spoke_gateway resources. A null eip means that
    // the plan has to ask for a newly allocated address.
    struct Gateway {
        std::string address;
        std::string name;
        base::Dict eip;
        std::string subnet;
    };
    struct Case {
        std::string name;
        base::Dict changes;
        std::vector<Gateway> applied;
        std::vector<Gateway> replacement;  // what the NAT-gateway replacement deploys and records
    };
    const std::vector<Case> cases = {
        {"one per zone",
         base::Dict::object(),
         {{"primary[0]", "app-spoke", nullptr, "10.9.0.0/26"}, {"ha1[0]", "app-spoke-2", nullptr, "10.9.0.64/26"}},
         {}},
        {"planned per zone",
         {{"spoke_gws", base::Dict::array({record("us-east-1a", "10.9.0.0/26", "203.0.113.1", nullptr),
                                           record("us-east-1b", "10.9.0.64/26", "203.0.113.2", nullptr)})}},
         {{"primary[0]", "app-spoke", "203.0.113.1", "10.9.0.0/26"},
          {"ha1[0]", "app-spoke-1", "203.0.113.2", "10.9.0.64/26"}},
         {}},
        {"NAT-gateway replacement",
         {{"spoke_gws", natRecords}},
         {{"primary[0]", "app-spoke", nullptr, "10.9.0.0/26"}},
         {{"ha1[0]", "app-spoke-1", "198.51.100.2", "10.9.0.64/26"}}},
        {"NAT-gateway replacement with addresses of the YAML",
         {{"spoke_gws", natRecords}, {"eips", "[\"203.0.113.9\"]"}},
         {{"primary[0]", "app-spoke", "203.0.113.9", "10.9.0.0/26"}},
         {{"ha1[0]", "app-spoke-1", "198.51.100.2", "10.9.0.64/26"}}},
    };
    discoverSmallAccount();
    const std::string imports = account() + "/terraform-import-switch-traffic.sh";
    const std::string module = "module.vpc-0a1.norvalis_spoke_gateway.";
    // Reduces a plan to address and gateway name, the same form as the import script's pairs, so
    // that plan and state can be compared as maps.
    const auto names = [](const std::map<std::string, base::Dict>& plan) {
        std::map<std::string, std::string> byAddress;
        for (const auto& [address, instance] : plan) byAddress[address] = instance["gw_name"].get<std::string>();
        return byAddress;
    };
    const auto expectPlan = [&](const std::map<std::string, base::Dict>& plan, const std::vector<Gateway>& gateways) {
        std::map<std::string, std::string> expected;
        for (const Gateway& g : gateways) {
            const std::string address = module + g.address;
            expected[address] = g.name;
            // A gateway missing from the plan is skipped here because at() would throw. The
            // comparison of the two maps at the end reports it, and an extra gateway as well.
            if (!plan.contains(address)) continue;
            const base::Dict& planned = plan.at(address);
            EXPECT_EQ(planned["eip"], g.eip) << address;
            // The two attributes have to agree: an address is given or a new one is allocated,
            // never both and never neither.
            EXPECT_EQ(planned["allocate_new_eip"], g.eip.is_null()) << address;
            EXPECT_EQ(planned["subnet"], g.subnet) << address;
        }
        EXPECT_EQ(names(plan), expected);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        base::Dict vpc = vpcOptions("vpc-0a1", true);
        vpc.update(c.changes);
        Terraform::generateVpcTf(vpc);
        // Clears the import lines that the previous row left for this VPC. They would otherwise be
        // counted as imports of this row when the state is put together below.
        Terraform::deleteSubnetAssociationTf("vpc-0a1");
        const auto beforeSwitch = testsupport::apply::plannedSpokeGateways(vpcFile().string());
        expectPlan(beforeSwitch, c.applied);

        Terraform::updateSwitchTraffic({{"vpc_id", "vpc-0a1"}, {"region", "us-east-1"}, {"switch_traffic", true}});
        // The address is fixed to ha1[0], so a row can list one replacement at most.
        for (const Gateway& g : c.replacement) Terraform::createImportSpokeTf("vpc-0a1", "ha1[0]", g.name);
        const auto afterSwitch = testsupport::apply::plannedSpokeGateways(vpcFile().string());
        std::vector<Gateway> all = c.applied;
        all.insert(all.end(), c.replacement.begin(), c.replacement.end());
        // The switch may add the replacement and nothing else: the gateways planned before it have
        // to keep their address, name, Elastic IP and subnet.
        expectPlan(afterSwitch, all);

        // The state after the apply and the import, against what the plan wants.
        std::map<std::string, std::string> state = names(beforeSwitch);
        for (const auto& [address, id] : testsupport::apply::importsOfScript(imports))
            EXPECT_TRUE(state.emplace(address, id).second) << address << " is in the state already";
        EXPECT_EQ(state, names(afterSwitch)) << "a gateway to create or destroy";
    }
}

TEST_F(TerraformTest, ZoneSplitOfTheSecondVpcHoldsOnlyItsOwnTables) {
    for (const auto& [vpc, mainId, privateId] :
         std::vector<std::tuple<std::string, std::string, std::string>>{{"vpc-0a1", "rtb-0a1", "rtb-0b2"},
                                                                        {"vpc-0b2", "rtb-0c3", "rtb-0d4"}}) {
        Terraform::generateVpcTf(vpcOptions(vpc, false));
        // Both VPCs are written one after the other in one process, so tables of the first that
        // are still held somewhere would turn up in the second one's file.
        Terraform::routingTablesWithAzAffinityToHcl("us-east-1", vpc, vpcTables(vpc, mainId, privateId));
    }
    const std::string first = readAll(fs::path(account()) / "aws-us-east-1-vpc-0a1.auto.tfvars");
    const std::string second = readAll(fs::path(account()) / "aws-us-east-1-vpc-0b2.auto.tfvars");
    // A table gets one key per zone it serves: the main table has subnets in two zones and so _A
    // and _B, the private table in one and so _A. The key with a space at its end is the table's
    // plain entry without a suffix.
    for (const char* key : {"org_rtb-0a1_A", "org_rtb-0a1_B", "org_rtb-0a1 ", "org_rtb-0b2_A"}) {
        EXPECT_NE(first.find(key), std::string::npos) << key;
    }
    EXPECT_NE(second.find("org_rtb-0c3_A"), std::string::npos) << second;
    EXPECT_NE(second.find("org_rtb-0d4_A"), std::string::npos) << second;
    EXPECT_EQ(second.find("rtb-0a1"), std::string::npos) << second;
    EXPECT_EQ(second.find("rtb-0b2"), std::string::npos) << second;
    // rfind with position 0 can only match at the start, so the file has to begin with this VPC's
    // own variable.
    EXPECT_EQ(second.rfind("route_tables_vpc-0b2 = {\n", 0), 0u) << second;
    for (const char* file : {"aws-us-east-1-vpc-0a1.auto.tfvars", "aws-us-east-1-vpc-0b2.auto.tfvars",
                             "aws-us-east-1-vpc-0a1.tf", "aws-us-east-1-vpc-0b2.tf"}) {
        EXPECT_TRUE(testsupport::isValidHcl2File((fs::path(account()) / file).string())) << file;
    }
}

// Every writing operation, with the arguments its callers pass.
std::vector<std::pair<std::string, std::function<void(const std::string&, const std::string&)>>> writers() {
    using Fn = std::function<void(const std::string&, const std::string&)>;
    // The tables, subnets and gateway are held by shared pointers and captured by value, because
    // the returned functions run after this one has ended. Each function gets the output folder
    // and the path of the YAML; most need neither.
    const auto rts = std::make_shared<RoutingTables>(vpcTables("vpc-0a1", "rtb-0a1", "rtb-0b2"));
    const auto subnets = std::make_shared<Subnets>("vpc-0a1", *rts);
    subnets->add(subnet("subnet-0a", "10.0.1.0/24", "us-east-1a"));
    const auto igw = std::make_shared<res::Igw>(
        base::Dict{{"InternetGatewayId", "igw-0e1"}, {"Tags", base::Dict::array()}}, "vpc-0a1");
    return {
        {"setupAccountPath", Fn([](auto&, auto&) { Terraform::setupAccountPath(); })},
        {"generateModuleFolder",
         Fn([](auto& out, auto&) { Terraform::generateModuleFolder(out, options()); })},
        {"generateModuleVersionsTf",
         Fn([](auto& out, auto&) { Terraform::generateModuleVersionsTf(out, options()); })},
        {"setupAccountFolder", Fn([](auto&, auto&) { Terraform::setupAccountFolder(options()); })},
        {"generateVersionTf", Fn([](auto&, auto&) { Terraform::generateVersionTf(options()); })},
        {"copyYaml", Fn([](auto&, auto& yaml) { Terraform::copyYaml(Terraform::getTmpPath(), yaml); })},
        {"generateTfVars", Fn([](auto&, auto&) { Terraform::generateTfVars(tfVars()); })},
        {"deleteTfImport", Fn([](auto&, auto&) { Terraform::deleteTfImport(); })},
        {"deleteUndoSubnetsTfImport", Fn([](auto&, auto&) { Terraform::deleteUndoSubnetsTfImport(); })},
        {"generateVpcTf", Fn([](auto&, auto&) { Terraform::generateVpcTf(vpcOptions("vpc-0a1", true)); })},
        {"routingTablesToHcl",
         Fn([rts](auto&, auto&) { Terraform::routingTablesToHcl("us-east-1", "vpc-0a1", *rts); })},
        {"routingTablesWithAzAffinityToHcl", Fn([rts](auto&, auto&) {
             Terraform::routingTablesWithAzAffinityToHcl("us-east-1", "vpc-0a1", *rts);
         })},
        {"routingTablesToDict",
         Fn([rts](auto&, auto&) { Terraform::routingTablesToDict("us-east-1", "vpc-0a1", *rts); })},
        {"subnetsToHcl",
         Fn([subnets](auto&, auto&) { Terraform::subnetsToHcl("us-east-1", "vpc-0a1", *subnets); })},
        {"subnetsToTfImport",
         Fn([subnets, igw](auto&, auto&) { Terraform::subnetsToTfImport(*subnets, igw.get()); })},
        {"undoSubnetsToTfImport", Fn([subnets, igw](auto&, auto&) {
             Terraform::undoSubnetsToTfImport("vpc-0a1", *subnets, igw.get());
         })},
        {"buildAccountFolderBeside+finishAccountFolder", Fn([](auto&, auto&) {
             // Run as a pair: after a build alone, the writers further down the list would work on
             // the folder beside and not on the account folder.
             Terraform::buildAccountFolderBeside();
             Terraform::finishAccountFolder();
         })},
        {"keepSubnetImports", Fn([](auto&, auto&) { Terraform::keepSubnetImports("vpc-0a1"); })},
        {"storeDiscoveryInfo", Fn([](auto&, auto&) { Terraform::storeDiscoveryInfo(base::Dict::object()); })},
        {"storeRevertInfo", Fn([](auto&, auto&) {
             // storeRevertInfo needs a variable and not a temporary, as it also brings the passed
             // record up to date.
             base::Dict record = base::Dict::object();
             Terraform::storeRevertInfo(record);
         })},
        {"deleteRevertInfo", Fn([](auto&, auto&) { Terraform::deleteRevertInfo(); })},
        {"updateSwitchTraffic", Fn([](auto&, auto&) {
             Terraform::updateSwitchTraffic(
                 {{"vpc_id", "vpc-0a1"}, {"region", "us-east-1"}, {"switch_traffic", true}});
         })},
        {"storeSwitchedFileSize+revertFile", Fn([](auto&, auto&) {
             // The noted size of one byte makes a cut that is really carried out impossible to
             // miss: almost the whole VPC file would be gone.
             base::Dict revert = {{"file_sizes", {{"aws-us-east-1-vpc-0a1.tf", 1}}}};
             Terraform::revertFile("aws-us-east-1-vpc-0a1.tf", revert);
             Terraform::storeSwitchedFileSize(
                 {{"vpc_id", "vpc-0a1"}, {"region", "us-east-1"}, {"switch_traffic", true}}, revert);
         })},
        {"deleteSubnetAssociationTf", Fn([](auto&, auto&) { Terraform::deleteSubnetAssociationTf("vpc-0a1"); })},
        {"deleteUndoSubnetAssociationTf",
         Fn([](auto&, auto&) { Terraform::deleteUndoSubnetAssociationTf("vpc-0a1"); })},
        {"createSubnetAssociationTf",
         Fn([](auto&, auto&) { Terraform::createSubnetAssociationTf(subnetRecord(kPrivateRef)); })},
        {"createMainRtbAssociationTf",
         Fn([](auto&, auto&) { Terraform::createMainRtbAssociationTf(mainRecord(kMainRef)); })},
        {"createImportAttachment",
         Fn([](auto&, auto&) { Terraform::createImportAttachment("vpc-0a1", "app-spoke", "transit"); })},
        {"createImportScrutixPolicy",
         Fn([](auto&, auto&) { Terraform::createImportScrutixPolicy("vpc-0a1", "app-spoke", "transit"); })},
        {"createImportNetworkDomain",
         Fn([](auto&, auto&) { Terraform::createImportNetworkDomain("vpc-0a1", "prod", "app-spoke"); })},
        {"createImportSpokeTf",
         Fn([](auto&, auto&) { Terraform::createImportSpokeTf("vpc-0a1", "ha1[0]", "app-spoke-1"); })},
        {"updateImportTfWithSnat",
         Fn([](auto&, auto&) { Terraform::updateImportTfWithSnat("vpc-0a1", "app-spoke"); })},
    };
}

// Both dry runs (the writer's own and the process-wide one of Globals) leave an existing
// account folder byte for byte as it was; a missing one gets its two folders, for the run's
// resource logs, and no file.
TEST_F(TerraformTest, DryRunChangesNoFile) {
    testsupport::LogCapture log("kelvo.terraform");
    // Runs for real, before any dry run is set, so that the loops have a complete account folder
    // to compare with.
    discoverSmallAccount();
    const std::string yaml = dir.file("input.yaml");
    const std::string empty = dir.path() + "/empty";
    for (const bool processWide : {false, true}) {
        SCOPED_TRACE(processWide ? "Globals dry run" : "Terraform dry run");
        // The resets drop the dry run of the previous round, so each round proves its own switch
        // alone. The data path has to be given again after them.
        Terraform::resetForTest();
        res::Globals::resetForTest();
        Terraform::setDataPath(fs::path(KELVO_SOURCE_DATA_DIR) / "migration" / "kelvo");
        if (processWide)
            res::Globals::setDryRun(true);
        else
            Terraform::setDryRun();
        EXPECT_TRUE(Terraform::getDryRun());
        for (const auto& [folder, out] : {std::pair{account(), output()}, std::pair{empty + "/1", empty}}) {
            res::Globals::setupAccountPath(folder, std::nullopt);
            // Taken after the folder was set up. fileTree tells of files and not of folders, so
            // the two folders that a missing account gets do not count as a change.
            const auto before = fileTree(dir.path());
            for (const auto& [name, write] : writers()) {
                const bool existing = folder == account();
                // These need the VPC file.
                if (!existing && (name == "updateSwitchTraffic" || name.starts_with("storeSwitchedFileSize") ||
                                  name.starts_with("create")))
                    continue;
                write(out, yaml);
                // Compared after each writer and not once at the end, so that a failure names the
                // operation that wrote.
                EXPECT_EQ(fileTree(dir.path()), before) << name << " in " << folder;
            }
            EXPECT_TRUE(fileTree(empty).empty());
            EXPECT_TRUE(fs::is_directory(Terraform::getTmpPath()));
        }
    }
    // The folder set up last is the missing one, so this is the default record and not the one
    // that discoverSmallAccount stored.
    EXPECT_EQ(Terraform::readDiscoveryInfo()["subnetResourceNames"], base::Dict::object());
}

TEST_F(TerraformTest, StateFilesAreIndentedAndDefaultWhenMissing) {
    // What a missing revert.json reads as: the three maps are there but empty, so callers can use
    // them without asking first.
    const base::Dict empty3 = base::Dict::parse(R"({"gw_adv_cidr": {}, "static": {}, "propagated": {}})");
    EXPECT_EQ(Terraform::readDiscoveryInfo(), base::Dict::parse(R"({"subnetResourceNames": {},
        "mainRtbSubnetAzRecords": {}, "hs_spoke_gw_infos": {}})"));
    EXPECT_EQ(Terraform::readRevertInfo(), empty3);
    Terraform::deleteRevertInfo();  // nothing there: no failure

    const base::Dict record = {{"subnetResourceNames", {{"vpc-1", {{"subnet-1", "vpc-1-private-1"}}}}},
                               {"mainRtbSubnetAzRecords", base::Dict::object()},
                               {"hs_spoke_gw_infos", {{"vpc-1", base::Dict::array({{{"eip", nullptr}}})}}}};
    Terraform::storeDiscoveryInfo(record);
    // The file has to equal the indented form byte for byte, which keeps it readable and
    // comparable for an operator.
    EXPECT_EQ(readAll(fs::path(Terraform::getTmpPath()) / "discovery.json"), base::jsonIndented(record));
    EXPECT_EQ(Terraform::readDiscoveryInfo(), record);
    // The defaults of the discovery record stand in for a missing file, not for missing keys. That
    // differs from the revert record below, where missing maps are filled in at each read.
    Terraform::storeDiscoveryInfo({{"subnetResourceNames", base::Dict::object()}});
    EXPECT_FALSE(Terraform::readDiscoveryInfo().contains("hs_spoke_gw_infos")) << "a stored record as it is";
    Terraform::storeDiscoveryInfo(record);

    // A record stored without some of the three maps still reads with all of them.
    base::Dict partial = {{"static", {{"rtb-1", 1}}}, {"file_sizes", {{"a.tf", 7}}}};
    Terraform::storeRevertInfo(partial);
    const base::Dict revert = Terraform::readRevertInfo();
    EXPECT_EQ(revert["static"]["rtb-1"], 1);
    EXPECT_EQ(revert["gw_adv_cidr"], base::Dict::object());
    EXPECT_EQ(revert["propagated"], base::Dict::object());
    Terraform::deleteRevertInfo();
    EXPECT_EQ(Terraform::readRevertInfo(), empty3);
    // With revert.json deleted, the one file left is the discovery record. A second would be a
    // leftover of writing through a temporary file.
    EXPECT_EQ(fileTree(Terraform::getTmpPath()).size(), 1u) << "only discovery.json, no temporary file";
}

// A state file that holds no JSON object (cut short, edited by hand) is refused naming the file,
// as is one that holds another JSON value.
TEST_F(TerraformTest, AStateFileThatHoldsNoJsonObjectIsRefusedNamingIt) {
    const fs::path revert = fs::path(Terraform::getTmpPath()) / "revert.json";
    // The first text is cut off in the middle; the second is valid JSON, but an array. Reading
    // either as an empty record would lose what a revert has to restore, so both must throw.
    for (const std::string text : {"{\"static\": {", "[]"}) {
        SCOPED_TRACE(text);
        base::textfile::replace(revert.string(), text);
        try {
            Terraform::readRevertInfo();
            ADD_FAILURE() << "no error";
        } catch (const base::ValueError& e) {
            // The path comes first in the message, so the operator learns at once which file to
            // mend.
            EXPECT_TRUE(std::string(e.what()).starts_with(revert.string() + " holds no JSON object")) << e.what();
        }
    }
}

// Another process writes revert.json between this process's read and its next use of the record
// (an operator's release, a run beside this one), replacing the file or writing it in place: the
// store keeps that writer's changes and applies on them what this process changed since its
// read, map by map and a changed list whole, and the record held is then what the file holds; a
// refresh takes their changes into the record without writing.
TEST_F(TerraformTest, TheRevertRecordTakesUpWhatAnotherProcessWroteMeanwhile) {
    using Edit = std::function<void(base::Dict&)>;
    // One row is one race: both sides start from the same content, theirs changes the file and
    // mine changes the record in memory. The expected result is the same for a store and for a
    // refresh.
    struct Case {
        const char* name;
        Edit theirs;  // of the file; none: the file deleted
        bool inPlace;
        Edit mine;
        base::Dict expected;
    };
    const base::Dict start = base::Dict::parse(R"({"gw_adv_cidr": {"spoke-a": ["10.1.0.0/16"]},
        "static": {"k-a-att-rt": ["10.1.0.0/16"]}, "propagated": {}, "revert_owed": {"k-b": {}, "k-c": {}}})");
    // Applies an edit to a copy of the start content, so that most expected records are written as
    // the changes that have to survive.
    const auto with = [&](const Edit& edit) {
        base::Dict record = start;
        edit(record);
        return record;
    };
    const Edit theirRoutes = [](base::Dict& r) { r["static"]["k-c-att-rt"] = {"10.3.0.0/16"}; };
    const Edit myRoutes = [](base::Dict& r) { r["static"]["k-a-att-rt"].push_back("10.11.0.0/16"); };
    const Edit theirRelease = [](base::Dict& r) { r.erase("revert_owed"); };
    const Edit myNote = [](base::Dict& r) { r["revert_owed"]["k-a"]["SNAT of spoke-a"] = "done"; };
    const std::vector<Case> cases = {
        {"both add", theirRoutes, false, myRoutes, with([&](base::Dict& r) {
             theirRoutes(r);
             myRoutes(r);
         })},
        {"their release of the other VPCs, my mark", theirRelease, true, myNote, with([&](base::Dict& r) {
             r["revert_owed"] = {{"k-a", {{"SNAT of spoke-a", "done"}}}};
         })},
        {"their release of the other VPCs, my clearing of one", theirRelease, false,
         [](base::Dict& r) { r["revert_owed"].erase("k-c"); }, with(theirRelease)},
        {"a list both changed", [](base::Dict& r) { r["static"]["k-a-att-rt"].push_back("10.9.0.0/16"); },
         false, myRoutes, with(myRoutes)},
        {"my removal of what they changed",
         [](base::Dict& r) { r["gw_adv_cidr"]["spoke-a"] = {"10.7.0.0/16"}; }, true,
         [](base::Dict& r) { r["gw_adv_cidr"].erase("spoke-a"); },
         with([](base::Dict& r) { r["gw_adv_cidr"].erase("spoke-a"); })},
        {"the file deleted", nullptr, false,
         [](base::Dict& r) { r["static"]["k-d-att-rt"] = {"10.4.0.0/16"}; },
         base::Dict::parse(
             R"({"gw_adv_cidr": {}, "static": {"k-d-att-rt": ["10.4.0.0/16"]}, "propagated": {}})")},
    };
    const fs::path file = fs::path(Terraform::getTmpPath()) / "revert.json";
    for (const Case& c : cases) {
        for (const bool store : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (store ? ", then a store" : ", then a refresh"));
            base::textfile::replace(file, start.dump());
            // This read fixes the content against which my changes are worked out later, so it has
            // to come before both edits.
            base::Dict record = Terraform::readRevertInfo();
            c.mine(record);
            base::Dict onDisk = start;
            if (!c.theirs) {
                fs::remove(file);
                // A deleted file reads as the three empty maps, so that is what counts as the
                // other side's content.
                onDisk = base::Dict::parse(R"({"gw_adv_cidr": {}, "static": {}, "propagated": {}})");
            } else {
                c.theirs(onDisk);
                // Written in place, the file remains the same one with new content; through
                // replace it is put there anew. Their changes must be noticed either way.
                if (c.inPlace) {
                    std::ofstream(file, std::ios::trunc) << onDisk.dump(2);
                } else {
                    base::textfile::replace(file, onDisk.dump(2));
                }
            }
            if (store) {
                Terraform::storeRevertInfo(record);
                EXPECT_EQ(base::Dict::parse(readAll(file)), c.expected);
            } else {
                Terraform::refreshRevertInfo(record);
                // The file must still hold the other side's content alone: a refresh merges into
                // the record in memory and leaves the writing to a later store.
                EXPECT_EQ(Terraform::readRevertInfo(), onDisk) << "nothing written";
            }
            // Checked for both ways: the caller goes on with this record, so after a store it may
            // not lag behind the file.
            EXPECT_EQ(record, c.expected);
        }
    }
}

// Forward: flag set, size noted, switch resources appended; revert: cut back, flag cleared.
TEST_F(TerraformTest, SwitchAppendsToTheVpcFileAndRevertRestoresIt) {
    Terraform::generateVpcTf(vpcOptions("vpc-0a1", false));
    const std::string original = readAll(vpcFile());
    // Returns the first line whose text after the indentation starts with switch_traffic, or an
    // empty text. The test for npos comes first because a blank line has no such position, and
    // substr would throw on it.
    auto markerLine = [&] {
        std::istringstream in(readAll(vpcFile()));
        for (std::string line; std::getline(in, line);) {
            if (line.find_first_not_of(' ') != std::string::npos &&
                line.substr(line.find_first_not_of(' ')).starts_with("switch_traffic"))
                return line;
        }
        return std::string();
    };
    ASSERT_TRUE(Common::isBeforeSwitchTraffic(vpcFile()));

    base::Dict revert = Terraform::readRevertInfo();
    Terraform::deleteSubnetAssociationTf("vpc-0a1");
    Terraform::deleteUndoSubnetAssociationTf("vpc-0a1");
    const base::Dict switchOn = {{"vpc_id", "vpc-0a1"}, {"region", "us-east-1"}, {"switch_traffic", true}};
    Terraform::storeSwitchedFileSize(switchOn, revert);
    EXPECT_TRUE(Common::isBeforeSwitchTraffic(vpcFile())) << "the size is noted before the file changes";
    Terraform::updateSwitchTraffic(switchOn);
    EXPECT_EQ(markerLine(), "  switch_traffic      = true");
    EXPECT_FALSE(Common::isBeforeSwitchTraffic(vpcFile()));
    // The size was noted while the file still said false, yet it equals the size after the flag
    // was set: one byte less than the original, as "true" is one character shorter than "false".
    // It marks where the appended blocks begin in the switched file.
    EXPECT_EQ(revert["file_sizes"]["aws-us-east-1-vpc-0a1.tf"].get<std::uintmax_t>(), fs::file_size(vpcFile()));
    Terraform::createImportAttachment("vpc-0a1", "app-spoke", "transit");
    Terraform::createImportScrutixPolicy("vpc-0a1", "app-spoke", "transit");
    Terraform::createImportNetworkDomain("vpc-0a1", "prod", "app-spoke");
    Terraform::createSubnetAssociationTf(subnetRecord(kPrivateRef));
    Terraform::createMainRtbAssociationTf(mainRecord(kMainRef));
    Terraform::createImportSpokeTf("vpc-0a1", "ha1[0]", "app-spoke-1");
    // The number given last becomes part of the resource name, hence app-spoke-1_snat_1 in the
    // import line below, while the import id remains the plain gateway name.
    Terraform::updateImportTfWithSnat("vpc-0a1", "app-spoke-1", 1);
    Terraform::storeRevertInfo(revert);

    const std::string switched = readAll(vpcFile());
    EXPECT_TRUE(testsupport::isValidHcl2(switched)) << switched;
    EXPECT_NE(switched.find("  route_table_id = " + kPrivateRef + "\n"), std::string::npos) << switched;
    EXPECT_NE(switched.find("resource \"aws_main_route_table_association\" \"vpc-0a1_rtb-0c8\""),
              std::string::npos);
    // The part before the first import line is cut off, so the script's header is not pinned here.
    // The lines stand in the order of the calls above. The main association gets a comment in
    // place of a command, since it has no import.
    EXPECT_EQ(
        readAll(fs::path(account()) / "terraform-import-switch-traffic.sh")
            .substr(
                readAll(fs::path(account()) / "terraform-import-switch-traffic.sh").find("terraform import")),
        "terraform import 'norvalis_spoke_transit_attachment.app-spoke_transit' 'app-spoke~transit'\n"
        "terraform import 'norvalis_transit_scrutix_policy.app-spoke_transit' 'transit~SPOKE:app-spoke'\n"
        "terraform import 'norvalis_segmentation_network_domain_association.prod_app-spoke' "
        "'prod~app-spoke'\n"
        "terraform import 'aws_route_table_association.subnet-0c_rtb-0c9' 'subnet-0c/rtb-0c9'\n"
        "# aws_main_route_table_association.vpc-0a1_rtb-0c8 cannot be imported; terraform apply adopts it\n"
        "terraform import 'module.vpc-0a1.norvalis_spoke_gateway.ha1[0]' 'app-spoke-1'\n"
        "terraform import 'norvalis_gateway_snat.app-spoke-1_snat_1' 'app-spoke-1'\n");

    const base::Dict stored = Terraform::readRevertInfo();
    Terraform::deleteSubnetAssociationTf("vpc-0a1");
    // The cut has to come before the flag is cleared: the noted size counts a file that says true.
    // With false written first, the file would be a byte longer and the cut would take the last
    // byte of the original text.
    Terraform::revertFile("aws-us-east-1-vpc-0a1.tf", stored);
    Terraform::updateSwitchTraffic(
        {{"vpc_id", "vpc-0a1"}, {"region", "us-east-1"}, {"switch_traffic", false}});
    EXPECT_EQ(readAll(vpcFile()), original);
    EXPECT_TRUE(Common::isBeforeSwitchTraffic(vpcFile()));
    EXPECT_NE(readAll(fs::path(account()) / "terraform-undo-import-switch-traffic.sh")
                  .find("terraform state rm 'aws_route_table_association.subnet-0c_rtb-0c9'\n"),
              std::string::npos)
        << "the undo lines of the forward run stay for the operator after the revert";
}

TEST_F(TerraformTest, SwitchMarkerIsTheAttributeItself) {
    // The stream is a temporary, so the file is closed and complete at the end of this statement,
    // before the next call reads it. The first attribute merely starts with the same word and must
    // be left alone.
    std::ofstream(vpcFile())
        << "module \"vpc-0a1\" {\n  switch_traffic_mode = \"x\"\n  switch_traffic = false\n}\n";
    Terraform::updateSwitchTraffic(
        {{"vpc_id", "vpc-0a1"}, {"region", "us-east-1"}, {"switch_traffic", true}});
    EXPECT_EQ(readAll(vpcFile()),
              "module \"vpc-0a1\" {\n  switch_traffic_mode = \"x\"\n  switch_traffic = true\n}\n");
    // Without the attribute there is nothing to set, and the call has to throw; a silent return
    // would let a switch go on with a file that does not say so.
    std::ofstream(vpcFile()) << "module \"vpc-0a1\" {\n}\n";
    EXPECT_THROW(Terraform::updateSwitchTraffic(
                     {{"vpc_id", "vpc-0a1"}, {"region", "us-east-1"}, {"switch_traffic", true}}),
                 base::ValueError);
}

TEST_F(TerraformTest, RefusedInputAddsNothing) {
    // The VPC file exists from here on, so the refusals in the first loop come from the changed
    // value and not from a missing file.
    Terraform::generateVpcTf(vpcOptions("vpc-0a1", false));
    const auto before = fileTree(account());
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"route_table_id_ref", "x\n}\nresource \"evil\" \"e\" {"},
             {"subnet_id_ref", "\"${file(\"/etc/passwd\")}\""},
             {"rname", "a b"},
             {"provider", "aws.x = 1"},
             {"region", "../../etc"}}) {
        // One field is spoiled at a time in an otherwise good record, so each check is proved by
        // itself. The values would end the block early, read a file through a template, break a
        // name or lead out of the folder.
        base::Dict bad = subnetRecord(kPrivateRef);
        bad[key] = value;
        EXPECT_THROW(Terraform::createSubnetAssociationTf(bad), base::ValueError) << key;
    }
    EXPECT_THROW(Terraform::createImportSpokeTf("vpc-0a1", "ha1[0]; rm -rf /", "gw"), base::ValueError);
    // No VPC file was written for vpc-0zz, so there is nothing to append to; the call must refuse
    // and not create a file.
    EXPECT_THROW(Terraform::createImportAttachment("vpc-0zz", "gw", "transit"), base::ValueError);
    base::Dict noted = base::Dict::object();
    EXPECT_THROW(Terraform::storeSwitchedFileSize(
                     {{"vpc_id", "vpc-0zz"}, {"region", "us-east-1"}, {"switch_traffic", true}}, noted),
                 base::ValueError);
    EXPECT_EQ(noted, base::Dict::object()) << "no size for a missing file";
    // The VPC id becomes part of a file name, so one that is empty, absolute or leads upwards
    // through ".." is refused.
    for (const std::string bad : {"../outside", "/etc", "", "a/../../x"}) {
        EXPECT_THROW(Terraform::storeSwitchedFileSize(
                         {{"vpc_id", bad}, {"region", "us-east-1"}, {"switch_traffic", true}}, noted),
                     base::ValueError)
            << bad;
    }
    for (const std::string bad : {"../outside.tf", "/etc/passwd", "", "a/../../x"})
        EXPECT_THROW(Terraform::revertFile(bad, noted), base::ValueError) << bad;
    base::Dict vpc = vpcOptions("vpc-0a1", true);
    // The one reference that fits here is the VPC's own gateway,
    // aws_internet_gateway.igw-vpc-0a1.id. Another name would give a file that parses but fails in
    // terraform plan.
    vpc["igw_id"] = "aws_internet_gateway.other.id";
    EXPECT_THROW(Terraform::generateVpcTf(vpc), base::ValueError) << "a reference nothing declares";
    // Checked after all refusals: none of them may have left a partly written block or a new
    // script behind.
    EXPECT_EQ(fileTree(account()), before);
}

// An import line is added once, also when the script was cut back between two appends (a
// revert, an operator's edit): what the script holds decides, not what was written before.
TEST_F(TerraformTest, AnImportLineIsAddedOnceAndAgainAfterTheScriptWasCut) {
    const fs::path script = fs::path(account()) / "terraform-import-switch-traffic.sh";
    const std::string line = "terraform import 'norvalis_spoke_transit_attachment.gw_t' 'gw~t'\n";
    // Counts how often the line occurs, so the check tells one import from two; importing an
    // address twice would fail the script.
    const auto count = [&] {
        const std::string text = readAll(script);
        std::size_t n = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    };
    Terraform::generateVpcTf(vpcOptions("vpc-0a1", false));
    Terraform::createImportAttachment("vpc-0a1", "gw", "t");
    // What the script holds before the first import line, kept so that the cut versions below are
    // realistic ones.
    const std::string header = readAll(script).substr(0, readAll(script).find(line));
    Terraform::createImportAttachment("vpc-0a1", "gw", "t");
    EXPECT_EQ(count(), 1u);
    // The line was written twice by this process before the cut, so a memory of what was added
    // would wrongly skip it now. In the second round the operator's own line has to stay, with the
    // import after it.
    for (const std::string& cut : {header, header + "# a line of the operator\n"}) {
        std::ofstream(script, std::ios::trunc) << cut;
        Terraform::createImportAttachment("vpc-0a1", "gw", "t");
        EXPECT_EQ(readAll(script), cut + line);
    }
}

// The VPCs of one account folder share the switch scripts: each one's switch, later stage and
// revert touch only its own lines.
TEST_F(TerraformTest, EachVpcOfTheFolderKeepsItsOwnSwitchImportLines) {
    const fs::path imports = fs::path(account()) / "terraform-import-switch-traffic.sh";
    const fs::path undo = fs::path(account()) / "terraform-undo-import-switch-traffic.sh";
    // Drops the common header and returns the text from the first "# vpc-" heading on, or an empty
    // text when no VPC has a section. The added 1 steps over the line break that the search
    // includes.
    const auto sections = [](const fs::path& script) {
        const std::string text = readAll(script);
        const auto first = text.find("\n# vpc-");
        return first == std::string::npos ? std::string() : text.substr(first + 1);
    };
    const auto attachment = [](const std::string& vpc) {
        return "terraform import 'norvalis_spoke_transit_attachment." + vpc + "-gw_t' '" + vpc + "-gw~t'\n";
    };
    // One VPC's switch in short: its old import and undo lines go, then the attachment adds new
    // ones. Clearing first is what keeps a repeated switch from piling up lines.
    const auto forward = [](const std::string& vpc) {
        Terraform::deleteSubnetAssociationTf(vpc);
        Terraform::deleteUndoSubnetAssociationTf(vpc);
        Terraform::createImportAttachment(vpc, vpc + "-gw", "t");
    };
    for (const char* vpc : {"vpc-0a1", "vpc-0b2"}) Terraform::generateVpcTf(vpcOptions(vpc, false));
    forward("vpc-0a1");
    forward("vpc-0b2");
    // The first VPC's NAT-gateway stage comes in a later run, after the second one's switch.
    Terraform::createImportSpokeTf("vpc-0a1", "ha1[0]", "vpc-0a1-gw-1");
    // The late NAT-gateway line belongs in the first VPC's section, above the heading of the
    // second, and not at the end of the script. The expected text therefore differs from the order
    // of the calls.
    const std::string both = "# vpc-0a1\n" + attachment("vpc-0a1") +
                             "terraform import 'module.vpc-0a1.norvalis_spoke_gateway.ha1[0]' 'vpc-0a1-gw-1'\n"
                             "# vpc-0b2\n" + attachment("vpc-0b2");
    EXPECT_EQ(sections(imports), both);
    // Kept as the reference for two later checks: a repeated switch has to rebuild the undo lines
    // exactly, and the revert must not touch them.
    const std::string undoLines = sections(undo);
    // Switching the second VPC again replaces its lines.
    forward("vpc-0b2");
    EXPECT_EQ(sections(imports), both);
    EXPECT_EQ(sections(undo), undoLines);
    // A revert of the first VPC takes its import lines away; its undo lines stay for the operator.
    Terraform::deleteSubnetAssociationTf("vpc-0a1");
    EXPECT_EQ(sections(imports), "# vpc-0b2\n" + attachment("vpc-0b2"));
    EXPECT_EQ(sections(undo), undoLines);
    EXPECT_NE(undoLines.find("terraform state rm 'module.vpc-0a1.norvalis_spoke_gateway.ha1[0]'\n"),
              std::string::npos)
        << undoLines;
}

// The account folder built beside counts as finished at one rename: what a run stopped before
// it built is dropped by the next one, and files of a finished folder that a kill left half
// moved are moved in by the next command that sets up the account.
TEST_F(TerraformTest, AnAccountFolderBuiltBesideReachesItsPlaceWholeOrNotAtAll) {
    const fs::path folder = account();
    // Creates the parent folders too, so the tests below can lay out a half-finished state with
    // plain calls.
    const auto write = [](const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    };
    write(folder / "providers.tf", "old providers\n");
    write(folder / "tmp" / "discovery.json", "{}");

    // From here on both writers work beside the account folder: versions.txt does not appear in it
    // and the discovery record in tmp stays "{}". After abandonAccountFolder the folder holds just
    // the two files it began with.
    Terraform::buildAccountFolderBeside();
    Terraform::generateVersionTf(options());
    Terraform::storeDiscoveryInfo({{"subnetResourceNames", base::Dict::object()}});
    EXPECT_FALSE(fs::exists(folder / "versions.tf"));
    EXPECT_EQ(readAll(folder / "tmp" / "discovery.json"), "{}");
    Terraform::abandonAccountFolder();
    EXPECT_EQ(fileTree(folder), (std::map<std::string, std::string>{{"providers.tf", "old providers\n"},
                                                                      {"tmp/discovery.json", "{}"}}));

    // A stopped run's leftovers are dropped at the next start.
    write(folder / ".discovery-run" / "aws-us-east-1-vpc-0a1.tf", "half\n");
    Terraform::buildAccountFolderBeside();
    Terraform::generateVersionTf(options());
    Terraform::finishAccountFolder();
    EXPECT_FALSE(fs::exists(folder / "aws-us-east-1-vpc-0a1.tf"));
    EXPECT_TRUE(fs::exists(folder / "versions.tf"));
    EXPECT_FALSE(fs::exists(folder / ".discovery-run"));

    // Killed while moving: the rest goes in at the next set-up, not in dry run.
    write(folder / ".discovery-done" / "providers.tf", "new providers\n");
    write(folder / ".discovery-done" / "tmp" / "discovery.json", "{\"new\": 1}");
    // A dry run leaves the old file in place; the same call without it then moves the waiting
    // files in, over the old ones, and removes the folder they came from.
    res::Globals::setDryRun(true);
    Terraform::setupAccountPath();
    EXPECT_EQ(readAll(folder / "providers.tf"), "old providers\n");
    res::Globals::setDryRun(false);
    Terraform::setupAccountPath();
    EXPECT_EQ(readAll(folder / "providers.tf"), "new providers\n");
    EXPECT_EQ(readAll(folder / "tmp" / "discovery.json"), "{\"new\": 1}");
    EXPECT_FALSE(fs::exists(folder / ".discovery-done"));
}

// The scripts run through bash; a terraform stand-in records the words it receives.
TEST_F(TerraformTest, ImportScriptsPassHostileTextsAsSingleWords) {
    // The single quote would end a quoted word, after which the touch command would run and leave
    // a file that the end of the test looks for.
    const std::string hostile = "subnet-1'; touch pwned; echo '$(id)";
    RoutingTables rts = vpcTables("vpc-0a1", "rtb-0a1", "rtb-0b2");
    Subnets subnets("vpc-0a1", rts);
    subnets.add(subnet(hostile, "10.0.1.0/24", "us-east-1a"));
    Terraform::generateVpcTf(vpcOptions("vpc-0a1", false));
    Terraform::deleteTfImport();
    Terraform::subnetsToTfImport(subnets, nullptr);
    Terraform::deleteSubnetAssociationTf("vpc-0a1");
    Terraform::createImportAttachment("vpc-0a1", "gw $(id)", "t'x");
    const fs::path bin = fs::path(dir.path()) / "bin";
    fs::create_directories(bin);
    // Writes each argument on a line of its own to the file named by WORDS, so a text that bash
    // had split would show as several lines.
    std::ofstream(bin / "terraform") << "#!/bin/bash\nprintf '%s\\n' \"$@\" >> \"$WORDS\"\n";
    fs::permissions(bin / "terraform", fs::perms::owner_all);
    const std::string words = dir.file("words");
    // Run from elsewhere: the scripts go to their own folder first.
    for (const char* script : {"terraform-import-subnets.sh", "terraform-import-switch-traffic.sh"}) {
        // The folder with the recording script comes first on PATH, so it is found before an
        // installed terraform. WORDS is an absolute path, because the scripts change the folder.
        const std::string cmd = "cd / && PATH='" + bin.string() + ":/usr/bin:/bin' WORDS='" + words + "' '" +
                                account() + "/" + script + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << script;
    }
    // In the address each character that does not fit a name becomes an underscore: "gw $(id)"
    // turns into gw___id_, a further underscore joins it to the transit, and "t'x" becomes t_x.
    // The import id keeps both texts unchanged, with a tilde between them.
    EXPECT_EQ(readAll(words), "import\naws_subnet.vpc-0a1-public-1\n" + hostile +
                                  "\nimport\nnorvalis_spoke_transit_attachment.gw___id__t_x\ngw $(id)~t'x\n");
    // Looked for in both places where the command could have left it: the scripts' own folder and
    // the one they were started from.
    EXPECT_FALSE(fs::exists(fs::path(account()) / "pwned"));
    EXPECT_FALSE(fs::exists("/pwned"));
}

// set -e: the first failing import stops the script.
TEST_F(TerraformTest, ImportScriptStopsAtTheFirstFailure) {
    // Two subnets are needed, so that there is a second import which must not run after the first
    // has failed.
    RoutingTables rts = vpcTables("vpc-0a1", "rtb-0a1", "rtb-0b2");
    Subnets subnets("vpc-0a1", rts);
    subnets.add(subnet("subnet-0a", "10.0.1.0/24", "us-east-1a"));
    subnets.add(subnet("subnet-0c", "10.0.3.0/24", "us-east-1a"));
    Terraform::deleteTfImport();
    Terraform::subnetsToTfImport(subnets, nullptr);
    const fs::path bin = fs::path(dir.path()) / "bin";
    fs::create_directories(bin);
    // Of the words import, address and id the third is the id, so this notes which import was
    // tried and then fails it.
    std::ofstream(bin / "terraform") << "#!/bin/bash\necho \"$3\" >> \"$WORDS\"\nexit 1\n";
    fs::permissions(bin / "terraform", fs::perms::owner_all);
    const std::string words = dir.file("words");
    const std::string cmd = "PATH='" + bin.string() + ":/usr/bin:/bin' WORDS='" + words + "' '" + account() +
                            "/terraform-import-subnets.sh'";
    EXPECT_NE(std::system(cmd.c_str()), 0);
    // One line only: subnet-0a was tried and subnet-0c never reached. The exit status alone would
    // not prove that, as a script that went on would fail as well.
    EXPECT_EQ(readAll(words), "subnet-0a\n");
}

}  // namespace
}  // namespace kelvo
