// The Azure common library over files loaded by the Azure loader: the option readers and the
// keys they fill, the subscription map and entries, VNet-CIDR entries in every form, the
// account folders, the file kind and the headers.
#include "kelvo/arm/commonkit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/yaml.hpp"
#include "kelvo/arm/core/config.hpp"
#include "kelvo/arm/res/Globals.hpp"
#include "kelvo/arm/res/YamlSettings.hpp"
#include "support/logcapture.hpp"

namespace {

using base::Dict;
using kelvo::arm::Common;

// One file serves most tests below. vnet-a sets options of its own, vnet-b gives just a name and
// so shows the defaults, and vnet-c turns grouping on with one group that lacks a subnet_name. The
// second subscription has a numeric id and no apps, which leads to the norvalis application.
constexpr const char* kAzure = R"(label: AZURE
norvalis: {controller_ip: 10.1.0.10, ctrl_private_ip: 172.16.0.10}
terraform: {terraform_output: /out, tmp_folder_id: YAML_ID}
switch_traffic: {delete_vnet_lock: true}
config: {manage_propagate_gateway_routes: true}
applications:
  - {apps: norvalis, dir_id: tenant-n, app_id: app-n, secret_env: NORVALIS_SECRET}
  - {apps: sales, dir_id: tenant-s, app_id: app-s, secret_env: SALES_SECRET, secret_data_src: ssm}
account_info:
  - subscription_id: sub-sales
    apps: sales
    alias: sales
    vnets:
      - vnet_name: vnet-a
        resource_group: rg-a
        nrvs_cidr: 10.20.0.0/24
        configure_gw_name: true
        spoke_gw_name: spoke-a
        delete_vnet_lock: false
        spoke_advertisement: [10.1.0.0/16, 10.2.0.0/16]
        subnet_grouping: [{group_name: g1, subnet_name: app}]
      - vnet_name: vnet-b
      - vnet_name: vnet-c
        configure_subnet_grouping: true
        subnet_grouping: [{group_name: g1, subnet_name: app}, {group_name: g2, subnet_name: db}, {group_name: g3}]
  - subscription_id: 1234567
    vnets: []
)";

// Passes the text through the loader's configuration and back to a Dict, so the readers see the
// data in the form a command would give them. Each call loads anew, which lets a test change its
// copy freely.
Dict loaded() {
    return kelvo::arm::core::dump_to_dict(
        kelvo::arm::core::Configuration::fromTree(base::yaml::loadText(kAzure), "t.yaml"));
}

// The id has the same subscription and resource group whatever the name. That is harmless for the
// option reader test, where vnet-b and vnet-c still expect a null vnet_rg: the group is read from
// the file, not from the id.
cloud::azure::VirtualNetwork vnetNamed(const std::string& name) {
    return cloud::azure::VirtualNetwork(
        {{"id", "/subscriptions/sub-sales/resourceGroups/rg-a/providers/Microsoft.Network/virtualNetworks/" + name},
         {"name", name},
         {"location", "westeurope"}});
}

TEST(AzureCommonTest, TheGlobalReaderFillsTheRunOptionsTheCommandsRead) {
    const Dict data = loaded();
    // The subscription map is put in before the reader runs, so the reader gets a Dict that
    // already holds a key.
    Dict YAML = {{"subscriptionMap", Common::getAzureSubscriptionInfo(data)}};
    Common::readGlobalConfigOption(data, YAML);
    // Three values come from the file: the propagation switch, delete_vnet_lock from
    // switch_traffic, and the output folder. The remaining keys are not in kAzure and show their
    // defaults.
    const Dict expected = {{"manage_propagate_gateway_routes", true},
                           {"configure_shared_route_table_replication", 0},
                           {"configure_route_table_name", false},
                           {"import_resources", true},
                           {"check_gateway_existence", true},
                           {"delete_vnet_lock", true},
                           {"terraform_output", "/out"}};
    // Goes through the expected keys alone, so further keys in YAML do not fail the test. The
    // trace names the key that differs.
    for (const auto& [key, value] : expected.items()) {
        SCOPED_TRACE(key);
        EXPECT_EQ(YAML[key], value);
    }
    // The private address is ctrl_private_ip, not the controller_ip beside it. The three readers
    // after it find nothing in the file and give their defaults.
    EXPECT_EQ(Common::getControllerPrivateIp(data), "172.16.0.10");
    EXPECT_EQ(Common::getPreStageDefaultRoutingTable(data), "default");
    EXPECT_EQ(Common::getTransitPeeringMap(data), Dict::object());
    EXPECT_EQ(Common::getAllowVpcCidr(data).at(0).text(), "0.0.0.0/0");
}

