// The Azure loader: each kind's required keys and typed switches, the defaults the readers
// rely on, ids kept as written text, and files without a label taken as they are.
#include "kelvo/arm/core/config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/yaml.hpp"
#include "support/tempdir.hpp"
#include "test_paths.hpp"

namespace {

using base::Dict;
using kelvo::arm::core::ConfigError;
using kelvo::arm::core::Configuration;

// The smallest AZURE document the loader accepts. It ends inside the mapping of vnet-a, and the
// cases depend on that: appended text indented by eight spaces adds a key to this VNet, text
// starting with "  - " adds another account, and text in the first column opens a new top-level
// section.
constexpr const char* kAzure = R"(label: AZURE
norvalis: {controller_ip: 10.1.0.10}
terraform: {terraform_output: /out}
account_info:
  - subscription_id: 6d0c5a1e-9f3b-4c2d-8e7a-1b2c3d4e5f60
    vnets:
      - vnet_name: vnet-a
)";

// Runs a text through the same steps as a file: parse, check and fill in Configuration::fromTree,
// then turn back into a Dict that can be compared. The name "t.yaml" stands in for the file name
// and starts the error messages expected below.
Dict load(const std::string& text) {
    return kelvo::arm::core::dump_to_dict(Configuration::fromTree(base::yaml::loadText(text), "t.yaml"));
}

// kAzure with one line replaced (or added, when `from` is empty).
std::string azureWith(const std::string& from, const std::string& to) {
    std::string text = kAzure;
    // An empty text is found at position 0, so without this return the addition would land in
    // front of the label instead of after vnet-a.
    if (from.empty()) return text + to;
    // `from` must occur in kAzure exactly as written, spaces and line feeds included. Otherwise
    // find gives npos and replace throws std::out_of_range, which the tests do not catch as a
    // ConfigError.
    const auto at = text.find(from);
    return text.replace(at, from.size(), to);
}

