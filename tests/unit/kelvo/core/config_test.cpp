// The configuration loader: defaults it fills, types it keeps, and the files it rejects.
#include "kelvo/core/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/yaml.hpp"
#include "test_paths.hpp"

namespace {

using base::Dict;
using kelvo::core::ConfigError;
using kelvo::core::Configuration;

// Ends in a slash so that a fixture's file name can be appended directly.
const std::string kFixtures = std::string(KELVO_TEST_FIXTURES) + "/commonkit/";

// Parses text instead of a file; "t.yaml" is the name that the expected error messages below start
// with. By default it loads as for a migration, the stricter mode, so texts without controller or
// provider versions must pass true. A ConfigError goes through to the caller.
Dict load(const std::string& text, bool discoveryOnly = false) {
    return Configuration::fromText(text, "t.yaml", discoveryOnly).tree();
}

// Holds what a run that is not discovery-only requires: the Terraform and provider versions in the
// terraform section and the controller's address and account in the norvalis section. Dropping one
// of them makes load(kMigration) throw.
const char* kMigration = R"(
terraform: {terraform_output: /tmp/o, terraform_version: 1.5.7, norvalis_provider: 3.1.0, aws_provider: 5.0.0}
norvalis: {controller_ip: 127.0.0.1, controller_account: ops}
account_info:
  - account_id: 123456789012
    regions:
      - region: us-east-1
        vpcs: [{vpc_id: vpc-1, encrypt_key: 'True', retain_peerings: [pcx-1]}]
)";