// Compares the complete result for each VNet, so an option added to the reader has to be added to
// each expected Dict here too.
TEST(AzureCommonTest, TheVnetReaderFillsEveryVnetOptionWithTheFilesValueOrItsDefault) {
    const Dict data = loaded();
    Dict vnetsInYaml = Dict::object();
    // The reader looks up an entry by VNet name, so the list from the file is turned into a map
    // first. Two entries with the same name would leave the later one.
    for (const auto& vnet : data["account_info"][0]["vnets"]) vnetsInYaml[vnet["vnet_name"].get<std::string>()] = vnet;
    struct Case {
        const char* vnet;
        Dict expected;
    };
    // The file's resource_group arrives as vnet_rg, and the advertisement list is joined with a
    // comma. spoke_gw_name appears for vnet-a alone, where configure_gw_name is true. For vnet-c
    // the third group has no subnet_name, so three groups give the two subnets app and db; vnet-a
    // has a group as well, but an empty subnet list.
    for (const Case& c : std::vector<Case>{
             {"vnet-a",
              {{"delete_vnet_lock", false},  // its own, over the run's true
               {"vnet_name", "vnet-a"}, {"vnet_rg", "rg-a"}, {"nrvs_cidr", "10.20.0.0/24"},
               {"configure_gw_name", true}, {"skip_transit_attachment", false}, {"enable_spoke_egress", false},
               {"configure_subnet_grouping", false}, {"configure_staging_attachment", false},
               {"migrate_non_associated_subnet", false}, {"domain", nullptr},
               {"subnet_grouping", {{{"group_name", "g1"}, {"subnet_name", "app"}}}},
               {"subnet_grouping_inspected", nullptr}, {"retain_rts", Dict::array()},
               {"subnet_in_subnet_grouping", Dict::array()},  // grouping is off
               {"import_resources", true},  // discovery's subnets are imported
               {"spoke_advertisement", "10.1.0.0/16,10.2.0.0/16"}, {"spoke_gw_name", "spoke-a"}}},
             {"vnet-b",
              {{"delete_vnet_lock", true},  // the run's
               {"vnet_name", "vnet-b"}, {"vnet_rg", nullptr}, {"nrvs_cidr", ""}, {"configure_gw_name", false},
               {"skip_transit_attachment", false}, {"enable_spoke_egress", false},
               {"configure_subnet_grouping", false}, {"configure_staging_attachment", false},
               {"migrate_non_associated_subnet", false}, {"domain", nullptr}, {"subnet_grouping", Dict::array()},
               {"subnet_grouping_inspected", nullptr}, {"retain_rts", Dict::array()},
               {"subnet_in_subnet_grouping", Dict::array()}, {"import_resources", true},
               {"spoke_advertisement", nullptr}}},
             {"vnet-c",
              {{"delete_vnet_lock", true}, {"vnet_name", "vnet-c"}, {"vnet_rg", nullptr}, {"nrvs_cidr", ""},
               {"configure_gw_name", false}, {"skip_transit_attachment", false}, {"enable_spoke_egress", false},
               {"configure_subnet_grouping", true}, {"configure_staging_attachment", false},
               {"migrate_non_associated_subnet", false}, {"domain", nullptr},
               {"subnet_grouping",
                {{{"group_name", "g1"}, {"subnet_name", "app"}}, {{"group_name", "g2"}, {"subnet_name", "db"}},
                 {{"group_name", "g3"}}}},
               {"subnet_grouping_inspected", nullptr}, {"retain_rts", Dict::array()},
               {"subnet_in_subnet_grouping", {"app", "db"}}, {"import_resources", true},
               {"spoke_advertisement", nullptr}}},
         }) {
        SCOPED_TRACE(c.vnet);
        // Starts from the run's value, as a fallback for a VNet that does not give its own: vnet-a
        // ends with false, vnet-b and vnet-c keep true.
        Dict vnetYaml = {{"delete_vnet_lock", true}};
        Common::readVnetOption(vnetsInYaml, vnetNamed(c.vnet), vnetYaml);
        EXPECT_EQ(vnetYaml, c.expected);
    }
}

