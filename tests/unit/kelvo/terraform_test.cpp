// The account folder the Terraform writer produces: golden copy, HCL2 validity, zone split per
// VPC, dry run, state files, switch marker, associations and the import scripts run by bash.
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "kelvo/res/Globals.hpp"
#include "kelvo/res/Igw.hpp"
#include "kelvo/res/RoutingTableAzGroup.hpp"
#include "kelvo/routingtables.hpp"
#include "kelvo/subnets.hpp"
#include "kelvo/terraform.hpp"
#include "support/hcl.hpp"
#include "support/tempdir.hpp"

namespace fs = std::filesystem;

namespace kelvo {
namespace {

const base::Dict kRegion = {{"region", "us-east-1"}, {"alias", "spoke_us_east_1"}};

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every file below root, relative path -> content.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> files;
    if (!fs::exists(root)) return files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) files[fs::relative(e.path(), root).string()] = readAll(e.path());
    }
    return files;
}

base::Dict tag(const std::string& key, const std::string& value) { return {{"Key", key}, {"Value", value}}; }

std::shared_ptr<RoutingTable> table(const std::string& id, std::vector<res::SubnetAzRecord> records) {
    auto t = std::make_shared<RoutingTable>(id, base::Dict::array({tag("Name", id)}));
    t->setSubnetAzRecords(std::move(records));
    t->add(Route({{"DestinationCidrBlock", "0.0.0.0/0"}, {"Origin", "CreateRoute"}, {"State", "active"}},
                 "nat-0" + id.substr(4)));
    return t;
}

RoutingTables vpcTables(const std::string& vpcId, const std::string& rtbId) {
    RoutingTables rts(vpcId);
    auto main = table(rtbId, {{"subnet-" + rtbId.substr(4), "us-east-1a", false}});
    main->setMain(true);
    rts.add(main);
    rts.setMainRoutingTable(rtbId);
    return rts;
}

base::Dict options() {
    return {{"aws_provider", "\"~> 5.0\""},
            {"norvalis_provider", "\"2.21.0\""},
            {"terraform_version", "\">= 1.5\""},
            {"module_source", "../module_aws_brownfield_spoke_vpc"},
            {"isMainTfRequired", true},
            {"enable_s3_backend", true},
            {"s3_bucket", "backup"},
            {"tf_state_key", "state/123"},
            {"s3_region", "us-east-1"},
            {"onboard_account", true},
            {"account_name", "prod"},
            {"spoke_gw_size", "t3.small"}};
}

base::Dict tfVars() {
    return {{"account_id", "123456789012"},    {"aws_account_role", "migration"},
            {"controller_ip", "10.1.1.1"},     {"controller_account", "ctrl"},
            {"ctrl_role_app", "app"},          {"ctrl_role_ec2", "ec2"},
            {"gateway_role_app", "gwapp"},     {"gateway_role_ec2", "gwec2"},
            {"tf_controller_access", nullptr}, {"tf_cloud", nullptr},
            {"configure_spoke_gw_hs", false},  {"deploy_dummy_spokes", "true"},
            {"deploy_2_spokes_only", "false"}};
}

base::Dict vpcOptions(const std::string& vpcId, bool imported) {
    base::Dict d = options();
    d.update(base::Dict{{"vpc_id", vpcId},
                        {"vpc_name", "app \"blue\""},
                        {"igw_id", imported ? "aws_internet_gateway.igw-" + vpcId + ".id" : "\"igw-0i\""},
                        {"igw_tags", "{\"Name\": \"edge\"}"},
                        {"region", "us-east-1"},
                        {"route_tables", "route_tables_" + vpcId},
                        {"providers", "aws.spoke_us_east_1"},
                        {"nrvs_subnets", "None"},
                        {"gw_zones", "[\"us-east-1a\"]"},
                        {"eips", nullptr},
                        {"vpc_cidr", "10.0.0.0/16,10.1.0.0/16"},
                        {"vpc_cidr_for_snat", "[\"10.0.0.0/16\"]"},
                        {"enable_spoke_egress", "true"},
                        {"enable_jumbo_frame", nullptr}});
    return d;
}

