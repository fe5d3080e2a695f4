// The shared YAML context: one context for every view, and the VPC, account, global order.
#include "kelvo/core/YamlSettings.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/yaml.hpp"

namespace {

using base::Dict;
using kelvo::core::YamlSettings;

class YamlSettingsTest : public testing::Test {
protected:
    void SetUp() override { YamlSettings::resetForTest(); }
    void TearDown() override { YamlSettings::resetForTest(); }
};

TEST_F(YamlSettingsTest, EveryViewSharesTheContextsSetLast) {
    YamlSettings().setGlobalContext(base::yaml::loadText("{config: {configure_spoke_gw_hs: true}}"));
    YamlSettings().setVpcContext(base::yaml::loadText("{vpc_id: vpc-1, nrvs_cidr: 10.0.0.0/24}"));
    YamlSettings().setVpcContext(base::yaml::loadText("{vpc_id: vpc-2, nrvs_cidr: 10.1.0.0/24}"));
    EXPECT_EQ(YamlSettings().getGlobalContext("configure_spoke_gw_hs"), true);
    EXPECT_EQ(YamlSettings().getVpcContext("nrvs_cidr"), "10.1.0.0/24");
}

TEST_F(YamlSettingsTest, VpcContextFallsBackToTheAccountThenTheGlobalOptions) {
    YamlSettings settings;
    settings.setGlobalContext(base::yaml::loadText("{config: {add_vpc_cidr: true, natgw_backup_dir: /b}}"));
    settings.setAccountContext(base::yaml::loadText("{account_id: '1', fzm: true, spoke_ha: false}"));
    settings.setVpcContext(base::yaml::loadText("{vpc_id: v, fzm: , spoke_ha: true, nrvs_subnets: []}"));
    struct Case {
        const char* key;
        Dict expected;
    };
    const std::vector<Case> cases = {
        {"spoke_ha", true},               // the VPC's own value
        {"nrvs_subnets", Dict::array()},  // an empty list is a value
        {"fzm", true},                    // null at VPC level: the account's
        {"add_vpc_cidr", true},           // global switch
        {"configure_gw_name", false},     // absent switch
        {"natgw_backup_dir", "/b"},       // other global option
        {"nrvs_cidr", nullptr},           // given nowhere
    };
    for (const auto& c : cases) EXPECT_EQ(settings.getVpcContext(c.key), c.expected) << c.key;
}

TEST_F(YamlSettingsTest, GlobalContextMustBeSetFirst) {
    EXPECT_THROW(YamlSettings().getGlobalContext("add_vpc_cidr"), base::ValueError);
    EXPECT_EQ(YamlSettings().getVpcContext("nrvs_cidr"), nullptr);
}

}  // namespace