// Each subscription is joined with the application its apps value names. An extra entry under
// "norvalis" has a null sub_id; it is the fallback for subscriptions that have no entry.
TEST(AzureCommonTest, TheSubscriptionMapGivesEachAccountItsApplicationAndTheDefaultOne) {
    const Dict map = Common::getAzureSubscriptionInfo(loaded());
    // The numeric id 1234567 becomes a text, both as key and as sub_id. A missing secret_data_src
    // is present as null, so the entries have the same keys.
    EXPECT_EQ(map, (Dict{{"sub-sales",
                          {{"sub_id", "sub-sales"}, {"dir_id", "tenant-s"}, {"app_id", "app-s"},
                           {"secret_env", "SALES_SECRET"}, {"secret_data_src", "ssm"}, {"apps", "sales"}}},
                         {"1234567",
                          {{"sub_id", "1234567"}, {"dir_id", "tenant-n"}, {"app_id", "app-n"},
                           {"secret_env", "NORVALIS_SECRET"}, {"secret_data_src", nullptr}, {"apps", "norvalis"}}},
                         {"norvalis",
                          {{"sub_id", nullptr}, {"dir_id", "tenant-n"}, {"app_id", "app-n"},
                           {"secret_env", "NORVALIS_SECRET"}, {"secret_data_src", nullptr}, {"apps", "norvalis"}}}}));

    Dict unknown = loaded();
    // No application is called finance. The whole map is refused, rather than the account quietly
    // taking the default application.
    unknown["account_info"][0]["apps"] = "finance";
    EXPECT_THROW(Common::getAzureSubscriptionInfo(unknown), base::ValueError);
}

// The fallback entry is filled in with the id that was asked for, so sub_id is not null in the
// result.
TEST(AzureCommonTest, GetSubscriptionTakesTheOwnEntryElseTheDefaultAndCarriesAnAlias) {
    const Dict map = Common::getAzureSubscriptionInfo(loaded());
    const Dict account = {{"subscription_id", "sub-sales"}, {"alias", "sales"}};
    struct Case {
        std::string id;
        Dict account;
        std::string app, alias;
    };
    // An account entry gives its own alias. Without one the alias is "sub_" plus the id with
    // dashes turned into underscores, so 9f0e-77 becomes sub_9f0e_77.
    for (const Case& c : std::vector<Case>{
             {"sub-sales", account, "app-s", "sales"},
             {"sub-sales", nullptr, "app-s", "sub_sub_sales"},
             {"9f0e-77", nullptr, "app-n", "sub_9f0e_77"},  // no own entry: the default one
         }) {
        SCOPED_TRACE(c.id);
        const Dict info = Common::getSubscription(map, c.id, c.account);
        EXPECT_EQ(info["app_id"], c.app);
        EXPECT_EQ(info["sub_id"], c.id);
        EXPECT_EQ(info["alias"], c.alias);
    }
    // The map has neither an entry for "b" nor the default one, so there is nothing to fall back
    // to.
    EXPECT_THROW(Common::getSubscription(Dict{{"a", Dict::object()}}, "b"), base::KeyError);
}

// Four ways of writing the same facts lead to one shape, a map from VNet name to resource group
// and CIDR text, so code that uses the result need not know which form the file had.
TEST(AzureCommonTest, SubscriptionVnetsReadEveryVnetCidrForm) {
    const Dict full = {{"vnet_rg", "rg-a"}, {"nrvs_cidr", "10.8.0.0/24,10.9.0.0/24"}};
    // The short forms carry no resource group. The key is still there with null, so a reader can
    // look it up in either case.
    const Dict bare = {{"vnet_rg", nullptr}, {"nrvs_cidr", "10.10.0.0/24"}};
    struct Case {
        const char* name;
        Dict account;
        Dict expected;
    };
    // In the short forms the VNet name is itself the key and the CIDR text its value. An empty
    // list and a missing vnets key both give an empty map, not an error.
    for (const Case& c : std::vector<Case>{
             {"list of entries",
              {{"vnets", {{{"vnet_name", "a"}, {"vnet_rg", "rg-a"}, {"nrvs_cidr", "10.8.0.0/24,10.9.0.0/24"}}}}},
              {{"a", full}}},
             {"short list form", {{"vnets", {{{"b", "10.10.0.0/24"}}}}}, {{"b", bare}}},
             {"map of entries", {{"vnets", {{"a", {{"nrvs_cidr", "10.8.0.0/24,10.9.0.0/24"}, {"vnet_rg", "rg-a"}}}}}},
              {{"a", full}}},
             {"map of cidr texts", {{"vnets", {{"b", "10.10.0.0/24"}}}}, {{"b", bare}}},
             {"no VNet", {{"vnets", Dict::array()}}, Dict::object()},
             {"no vnets key", Dict::object(), Dict::object()},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Common::getSubscriptionVnets(c.account), c.expected);
    }
}