class TerraformTest : public ::testing::Test {
protected:
    void SetUp() override {
        Terraform::resetForTest();
        res::Globals::resetForTest();
        res::RoutingTableAzManager::resetForTest();
        Terraform::setDataPath(fs::path(KELVO_SOURCE_DATA_DIR) / "migration" / "kelvo");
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

    // The calls discovery makes for an account with one small VPC.
    void discoverSmallAccount() {
        const std::string yaml = dir.file("discovery.yaml");
        std::ofstream(yaml) << "terraform: {terraform_output: out}\n";
        Terraform::generateModuleFolder(output(), options());
        Terraform::generateModuleVersionsTf(output(), options());
        Terraform::setupAccountFolder(options());
        Terraform::generateVersionTf(options());
        Terraform::copyYaml(Terraform::getTmpPath(), yaml);
        Terraform::generateTfVars(tfVars());
        Terraform::deleteTfImport();
        Terraform::deleteUndoSubnetsTfImport();
        Terraform::generateVpcTf(vpcOptions("vpc-0a1", true));
        const RoutingTables rts = vpcTables("vpc-0a1", "rtb-0m");
        Terraform::routingTablesToHcl("us-east-1", "vpc-0a1", rts);
        Subnets subnets("vpc-0a1", rts);
        subnets.add(Subnet({{"SubnetId", "subnet-0m"},
                            {"VpcId", "vpc-0a1"},
                            {"CidrBlock", "10.0.1.0/24"},
                            {"AvailabilityZone", "us-east-1a"}},
                           kRegion));
        const res::Igw igw({{"InternetGatewayId", "igw-0i"}, {"Tags", base::Dict::array()}}, "vpc-0a1");
        Terraform::subnetsToHcl("us-east-1", "vpc-0a1", subnets);
        Terraform::subnetsToTfImport(subnets, &igw);
        Terraform::undoSubnetsToTfImport("vpc-0a1", subnets, &igw);
        Terraform::storeDiscoveryInfo({{"subnetResourceNames", {{"vpc-0a1", subnets.getResourceNames()}}},
                                       {"mainRtbSubnetAzRecords", base::Dict::object()},
                                       {"hs_spoke_gw_infos", base::Dict::object()}});
    }

    testsupport::TempDir dir;
};

TEST_F(TerraformTest, SmallAccountMatchesTheReviewedCopyAndParses) {
    discoverSmallAccount();
    if (getenv("TF_DUMP")) fs::copy(output(), getenv("TF_DUMP"), fs::copy_options::recursive);  // DUMPTMP
    const auto files = tree(output());
    const auto golden = tree(fs::path(KELVO_TEST_FIXTURES) / "terraform" / "small_account");
    ASSERT_FALSE(golden.empty());
    for (const auto& [name, text] : golden) {
        ASSERT_TRUE(files.count(name)) << name;
        EXPECT_EQ(files.at(name), text) << name;
    }
    for (const auto& [name, text] : files) {
        EXPECT_TRUE(golden.count(name)) << "unexpected " << name;
        if (name.ends_with(".tf") || name.ends_with(".tfvars")) {
            EXPECT_TRUE(testsupport::isValidHcl2(text)) << name;
        }
    }
    EXPECT_TRUE(Terraform::isModuleFilesExist(output(), options()));
    EXPECT_TRUE(Terraform::isCommonVpcFilesExist(account(), true));
    fs::remove(fs::path(account()) / "main.tf");
    EXPECT_FALSE(Terraform::isCommonVpcFilesExist(account(), true));
    EXPECT_TRUE(Terraform::isCommonVpcFilesExist(account(), false));
}

TEST_F(TerraformTest, ZoneSplitOfTheSecondVpcHoldsOnlyItsOwnTables) {
    Terraform::routingTablesWithAzAffinityToHcl("us-east-1", "vpc-0a1", vpcTables("vpc-0a1", "rtb-0first"));
    Terraform::routingTablesWithAzAffinityToHcl("us-east-1", "vpc-0b2", vpcTables("vpc-0b2", "rtb-0second"));
    const std::string first = readAll(fs::path(account()) / "aws-us-east-1-vpc-0a1.auto.tfvars");
    const std::string second = readAll(fs::path(account()) / "aws-us-east-1-vpc-0b2.auto.tfvars");
    EXPECT_NE(first.find("org_rtb-0first"), std::string::npos);
    EXPECT_NE(second.find("org_rtb-0second"), std::string::npos);
    EXPECT_EQ(second.find("rtb-0first"), std::string::npos) << second;
    EXPECT_TRUE(testsupport::isValidHcl2(second));
}

TEST_F(TerraformTest, DryRunWritesNothing) {
    fs::remove_all(output());
    Terraform::setDryRun();
    Terraform::setupAccountPath();
    discoverSmallAccount();
    Terraform::routingTablesToDict("us-east-1", "vpc-0a1", vpcTables("vpc-0a1", "rtb-0m"));
    Terraform::storeRevertInfo({{"static", base::Dict::object()}});
    Terraform::deleteRevertInfo();
    Terraform::deleteSubnetAssociationTf();
    Terraform::deleteUndoSubnetAssociationTf();
    EXPECT_TRUE(tree(output()).empty());
    EXPECT_EQ(Terraform::readDiscoveryInfo()["subnetResourceNames"], base::Dict::object());
}

TEST_F(TerraformTest, StateFilesAreWholeIndentedAndDefaultWhenMissing) {
    EXPECT_EQ(Terraform::readDiscoveryInfo(), base::Dict::parse(R"({"subnetResourceNames": {},
        "mainRtbSubnetAzRecords": {}, "hs_spoke_gw_infos": {}})"));
    EXPECT_EQ(Terraform::readRevertInfo(),
              base::Dict::parse(R"({"gw_adv_cidr": {}, "static": {}, "propagated": {}})"));
    Terraform::deleteRevertInfo();  // nothing there: no failure

    const base::Dict record = {{"subnetResourceNames", {{"vpc-1", {{"subnet-1", "vpc-1-private-1"}}}}},
                               {"mainRtbSubnetAzRecords", base::Dict::object()},
                               {"hs_spoke_gw_infos", {{"vpc-1", base::Dict::array({{{"eip", nullptr}}})}}}};
    Terraform::storeDiscoveryInfo(record);
    EXPECT_EQ(readAll(fs::path(Terraform::getTmpPath()) / "discovery.json"), base::jsonIndented(record));
    EXPECT_EQ(Terraform::readDiscoveryInfo(), record);

    Terraform::storeRevertInfo({{"static", {{"rtb-1", 1}}}});
    EXPECT_EQ(Terraform::readRevertInfo()["static"]["rtb-1"], 1);
    Terraform::deleteRevertInfo();
    EXPECT_EQ(tree(Terraform::getTmpPath()).size(), 0u) << "no temporary file stays behind";
}

TEST_F(TerraformTest, RevertFileCutsBackToTheStoredSize) {
    const fs::path file = fs::path(account()) / "subnet-associations.tf";
    std::ofstream(file) << "before\n";
    base::Dict revert = base::Dict::object();
    Terraform::storeFileSize("subnet-associations.tf", revert);
    std::ofstream(file, std::ios::app) << "added by the switch\n";
    Terraform::revertFile("subnet-associations.tf", revert);
    EXPECT_EQ(readAll(file), "before\n");

    for (const std::string bad : {"../outside.tf", "/etc/passwd", "", "a/../../x"}) {
        EXPECT_THROW(Terraform::storeFileSize(bad, revert), base::ValueError) << bad;
        EXPECT_THROW(Terraform::revertFile(bad, revert), base::ValueError) << bad;
    }
}

TEST_F(TerraformTest, SwitchTrafficMarkerIsRewrittenInPlace) {
    Terraform::generateVpcTf(vpcOptions("vpc-0a1", false));
    const fs::path file = fs::path(account()) / "aws-us-east-1-vpc-0a1.tf";
    const std::regex marker("^[ ]*switch_traffic[ ]*=[ ]*false");
    auto markerLine = [&] {
        std::istringstream in(readAll(file));
        for (std::string line; std::getline(in, line);) {
            const auto s = line.find_first_not_of(" \t");
            if (s != std::string::npos && line.compare(s, 14, "switch_traffic") == 0) return line;
        }
        return std::string();
    };
    EXPECT_TRUE(std::regex_search(markerLine(), marker));
    Terraform::updateSwitchTraffic(
        {{"vpc_id", "vpc-0a1"}, {"region", "us-east-1"}, {"switch_traffic", true}});
    EXPECT_EQ(markerLine(), "  switch_traffic = true");
    EXPECT_TRUE(testsupport::isValidHcl2File(file.string()));
    Terraform::updateSwitchTraffic(
        {{"vpc_id", "vpc-0a1"}, {"region", "us-east-1"}, {"switch_traffic", false}});
    EXPECT_TRUE(std::regex_search(markerLine(), marker));
}

TEST_F(TerraformTest, AssociationRecordsBecomeResourcesAndQuotedImportLines) {
    Terraform::deleteSubnetAssociationTf();
    Terraform::deleteUndoSubnetAssociationTf();
    const std::string rtbRef = "module.vpc-1.aws_route_table_norvalis_managed[\"org_rtb-1\"].id";
    Terraform::createSubnetAssociationTf({{"region", "us-east-1"},
                                          {"vpc_id", "vpc-1"},
                                          {"rname", "subnet-1_rtb-2"},
                                          {"subnet_id_ref", "aws_subnet.vpc-1-private-1.id"},
                                          {"route_table_id_ref", rtbRef},
                                          {"subnet_id", "subnet-1"},
                                          {"route_table_id", "rtb-2"},
                                          {"provider", "aws.spoke_us_east_1"},
                                          {"import_resources", true}});
    Terraform::createMainRtbAssociationTf({{"region", "us-east-1"},
                                           {"vpc_id", "vpc-1"},
                                           {"rname", "vpc-1_rtb-2"},
                                           {"route_table_id_ref", rtbRef},
                                           {"route_table_id", "rtb-2"},
                                           {"provider", "aws.spoke_us_east_1"},
                                           {"import_resources", true}});
    const std::string tf = readAll(fs::path(account()) / "subnet-associations.tf");
    EXPECT_TRUE(testsupport::isValidHcl2(tf)) << tf;
    EXPECT_NE(tf.find("route_table_id = " + rtbRef), std::string::npos) << tf;
    EXPECT_NE(readAll(fs::path(account()) / "terraform-import-associations.sh")
                  .find("terraform import 'aws_route_table_association.subnet-1_rtb-2' 'subnet-1/rtb-2'\n"),
              std::string::npos);

    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"route_table_id_ref", "x\n}\nresource \"evil\" \"e\" {"},
             {"subnet_id_ref", "\"${file(\"/etc/passwd\")}\""},
             {"rname", "a b"},
             {"provider", "aws.x = 1"}}) {
        base::Dict bad = {{"region", "us-east-1"},
                          {"vpc_id", "vpc-1"},
                          {"rname", "r"},
                          {"subnet_id_ref", "aws_subnet.s.id"},
                          {"route_table_id_ref", rtbRef},
                          {"subnet_id", "subnet-1"},
                          {"route_table_id", "rtb-2"},
                          {"provider", "aws.spoke_us_east_1"},
                          {"import_resources", true}};
        bad[key] = value;
        EXPECT_THROW(Terraform::createSubnetAssociationTf(bad), base::ValueError) << key;
    }
    EXPECT_EQ(readAll(fs::path(account()) / "subnet-associations.tf"), tf) << "a refused record adds nothing";
}