// kAzure sets none of the keys looked up here, so the values come from the loader. Readers index
// these keys without a fallback of their own, so a default dropped from the loader should fail
// here first.
TEST(AzureConfigTest, FillsTheDefaultsTheReadersLookUpAndKeepsAbsenceWhereItMeansSomething) {
    const Dict d = load(kAzure);
    // delete_peering is kept as the text "no", while its two neighbours are booleans. A reader has
    // to compare it with text.
    EXPECT_EQ(d["switch_traffic"], (Dict{{"delete_peering", "no"}, {"manage_terraform_import", false},
                                         {"delete_vnet_lock", false}}));
    EXPECT_EQ(d["config"]["configure_shared_route_table_replication"], 0);
    EXPECT_EQ(d["config"]["allow_vnet_cidrs"], Dict::array({"0.0.0.0/0"}));
    EXPECT_EQ(d["alert"]["check_gateway_existence"], true);
    EXPECT_EQ(d["terraform"]["tmp_folder_id"], nullptr);
    EXPECT_EQ(d["applications"], Dict::array());
    const Dict& account = d["account_info"][0];
    // An account that names no application gets "norvalis", which is also the name an entry under
    // applications carries in its `apps` key.
    EXPECT_EQ(account["apps"], "norvalis");
    const Dict& vnet = account["vnets"][0];
    // Six switches of a VNet share the default false. The trace names the key, since the failure
    // message alone would show just the two values.
    for (const char* key : {"configure_gw_name", "skip_transit_attachment", "enable_spoke_egress",
                            "configure_subnet_grouping", "configure_staging_attachment",
                            "migrate_non_associated_subnet"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(vnet[key], false);
    }
    // Checked with contains, because a filled-in false would look like a choice made for this
    // VNet.
    EXPECT_FALSE(vnet.contains("delete_vnet_lock"));  // the switch_traffic value then holds
    EXPECT_FALSE(vnet.contains("spoke_gw_name"));
    // Unlike spoke_gw_name, which gets no key at all, an unset resource_group is expected to read
    // as null.
    EXPECT_EQ(vnet["resource_group"], nullptr);
}

// The whole message is compared, so the place is tested along with the reason. It is built from
// the file name, the section, the list index and the key, as in "t.yaml:
// account_info[0].vnets[0].configure_gw_name".
TEST(AzureConfigTest, RefusesAFileThatLacksAKeyOrGivesAWrongTypeNamingThePlace) {
    struct Case {
        std::string text;
        std::string error;
    };
    // Each text has one fault, so the expected message does not depend on which check runs first.
    // Cases that drop the first key of a list entry put another key behind the same dash, because
    // without the dash the following lines would no longer form that entry. The switch cases show
    // that nothing is converted: the quoted 'true' is text, a key without a value is null and 0 is
    // a number, and the three are refused. Subscription ids are checked in four places: the
    // account, its vwan, the vnet_cidr entry and that entry's vwan.
    for (const Case& c : std::vector<Case>{
             {azureWith("norvalis: {controller_ip: 10.1.0.10}\n", ""), "t.yaml: missing section 'norvalis'"},
             {azureWith("controller_ip: 10.1.0.10", "ctrl_private_ip: 10.1.0.11"),
              "t.yaml: norvalis: missing key 'controller_ip'"},
             {azureWith("terraform_output: /out", "tmp_folder_id: YAML_ID"),
              "t.yaml: terraform: missing key 'terraform_output'"},
             {"label: AZURE\nnorvalis: {controller_ip: a}\nterraform: {terraform_output: /o}\n",
              "t.yaml: missing key 'account_info'"},
             {azureWith("  - subscription_id: 6d0c5a1e-9f3b-4c2d-8e7a-1b2c3d4e5f60\n", "  - alias: a\n"),
              "t.yaml: account_info[0]: missing key 'subscription_id'"},
             {azureWith("subscription_id: 6d0c5a1e-9f3b-4c2d-8e7a-1b2c3d4e5f60", "subscription_id: 1.5"),
              "t.yaml: account_info[0].subscription_id: must be an id (text or whole number), not 1.5"},
             // Subscription ids go into request paths: letters, digits and '-' only.
             {azureWith("subscription_id: 6d0c5a1e-9f3b-4c2d-8e7a-1b2c3d4e5f60", "subscription_id: ../../x"),
              "t.yaml: account_info[0].subscription_id: must be a subscription id (letters, digits and '-'), not "
              "\"../../x\""},
             {azureWith("    vnets:\n", "    vwan: {subscription_id: 'a b', resource_group: rg, vhub: h}\n    vnets:\n"),
              "t.yaml: account_info[0].vwan.subscription_id: must be a subscription id (letters, digits and '-'), not "
              "\"a b\""},
             {"label: MGMT_VNET_CIDR\nvnet_cidr: [{arm_subscription_id: 'x?y', arm_directory_id: d, "
              "arm_application_id: a, arm_application_secret_env: E}]\n",
              "t.yaml: vnet_cidr[0].arm_subscription_id: must be a subscription id (letters, digits and '-'), not "
              "\"x?y\""},
             {"label: MGMT_VNET_CIDR\nvnet_cidr: [{arm_subscription_id: s-1, arm_directory_id: d, arm_application_id: a, "
              "arm_application_secret_env: E, vwan: {subscription_id: s/1}}]\n",
              "t.yaml: vnet_cidr[0].vwan.subscription_id: must be a subscription id (letters, digits and '-'), not "
              "\"s/1\""},
             {azureWith("      - vnet_name: vnet-a\n", "      - resource_group: rg\n"),
              "t.yaml: account_info[0].vnets[0]: missing key 'vnet_name'"},
             {azureWith("", "        configure_gw_name: 'true'\n"),
              "t.yaml: account_info[0].vnets[0].configure_gw_name: must be true or false, not \"true\""},
             {azureWith("", "        enable_spoke_egress:\n"),
              "t.yaml: account_info[0].vnets[0].enable_spoke_egress: must be true or false, not null"},
             {azureWith("", "        configure_subnet_grouping: 0\n"),
              "t.yaml: account_info[0].vnets[0].configure_subnet_grouping: must be true or false, not 0"},
             {azureWith("", "switch_traffic: {delete_peering: maybe}\n"),
              "t.yaml: switch_traffic.delete_peering: must be yes or no, not \"maybe\""},
             {azureWith("", "applications: [{apps: norvalis, dir_id: t, app_id: a}]\n"),
              "t.yaml: applications[0]: missing key 'secret_env'"},
             {azureWith("label: AZURE", "label: AWS"), "t.yaml: label: must be AZURE or MGMT_VNET_CIDR, not \"AWS\""},
             {"label: MGMT_VNET_CIDR\n", "t.yaml: missing key 'vnet_cidr'"},
             {"label: MGMT_VNET_CIDR\nvnet_cidr: [{arm_subscription_id: s, arm_application_id: a, "
              "arm_application_secret_env: E}]\n",
              "t.yaml: vnet_cidr[0]: missing key 'arm_directory_id'"},
             {"label: MGMT_VNET_CIDR\nvnet_cidr: [{arm_subscription_id: s, arm_directory_id: d, arm_application_id: a, "
              "arm_application_secret_env: E, vnets: [{vnet-1: [10.0.0.0/16]}]}]\n",
              "t.yaml: vnet_cidr[0].vnets[0].vnet-1: must be a text of CIDRs"},
         }) {
        // The cases have no names, so the YAML text itself identifies the one that failed.
        SCOPED_TRACE(c.text);
        try {
            load(c.text);
            // Reached when the loader took the faulty text. It records a failure and the loop goes
            // on with the next case.
            ADD_FAILURE() << "accepted";
        } catch (const ConfigError& e) {
            // One side is a std::string, so the characters are compared and not the pointers.
            EXPECT_EQ(e.what(), c.error);
        }
    }
}

// An id must come out with the characters that stand in the file. Read as a number, 0012345 would
// lose its zeros and become 12345, or 5349 if taken as octal, and would then name another
// subscription.
TEST(AzureConfigTest, SubscriptionIdsAreTextAsWrittenAndAccountsKeepTheirOrder) {
    const Dict d = load(std::string(kAzure) +
                        "  - {subscription_id: 1234567, vnets: []}\n"
                        "  - {subscription_id: 0012345, vnets: []}\n"
                        "  - {subscription_id: '42', vnets: []}\n");
    std::vector<Dict> ids;
    // Collected in list order, so the comparison below checks the number of accounts and their
    // sequence as well as the ids.
    for (const auto& account : d["account_info"]) ids.push_back(account["subscription_id"]);
    EXPECT_EQ(ids, (std::vector<Dict>{"6d0c5a1e-9f3b-4c2d-8e7a-1b2c3d4e5f60", "1234567", "0012345", "42"}));
}

// A YAML reader may take an unquoted no or yes as a boolean, while the quoted form stays text.
// Both have to end as the text "no" or "yes", and so do false and True.
TEST(AzureConfigTest, DeletePeeringReadsTheSameWhetherQuotedOrNot) {
    for (const auto& [written, stored] : std::vector<std::pair<std::string, std::string>>{
             {"no", "no"}, {"'no'", "no"}, {"yes", "yes"}, {"false", "no"}, {"True", "yes"}}) {
        SCOPED_TRACE(written);
        // The value is pasted in as YAML source, so the quotes of 'no' reach the parser.
        EXPECT_EQ(load(azureWith("", "switch_traffic: {delete_peering: " + written + "}\n"))["switch_traffic"]
                      ["delete_peering"],
                  stored);
    }
}

// One VNet is written with named keys and one in the short form, where the key is the VNet's name
// and its value the CIDR text. Both must come out with the same three keys, so that readers need
// to know one form.
TEST(AzureConfigTest, TheVnetCidrFileTakesBothVnetFormsAndAFileWithoutLabelIsTakenAsItIs) {
    const Dict d = load(R"(label: MGMT_VNET_CIDR
vnet_cidr:
  - arm_subscription_id: 987654
    arm_directory_id: tenant-1
    arm_application_id: app-1
    arm_application_secret_env: ARM_CLIENT_SECRET
    vnets:
      - {vnet_name: vnet-a, vnet_rg: rg-a, nrvs_cidr: '10.8.0.0/24,10.9.0.0/24'}
      - vnet-b: 10.10.0.0/24
)");
    // The text has no terraform section. Under this label the output folder falls back to ".",
    // whereas an AZURE file without terraform_output is refused.
    EXPECT_EQ(d["terraform"]["terraform_output"], ".");
    const Dict& account = d["vnet_cidr"][0];
    EXPECT_EQ(account["arm_subscription_id"], "987654");
    EXPECT_EQ(account["vnets"], (Dict{{{"vnet_name", "vnet-a"}, {"vnet_rg", "rg-a"}, {"nrvs_cidr", "10.8.0.0/24,10.9.0.0/24"}},
                                      {{"vnet_name", "vnet-b"}, {"vnet_rg", nullptr}, {"nrvs_cidr", "10.10.0.0/24"}}}));

    // Without a label no section is required and no default is added. Here `vnets` is a list of
    // plain text, which is not the form the labelled files use, and it still passes unchanged.
    const std::string stage = "rt.json: x\nvnets: [a]\n";
    EXPECT_EQ(load(stage), base::yaml::loadText(stage));
}

// The path given to load_from_yaml must take the place that "t.yaml" has in the tests on text.
TEST(AzureConfigTest, LoadsFromAFileNamedInItsErrors) {
    testsupport::TempDir dir;
    const auto path = std::filesystem::path(dir.path()) / "azure.yaml";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the loader opens the file.
    std::ofstream(path) << azureWith("terraform_output: /out", "tmp_folder_id: VPC_ID");
    try {
        kelvo::arm::core::load_from_yaml(path);
        ADD_FAILURE() << "accepted";
    } catch (const ConfigError& e) {
        // The full path is expected, not just the file name.
        EXPECT_EQ(e.what(), path.string() + ": terraform: missing key 'terraform_output'");
    }
}

// Ties the example files to the checks above: a newly required key or a stricter type makes this
// test fail until the examples follow.
TEST(AzureConfigTest, TheExampleFilesLoad) {
    for (const char* name : {"kelvo-azure.yaml", "kelvo-mgmt-vnet-cidr.yaml"}) {
        SCOPED_TRACE(name);
        // A throw is recorded for this name and the loop still tries the other file.
        EXPECT_NO_THROW(kelvo::arm::core::load_from_yaml(std::string(KELVO_EXAMPLES_DIR) + "/" + name));
    }
}

}  // namespace