// The temporary path is kept in process-wide state, so the test clears it first and again once the
// folder cases are done.
TEST(AzureCommonTest, SetupTargetFolderPutsTheTemporaryFolderIdIntoTheAzureState) {
    kelvo::arm::res::Globals::resetForTest();
    Dict data = loaded();
    // The target is terraform_output followed by the subscription id, here /out and sub-sales.
    const std::string target = Common::getTargetLocation(Common::getSubscription(Common::getAzureSubscriptionInfo(data), "sub-sales"), data);
    EXPECT_EQ(target, "/out/sub-sales");
    struct Case {
        Dict id;
        std::string tmp;
    };
    // YAML_ID uses the file's name with the dot turned into a dash, so discovery.yaml gives
    // discovery-yaml. VPC_ID gives vnet-a, the first VNet listed in the file. Null and an unknown
    // word add nothing below tmp.
    for (const Case& c : std::vector<Case>{{"YAML_ID", "/out/sub-sales/tmp/discovery-yaml"},
                                           {"VPC_ID", "/out/sub-sales/tmp/vnet-a"},
                                           {nullptr, "/out/sub-sales/tmp"},
                                           {"OTHER", "/out/sub-sales/tmp"}}) {
        SCOPED_TRACE(base::textForm(c.id));
        data["terraform"]["tmp_folder_id"] = c.id;
        // The same data is changed and set up again in each round, so each call must replace the
        // path left by the one before.
        Common::setupTargetFolder(data, "/in/discovery.yaml", target);
        EXPECT_EQ(kelvo::arm::res::Globals::getTmpPath(), c.tmp);
    }
    kelvo::arm::res::Globals::resetForTest();
    // An id that would lead out of the output folder is refused before a path is made from it.
    EXPECT_THROW(Common::getTargetLocation(Dict{{"sub_id", "../x"}}, data), base::ValueError);
}

TEST(AzureCommonTest, AFileOfAnotherKindEndsTheCommand) {
    EXPECT_NO_THROW(Common::expectYamlType(Dict{{"label", "AZURE"}}, "AZURE"));
    // A different label and no label at all are treated the same.
    for (const Dict& data : {Dict{{"label", "MGMT_VNET_CIDR"}}, Dict::object()}) {
        // The exception is caught by hand because its status matters: 1 tells the caller of the
        // command that it failed. Reaching the line after the call is itself a failure.
        try {
            Common::expectYamlType(data, "AZURE");
            ADD_FAILURE() << "went on";
        } catch (const base::Exit& e) {
            EXPECT_EQ(e.status, 1);
        }
    }
}

// Pins the exact layout, blank lines included. Each blank line is a log message of its own, so the
// header cannot be one text with line breaks in it.
TEST(AzureCommonTest, HeadersNameTheSubscriptionAndTheVnet) {
    testsupport::LogCapture capture("kelvo.arm.commonkit");
    Common::logSubscription("sub-sales");
    Common::logVnetHeader(vnetNamed("vnet-a"));
    // The rulers are 45 characters wide, plus signs for a subscription and dashes for a VNet.
    const std::string plus(45, '+'), dash(45, '-');
    std::vector<std::string> lines;
    for (const auto& [level, message] : capture.lines()) lines.push_back(message);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "", plus, "", "    Subscription ID :  sub-sales", "", plus, "", "", dash, "",
                         "    VNet Name :  vnet-a",
                         "    VNet ID   :  /subscriptions/sub-sales/resourceGroups/rg-a/providers/Microsoft.Network/"
                         "virtualNetworks/vnet-a",
                         "    Location  :  westeurope", "", dash, ""}));
}

// With the option on, the name is the VNet, the subnet and "rt" joined by dashes, as in
// vnet-a-app-rt. With it off there is no name, which is nullopt rather than an empty text.
TEST(AzureCommonTest, CustomizedTableNamesFollowTheNamingOptionAndMainTablesTheVnet) {
    using kelvo::arm::res::YamlSettings;
    for (const bool named : {true, false}) {
        SCOPED_TRACE(named);
        // The settings outlive this temporary object: the call to Common below reads the context
        // that was set here.
        YamlSettings().setGlobalContext({{"config", {{Common::CONFIG_RTB_NAME, named}}}});
        const auto name = Common::getCustomizedRoutingTableName(Common::CONFIG_RTB_NAME, "vnet-a", "app", "/rt-1");
        EXPECT_EQ(name, named ? std::optional<std::string>("vnet-a-app-rt") : std::nullopt);
    }
    // The switch's own text "true" is no switch.
    YamlSettings().setGlobalContext({{"config", {{Common::CONFIG_RTB_NAME, "true"}}}});
    EXPECT_EQ(Common::getCustomizedRoutingTableName(Common::CONFIG_RTB_NAME, "vnet-a", "app", "/rt-1"), std::nullopt);
    // An option that the context does not hold is an error, unlike one that is present and
    // switched off.
    EXPECT_THROW(Common::getCustomizedRoutingTableName("gone", "vnet-a", "app", "/rt-1"), std::runtime_error);
    // The context is shared, so it is cleared before the last check and for the tests that follow.
    // With nothing set, the main table prefix is absent and no error is raised.
    YamlSettings::resetForTest();
    EXPECT_EQ(Common::getMainTablePrefix("vnet-a"), std::nullopt);
}

}  // namespace