// The scripts run through bash; a terraform stand-in records the words it receives.
TEST_F(TerraformTest, ImportScriptPassesHostileIdsAsSingleWords) {
    const std::string hostile = "subnet-1'; touch pwned; echo '$(id)";
    RoutingTables rts = vpcTables("vpc-0a1", "rtb-0m");
    Subnets subnets("vpc-0a1", rts);
    subnets.add(Subnet({{"SubnetId", hostile},
                        {"VpcId", "vpc-0a1"},
                        {"CidrBlock", "10.0.1.0/24"},
                        {"AvailabilityZone", "us-east-1a"}},
                       kRegion));
    Terraform::deleteTfImport();
    Terraform::subnetsToTfImport(subnets, nullptr);
    const fs::path bin = fs::path(dir.path()) / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "terraform") << "#!/bin/bash\nprintf '%s\\n' \"$@\" >> \"$WORDS\"\n";
    fs::permissions(bin / "terraform", fs::perms::owner_all);
    const std::string words = dir.file("words");
    const std::string cmd = "cd '" + account() + "' && PATH='" + bin.string() + ":/usr/bin:/bin' WORDS='" +
                            words + "' /bin/bash ./terraform-import-subnets.sh";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(readAll(words), "import\naws_subnet.vpc-0a1-private-1\n" + hostile + "\n");
    EXPECT_FALSE(fs::exists(fs::path(account()) / "pwned"));
}

}  // namespace
}  // namespace kelvo