TEST(ConfigLoader, FillsTheDocumentedDefaults) {
    // Loaded as discovery-only because the result has no controller_ip and no versions, which a
    // migration load would refuse.
    const Dict tree =
        kelvo::core::dump_to_dict(kelvo::core::load_from_yaml(kFixtures + "no-controller.yaml", true));
    // Whole sections are compared, so a default that is added, dropped or changed in the loader
    // fails here until the expected text follows. A key with nothing after its colon is null:
    // present in the tree, but without a value.
    EXPECT_EQ(tree["terraform"], base::yaml::loadText(R"(
{terraform_output: /tmp/kelvo-out, tf_cloud: , module_name: module_aws_brownfield_spoke_vpc,
 terraform_version: , norvalis_provider: , aws_provider: , tmp_folder_id: , enable_s3_backend: false})"));
    EXPECT_EQ(tree["norvalis"], base::yaml::loadText(R"(
{tf_controller_access: false, spoke_access_key_and_secret: false, controller_ip: , controller_account: ,
 ctrl_role_app: norvalis-role-app, ctrl_role_ec2: norvalis-role-ec2, gateway_role_app: norvalis-role-app,
 gateway_role_ec2: norvalis-role-ec2})"));
    // Just these three options get a default in this section. Others, such as subnet_tags, stay
    // out of the tree when not written, so a reader has to cope with a missing key.
    EXPECT_EQ(
        tree["config"],
        base::yaml::loadText("{import_resources: true, natgw_backup_dir: , configure_jumbo_frame: false}"));
    EXPECT_EQ(tree["switch_traffic"], base::yaml::loadText("{delete_tgw_route_to_vpcs: []}"));
    EXPECT_EQ(tree["alert"], base::yaml::loadText("{check_gateway_existence: true}"));
    // Sections whose absence means "not configured" stay absent.
    EXPECT_FALSE(tree.contains("aws"));
    EXPECT_FALSE(tree.contains("cleanup"));
    EXPECT_FALSE(tree.contains("tgw"));

    const Dict& account = tree["account_info"][0];
    EXPECT_EQ(account["role_name"], "norvalis-role-app");
    // The account level gets a real false, while the VPC level below gets null for the same key.
    // That difference lets a VPC inherit: null falls back to the account, whereas a false default
    // would override it.
    EXPECT_EQ(account["fzm"], false);
    EXPECT_EQ(account["spoke_ha"], false);
    EXPECT_FALSE(account.contains("account_name"));  // its reader reports the absence
    const Dict& vpc = account["regions"][0]["vpcs"][0];
    EXPECT_EQ(vpc["fzm"], nullptr);  // null at VPC level keeps the account's value
    EXPECT_EQ(vpc["skip_rts"], Dict::array());
    EXPECT_EQ(vpc["retain_peering_cidrs"], Dict::array());
    EXPECT_EQ(vpc["az_affinity"], false);
    EXPECT_FALSE(vpc.contains("spoke_gw_name"));
}

TEST(ConfigLoader, KeepsValuesAndTheirTypesAsWritten) {
    const Dict tree = load(kMigration);
    // Written without quotes, the id stays an integer; the leading-zero id further down comes out
    // as text. Code that reads account_id must handle both types.
    EXPECT_EQ(tree["account_info"][0]["account_id"], 123456789012);
    const Dict& vpc = tree["account_info"][0]["regions"][0]["vpcs"][0];
    // Quoted, so it is text and not a boolean. encrypt_key is let through in this form, unlike the
    // switches that must be true or false.
    EXPECT_EQ(vpc["encrypt_key"], "True");
    EXPECT_EQ(vpc["retain_peerings"], Dict::array({"pcx-1"}));
    EXPECT_EQ(tree["terraform"]["norvalis_provider"], "3.1.0");

    const Dict leadingZero = load(R"(
terraform: {terraform_output: /o}
account_info: [{account_id: 012345670123, regions: []}]
cleanup:
alert: {check_gateway_existence: false}
)",
                                  true);
    // Read as a decimal number this id would shrink to the 11 digits 12345670123, and read as
    // octal it would become 1402433619. Keeping it as text preserves the 12 digits that identify
    // the account.
    EXPECT_EQ(leadingZero["account_info"][0]["account_id"], "012345670123");
    EXPECT_EQ(leadingZero["cleanup"], Dict::object());  // written without entries: an empty section
    EXPECT_EQ(leadingZero["alert"]["check_gateway_existence"], false);
}

TEST(ConfigLoader, RejectsMalformedFilesNamingFileAndProblem) {
    // The smallest valid terraform section for a discovery-only load. The closing line break
    // matters: the rows append account_info as the next top-level key.
    const std::string base = "terraform: {terraform_output: /o}\n";
    struct Case {
        const char* name;
        std::string text;
        bool discoveryOnly;
        std::string message;
    };
    // Messages are compared in full and follow one pattern: file name, path to the key with list
    // positions counted from 0, then the problem, often with the value found. The hex id
    // 0x1CBE991A14 equals 123456789012, yet is refused and quoted as typed. The last two rows load
    // as a migration; the final one lacks the norvalis section too, but its message names
    // aws_provider, so the terraform keys are checked before the controller's.
    const std::vector<Case> cases = {
        {"top level list", "- a\n", true,
         "t.yaml: the file must hold a mapping of sections at its top level"},
        {"empty file", "", true, "t.yaml: the file must hold a mapping of sections at its top level"},
        {"no terraform", "account_info: []\n", true, "t.yaml: missing section 'terraform'"},
        {"terraform a list", "terraform: [a]\naccount_info: []\n", true,
         "t.yaml: terraform: must be a mapping"},
        {"empty output", "terraform: {terraform_output: ''}\naccount_info: []\n", true,
         "t.yaml: terraform.terraform_output: must be a non-empty text, not \"\""},
        {"no account_info", base, true, "t.yaml: missing key 'account_info'"},
        {"account_info a map", base + "account_info: {a: 1}\n", true, "t.yaml: account_info: must be a list"},
        {"account not a map", base + "account_info: [7]\n", true,
         "t.yaml: account_info[0]: must be a mapping"},
        {"no account_id", base + "account_info: [{regions: []}]\n", true,
         "t.yaml: account_info[0]: missing key 'account_id'"},
        {"boolean account_id", base + "account_info: [{account_id: yes, regions: []}]\n", true,
         "t.yaml: account_info[0].account_id: must be an AWS account id (12 digits), not true"},
        // The id names the account folder: nothing but 12 digits may reach a path.
        {"account_id leaving the folder", base + "account_info: [{account_id: ../x, regions: []}]\n", true,
         "t.yaml: account_info[0].account_id: must be an AWS account id (12 digits), not \"../x\""},
        {"account_id of 11 digits", base + "account_info: [{account_id: '12345678901', regions: []}]\n", true,
         "t.yaml: account_info[0].account_id: must be an AWS account id (12 digits), not \"12345678901\""},
        {"account_id a short number", base + "account_info: [{account_id: 111, regions: []}]\n", true,
         "t.yaml: account_info[0].account_id: must be an AWS account id (12 digits), not 111"},
        {"account_id with a letter", base + "account_info: [{account_id: '12345678901a', regions: []}]\n",
         true, "t.yaml: account_info[0].account_id: must be an AWS account id (12 digits), not \"12345678901a\""},
        // Other integer notations of YAML would name another account than the digits shown.
        {"account_id in hex", base + "account_info: [{account_id: 0x1CBE991A14, regions: []}]\n", true,
         "t.yaml: account_info[0].account_id: must be an AWS account id (12 digits), not \"0x1CBE991A14\""},
        {"account_id with underscores", base + "account_info: [{account_id: 123_456_789_012, regions: []}]\n", true,
         "t.yaml: account_info[0].account_id: must be an AWS account id (12 digits), not \"123_456_789_012\""},
        {"account_id with a sign", base + "account_info: [{account_id: +123456789012, regions: []}]\n", true,
         "t.yaml: account_info[0].account_id: must be an AWS account id (12 digits), not \"+123456789012\""},
        {"no regions", base + "account_info: [{account_id: '111111111111'}]\n", true,
         "t.yaml: account_info[0]: missing key 'regions'"},
        {"no region name", base + "account_info: [{account_id: '111111111111', regions: [{vpcs: []}]}]\n", true,
         "t.yaml: account_info[0].regions[0]: missing key 'region'"},
        {"vpcs a text", base + "account_info: [{account_id: '111111111111', regions: [{region: r, vpcs: vpc-1}]}]\n",
         true, "t.yaml: account_info[0].regions[0].vpcs: must be a list, not \"vpc-1\""},
        {"no vpc_id",
         base + "account_info: [{account_id: '111111111111', regions: [{region: r, vpcs: [{nrvs_cidr: x}]}]}]\n", true,
         "t.yaml: account_info[0].regions[0].vpcs[0]: missing key 'vpc_id'"},
        {"skip_rts a text",
         base + "account_info: [{account_id: '111111111111', regions: [{region: r, vpcs: [{vpc_id: v, skip_rts: "
                "rtb-1}]}]}]\n",
         true, "t.yaml: account_info[0].regions[0].vpcs[0].skip_rts: must be a list, not \"rtb-1\""},
        {"migration without controller",
         "terraform: {terraform_output: /o, terraform_version: 1, norvalis_provider: 2, aws_provider: 3}\n"
         "account_info: []\n",
         false, "t.yaml: norvalis: missing key 'controller_ip' (only a discovery-only run may leave it out)"},
        {"migration without versions",
         "terraform: {terraform_output: /o, terraform_version: 1, norvalis_provider: 2}\naccount_info: []\n",
         false, "t.yaml: terraform: missing key 'aws_provider' (only a discovery-only run may leave it out)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A load that returns is recorded by ADD_FAILURE, which does not stop the loop, so the
        // remaining rows still run. An exception of another type is not caught here and fails the
        // test.
        try {
            load(c.text, c.discoveryOnly);
            ADD_FAILURE() << "accepted";
        } catch (const ConfigError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// A boolean or list key given another type would be read differently by different readers
// (1 as off by one, as on by another; a text as an empty list): the loader refuses it.
TEST(ConfigLoader, RejectsBooleanAndListKeysOfAnotherType) {
    const std::string head = "terraform: {terraform_output: /o}\n";
    // Left open inside the first account's mapping: a row adds the key under test and then has to
    // close the mapping and the list itself, as in "fzm: 'True', regions: []}]".
    const std::string account = "account_info: [{account_id: '111111111111', ";
    struct Case {
        std::string text, message;
    };
    // The quoted 'yes', 'no', 'on' and 'True' are texts and are refused although they look like
    // switches. The numbers 0 and 1 are refused as well, except for cleanup.report_only, which has
    // its own rows at the end and also refuses null.
    const std::vector<Case> cases = {
        {"terraform: {terraform_output: /o, enable_s3_backend: 1}\naccount_info: []\n",
         "t.yaml: terraform.enable_s3_backend: must be true or false, not 1"},
        {head + "norvalis: {spoke_access_key_and_secret: 1}\naccount_info: []\n",
         "t.yaml: norvalis.spoke_access_key_and_secret: must be true or false, not 1"},
        {head + "norvalis: {tf_controller_access: 'yes'}\naccount_info: []\n",
         "t.yaml: norvalis.tf_controller_access: must be true or false, not \"yes\""},
        {head + "config: {import_resources: 'False'}\naccount_info: []\n",
         "t.yaml: config.import_resources: must be true or false, not \"False\""},
        {head + "config: {filter_tgw_attachment_subnet: 0}\naccount_info: []\n",
         "t.yaml: config.filter_tgw_attachment_subnet: must be true or false, not 0"},
        {head + "config: {allow_vpc_cidrs: 10.0.0.0/8}\naccount_info: []\n",
         "t.yaml: config.allow_vpc_cidrs: must be a list, not \"10.0.0.0/8\""},
        {head + "config: {subnet_tags: {key: a, value: b}}\naccount_info: []\n",
         "t.yaml: config.subnet_tags: must be a list, not {\"key\": \"a\", \"value\": \"b\"}"},
        {head + "alert: {check_gateway_existence: 'no'}\naccount_info: []\n",
         "t.yaml: alert.check_gateway_existence: must be true or false, not \"no\""},
        {head + "alert: {expect_dest_cidrs: 10.0.0.0/8}\naccount_info: []\n",
         "t.yaml: alert.expect_dest_cidrs: must be a list, not \"10.0.0.0/8\""},
        {head + account + "onboard_account: 1, regions: []}]\n",
         "t.yaml: account_info[0].onboard_account: must be true or false, not 1"},
        {head + account + "fzm: 'True', regions: []}]\n",
         "t.yaml: account_info[0].fzm: must be true or false, not \"True\""},
        {head + account + "filter_cidrs: 10.0.0.0/8, regions: []}]\n",
         "t.yaml: account_info[0].filter_cidrs: must be a list, not \"10.0.0.0/8\""},
        {head + account + "regions: [{region: r, vpcs: [{vpc_id: v, az_affinity: 1}]}]}]\n",
         "t.yaml: account_info[0].regions[0].vpcs[0].az_affinity: must be true or false, not 1"},
        {head + account + "regions: [{region: r, vpcs: [{vpc_id: v, spoke_ha: 'on'}]}]}]\n",
         "t.yaml: account_info[0].regions[0].vpcs[0].spoke_ha: must be true or false, not \"on\""},
        // A switch between a report and a real run: 1 and 0 pass, nothing else does.
        {head + "cleanup: {report_only: 'True'}\naccount_info: []\n",
         "t.yaml: cleanup.report_only: must be true or false, not \"True\""},
        {head + "cleanup: {report_only: 2}\naccount_info: []\n",
         "t.yaml: cleanup.report_only: must be true or false, not 2"},
        {head + "cleanup: {report_only: }\naccount_info: []\n",
         "t.yaml: cleanup.report_only: must be true or false, not null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            load(c.text, true);
            ADD_FAILURE() << "accepted";
        } catch (const ConfigError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // Booleans, lists and null (not set) pass as written.
    const Dict tree = load(head + "config: {import_resources: false, allow_vpc_cidrs: [10.0.0.0/8]}\n" + account +
                               "fzm: , onboard_account: true, regions: []}]\n",
                           true);
    EXPECT_EQ(tree["config"]["import_resources"], false);
    // The null that was written is kept and not replaced by the account default of false, which is
    // filled in only when the key is missing.
    EXPECT_EQ(tree["account_info"][0]["fzm"], nullptr);
    EXPECT_EQ(tree["account_info"][0]["onboard_account"], true);
    EXPECT_FALSE(tree["config"].contains("subnet_tags"));  // absent stays absent
    // The expected value is the same scalar parsed alone, so 1 and 0 are expected back as YAML
    // reads them. Readers of report_only therefore have to accept numbers as well as booleans.
    for (const char* reportOnly : {"true", "false", "1", "0"})
        EXPECT_EQ(load(head + "cleanup: {report_only: " + reportOnly + "}\naccount_info: []\n", true)["cleanup"]
                      ["report_only"],
                  base::yaml::loadText(reportOnly))
            << reportOnly;
    // The clean-up tells a missing section by its absence.
    EXPECT_FALSE(load(head + "account_info: []\n", true).contains("cleanup"));
    // Only the clean-up reads its resource list, and checks it itself.
    EXPECT_EQ(load(head + "cleanup: {resources: NAT}\naccount_info: []\n", true)["cleanup"]["resources"], "NAT");
}

// The route wait of switch traffic: a value its reader cannot take as seconds stops the
// command at load, before any change; the forms it takes pass as written.
TEST(ConfigLoader, TheRouteDelayMustBeSeconds) {
    // Ends right after the key's colon, inside an open mapping; the tests append a value and the
    // closing brace.
    const std::string head = "terraform: {terraform_output: /o}\naccount_info: []\nswitch_traffic: {delete_tgw_route_delay: ";
    // The empty string leaves the key with no value, which is null and refused, although leaving
    // the key out is fine. A fraction passes only as a plain number: 2.5 is accepted below, the
    // quoted '2.5' is not.
    for (const char* bad : {"soon", "-1", "'2.5'", "true", "", "[5]"}) {
        SCOPED_TRACE(bad);
        try {
            load(head + bad + "}\n", true);
            ADD_FAILURE() << "accepted";
        } catch (const ConfigError& e) {
            // Only the start is compared, since the message ends with the refused value and that
            // differs from row to row.
            EXPECT_TRUE(std::string(e.what()).starts_with(
                "t.yaml: switch_traffic.delete_tgw_route_delay: must be a number of seconds, 0 or more, not "))
                << e.what();
        }
    }
    // The quoted ' 7 ' is accepted and stays text with its blanks, so the reader of the delay has
    // to convert it; the loader checks the value without changing it.
    for (const char* good : {"0", "30", "2.5", "' 7 '"})
        EXPECT_EQ(load(head + good + "}\n", true)["switch_traffic"]["delete_tgw_route_delay"],
                  base::yaml::loadText(good))
            << good;
    // Cutting the text at the last "delete" removes the key and leaves "switch_traffic: {", which
    // the brace closes to an empty mapping. The loader then adds no default delay, so its reader
    // must handle the absence.
    EXPECT_FALSE(load(head.substr(0, head.rfind("delete")) + "}\n", true)["switch_traffic"].contains(
        "delete_tgw_route_delay"));
}

TEST(ConfigLoader, UnreadableAndUnparsableFilesNameTheFile) {
    // A fixed folder name, so a folder left by an interrupted run is reused; create_directories
    // accepts one that exists. Two runs at once on the same machine would share it.
    const auto dir = std::filesystem::temp_directory_path() / "kelvo-config-test";
    std::filesystem::create_directories(dir);
    const auto bad = dir / "bad.yaml";
    // The missing closing brace makes the text invalid YAML. The unnamed stream is destroyed at
    // the end of this statement, so the file is written out and closed before it is loaded.
    std::ofstream(bad) << "terraform: {terraform_output: /o\n";
    // Text that cannot be parsed raises YamlError, not the ConfigError used for well-formed YAML
    // with wrong contents. A caller that wants to report both has to handle both types.
    EXPECT_THAT([&] { kelvo::core::load_from_yaml(bad); },
                testing::ThrowsMessage<base::yaml::YamlError>(testing::HasSubstr(bad.string())));
    // This file is never created: failing to open a file gives the same exception type as failing
    // to parse one, and the message still names the path.
    EXPECT_THAT([&] { kelvo::core::load_from_yaml(dir / "missing.yaml"); },
                testing::ThrowsMessage<base::yaml::YamlError>(testing::HasSubstr("missing.yaml")));
    std::filesystem::remove_all(dir);
}

TEST(ConfigLoader, TheDocumentedExampleLoadsInBothModes) {
    // Climbs two levels from the fixtures folder to reach the examples folder, so moving either
    // folder breaks this path.
    const auto example =
        std::filesystem::path(KELVO_TEST_FIXTURES) / ".." / ".." / "examples" / "kelvo-aws.yaml";
    // The false pass is the demanding one: it requires the controller and version keys, so the
    // example has to keep them. The true pass shows that their presence does not disturb a
    // discovery-only load.
    for (bool discoveryOnly : {false, true}) {
        const Dict tree = kelvo::core::dump_to_dict(kelvo::core::load_from_yaml(example, discoveryOnly));
        // Tied to the example's contents: adding or removing an account there means changing this
        // count.
        EXPECT_EQ(tree["account_info"].size(), 2u);
    }
}

}  // namespace
