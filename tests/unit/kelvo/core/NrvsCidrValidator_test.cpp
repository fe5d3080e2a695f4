/*
 * Runs the chain of CIDR validators against VPC settings placed in the shared YAML context and
 * compares the error lines it logs. The chain takes only the subnet as argument; the ranges to
 * test against come from the context, so inVpc() has to run before validate(). One test also
 * attaches ErrorFlagHandler to show that an overlap ends in exit status 40. Context, exit status
 * and logging outlive a test and are reset in TearDown.
 */
#include "kelvo/core/NrvsCidrValidator.hpp"

#include <memory>

#include <gtest/gtest.h>

#include "kelvo/core/AppExitCode.hpp"
#include "kelvo/core/ErrorFlagHandler.hpp"
#include "kelvo/core/YamlSettings.hpp"
#include "support/logcapture.hpp"

namespace kelvo::core {
namespace {

using base::Dict;
using base::ipnet::Network;
using Lines = std::vector<std::pair<int, std::string>>;
constexpr int ERROR = base::log::ERROR;

class NrvsCidrChain : public ::testing::Test {
protected:
    void TearDown() override {
        YamlSettings::resetForTest();
        AppExitCode::resetForTest();
        base::log::resetForTest();
    }

    // The VPC under discovery, with the global config section behind it.
    static void inVpc(const Dict& vpc, const Dict& config = Dict::object()) {
        // The local view may go out of scope here because the contexts it sets are shared by all
        // YamlSettings objects. Both contexts are replaced on each call, so an option from an
        // earlier call, such as a global add_vpc_cidr, does not linger.
        YamlSettings settings;
        settings.setGlobalContext({{"config", config}});
        settings.setVpcContext(vpc);
    }

    static Lines validate(const std::string& subnet) {
        // The capture must exist before the chain runs, and its lines are fetched before it is
        // destroyed. The name is the logger the chain writes to.
        testsupport::LogCapture capture("kelvo.core.NrvsCidrValidator");
        NrvsCidrValidation::getNrvsCidrValidator().validate(Network::parse(subnet));
        return capture.lines();
    }
};

TEST_F(NrvsCidrChain, ReportsEachOverlapWithTheConfiguredRanges) {
    const Dict list = Dict::array({"10.1.2.0/25", "10.9.0.0/24", "10.1.0.0/16"});
    struct Case {
        std::string name;
        Dict vpc;
        std::string subnet;
        Lines lines;
    };
    const std::vector<Case> cases{
        {"nrvs_cidr holds the subnet; the list is not consulted",
         {{"nrvs_cidr", "10.1.0.0/20"}, {"add_vpc_cidr", false}, {"nrvs_subnets", list}},
         "10.1.2.0/24",
         {{ERROR, "  **Error** existing subnet cidr 10.1.2.0/24 overlaps nrvs_cidr 10.1.0.0/20"}}},
        {"the subnet holds nrvs_cidr",
         {{"nrvs_cidr", "10.0.8.0/24"}, {"add_vpc_cidr", false}},
         "10.0.0.0/16",
         {{ERROR, "  **Error** existing subnet cidr 10.0.0.0/16 overlaps nrvs_cidr 10.0.8.0/24"}}},
        {"adjacent blocks", {{"nrvs_cidr", "10.1.0.0/24"}, {"add_vpc_cidr", false}}, "10.1.1.0/24", {}},
        {"range added to the VPC: no test, list skipped too",
         {{"nrvs_cidr", "10.1.0.0/20"}, {"add_vpc_cidr", true}, {"nrvs_subnets", list}},
         "10.1.2.0/24",
         {}},
        {"list entries in order, whatever add_vpc_cidr says",
         {{"nrvs_subnets", list}, {"add_vpc_cidr", true}},
         "10.1.2.0/24",
         {{ERROR, "  **Error** existing subnet cidr 10.1.2.0/24 overlaps nrvs_cidr 10.1.2.0/25"},
          {ERROR, "  **Error** existing subnet cidr 10.1.2.0/24 overlaps nrvs_cidr 10.1.0.0/16"}}},
        {"empty list", {{"nrvs_subnets", Dict::array()}}, "10.1.2.0/24", {}},
        {"neither option", Dict::object(), "10.1.2.0/24", {}},
        {"malformed range reported, not thrown",
         {{"nrvs_cidr", "10.1.0.1/20"}, {"add_vpc_cidr", false}},
         "10.1.2.0/24",
         {{ERROR, "  **Error** nrvs_cidr 10.1.0.1/20 is not an IPv4 network"}}},
        {"IPv6 list entry reported, the others still tested",
         {{"nrvs_subnets", Dict::array({"fd00::/64", "10.1.2.0/26"})}},
         "10.1.2.0/24",
         {{ERROR, "  **Error** nrvs_subnets entry fd00::/64 is not an IPv4 network"},
          {ERROR, "  **Error** existing subnet cidr 10.1.2.0/24 overlaps nrvs_cidr 10.1.2.0/26"}}},
    };
    for (const auto& c : cases) {
        inVpc(c.vpc);
        EXPECT_EQ(validate(c.subnet), c.lines) << c.name;
    }
}

TEST_F(NrvsCidrChain, AddVpcCidrFromTheGlobalOptionsCounts) {
    // No add_vpc_cidr anywhere reads as false: the range is tested.
    inVpc({{"nrvs_cidr", "10.1.0.0/20"}});
    EXPECT_EQ(validate("10.1.2.0/24").size(), 1u);
    // The VPC itself says nothing about add_vpc_cidr, so the lookup falls through to the global
    // config section, and true there turns the test off.
    inVpc({{"nrvs_cidr", "10.1.0.0/20"}}, {{"add_vpc_cidr", true}});
    EXPECT_EQ(validate("10.1.2.0/24"), Lines{});
}

TEST_F(NrvsCidrChain, OneChainForTheProcessAndItsLinesFailTheRun) {
    EXPECT_EQ(&NrvsCidrValidation::getNrvsCidrValidator(), &NrvsCidrValidation::getNrvsCidrValidator());

    auto& kelvo = base::log::getLogger("kelvo");
    // The handler sits on the parent logger "kelvo", while the chain logs to
    // "kelvo.core.NrvsCidrValidator"; the status changes only because lines travel up to the
    // parent's handlers.
    kelvo.addHandler(std::make_shared<ErrorFlagHandler>(ERROR));
    inVpc({{"nrvs_cidr", "10.1.0.0/20"}, {"add_vpc_cidr", false}});
    NrvsCidrValidation::getNrvsCidrValidator().validate(Network::parse("10.1.2.0/24"));
    EXPECT_EQ(AppExitCode().getStatus(), 40);
}

}  // namespace
}  // namespace kelvo::core
