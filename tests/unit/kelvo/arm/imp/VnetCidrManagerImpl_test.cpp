// The two sources of the VNet CIDR command: the "AZURE" file's accounts reshaped into the
// "MGMT_VNET_CIDR" form, and that file's own list handed on as it is.
#include "kelvo/arm/imp/VnetCidrManagerImpl.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/yaml.hpp"

namespace {

using base::Dict;

// Put in front of the accounts of each case. It ends with a line feed, so `account_info` starts a
// new top-level key. With two applications, a source that ignored the account's `apps` would give
// visibly wrong credentials.
const char* const kApplications = R"(
applications:
  - {apps: norvalis, dir_id: t-default, app_id: a-default, secret_env: DEFAULT_SECRET}
  - {apps: other, dir_id: t-other, app_id: a-other, secret_env: OTHER_SECRET}
)";

// Each account becomes one entry: subscription_id turns into arm_subscription_id, the three
// credential keys come from the application named by `apps`, and the VNet list turns into a map
// from name to CIDRs and resource group.
TEST(VnetCidrSources, AnAzureFileGivesOneEntryPerAccountInTheVnetCidrForm) {
    struct Case {
        const char* name;
        std::string accounts;
        std::string expected;
    };
    for (const Case& c : std::vector<Case>{
             {"no account", "account_info: []", "[]"},
             {"credentials from the account's application, vwan kept",
              "account_info: [{subscription_id: s1, apps: other, vwan: {vhub: hub-1}, "
              "vnets: [{vnet_name: v1, nrvs_cidr: '10.1.0.0/24,10.2.0.0/24', resource_group: rg-1}]}]",
              "[{arm_subscription_id: s1, arm_directory_id: t-other, arm_application_id: a-other, "
              "arm_application_secret_env: OTHER_SECRET, vwan: {vhub: hub-1}, "
              "vnets: {v1: {nrvs_cidr: '10.1.0.0/24,10.2.0.0/24', vnet_rg: rg-1}}}]"},
             {"no VNet, empty vwan, default application",
              "account_info: [{subscription_id: s2, apps: norvalis, vwan: null, vnets: []}]",
              "[{arm_subscription_id: s2, arm_directory_id: t-default, arm_application_id: a-default, "
              "arm_application_secret_env: DEFAULT_SECRET, vwan: null, vnets: {}}]"},
             {"a VNet named twice: the later one",
              "account_info: [{subscription_id: s3, apps: norvalis, vwan: null, vnets: ["
              "{vnet_name: v1, nrvs_cidr: 10.1.0.0/24, resource_group: rg-1}, "
              "{vnet_name: v2, nrvs_cidr: 10.3.0.0/24, resource_group: rg-2}, "
              "{vnet_name: v1, nrvs_cidr: 10.9.0.0/24, resource_group: rg-9}]}]",
              "[{arm_subscription_id: s3, arm_directory_id: t-default, arm_application_id: a-default, "
              "arm_application_secret_env: DEFAULT_SECRET, vwan: null, "
              "vnets: {v1: {nrvs_cidr: 10.9.0.0/24, vnet_rg: rg-9}, v2: {nrvs_cidr: 10.3.0.0/24, vnet_rg: rg-2}}}]"},
             // The credential map has one entry per subscription: the later account's application.
             {"one subscription twice: two entries",
              "account_info: [{subscription_id: s4, apps: norvalis, vwan: null, vnets: []}, "
              "{subscription_id: s4, apps: other, vwan: {vhub: h}, vnets: []}]",
              "[{arm_subscription_id: s4, arm_directory_id: t-other, arm_application_id: a-other, "
              "arm_application_secret_env: OTHER_SECRET, vwan: null, vnets: {}}, "
              "{arm_subscription_id: s4, arm_directory_id: t-other, arm_application_id: a-other, "
              "arm_application_secret_env: OTHER_SECRET, vwan: {vhub: h}, vnets: {}}]"},
         }) {
        SCOPED_TRACE(c.name);
        // Parsed directly and not through Configuration, so no defaults are filled in. That is why
        // the cases spell out `apps` and `vwan: null`.
        const Dict file = base::yaml::loadText(std::string(kApplications) + c.accounts);
        // A new source for each case, so credentials collected for one file cannot carry over to
        // the next.
        kelvo::arm::imp::MigrateVnetCidrMgmt source;
        const Dict accounts = source.getAccountList(file);
        EXPECT_EQ(accounts, base::yaml::loadText(c.expected)) << accounts.dump();
        // Key order is the form's own: the command and its logs read it in this order.
        for (const auto& account : accounts) {
            std::vector<std::string> keys;
            for (const auto& [key, value] : account.items()) keys.push_back(key);
            // `vwan` and `vnets` are expected even when they are null or empty. With no accounts
            // the loop has nothing to check, and the comparison above covers that case.
            EXPECT_EQ(keys, (std::vector<std::string>{"arm_subscription_id", "arm_directory_id", "arm_application_id",
                                                      "arm_application_secret_env", "vwan", "vnets"}));
        }
    }
}

// The input would not pass the loader's checks, and that is the point: the unknown key `extra`,
// the short VNet form, the second entry without credentials and the order s1 before s0 must come
// through untouched.
TEST(VnetCidrSources, AVnetCidrFileIsHandedOnAsItIs) {
    const Dict file = base::yaml::loadText(
        "label: MGMT_VNET_CIDR\nvnet_cidr: [{arm_subscription_id: s1, extra: kept, vnets: [{v1: 10.1.0.0/24}]}, "
        "{arm_subscription_id: s0}]");
    kelvo::arm::imp::ClusterVnetCidrMgmt source;
    EXPECT_EQ(source.getAccountList(file), file["vnet_cidr"]);
}

}  // namespace
