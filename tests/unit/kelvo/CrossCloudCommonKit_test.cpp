// The Azure side's common library: its own logger, the Azure loader and process state, the
// spoke-gateway name limits and the one-per-process log set-up it shares with kelvo::Common.
#include "kelvo/CrossCloudCommonKit.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/log/log.hpp"
#include "kelvo/arm/res/Globals.hpp"
#include "kelvo/commonkit.hpp"
#include "kelvo/logsetup.hpp"
#include "support/env.hpp"
#include "support/logcapture.hpp"
#include "support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace log = base::log;
using base::Dict;
using kelvo::crosscloud::Common;
using Lines = std::vector<std::pair<int, std::string>>;

// Checks the static helpers of the Azure side's Common class: name limits, validation, log set-up,
// target folder and YAML loading. Several cases capture two loggers at once, to show that lines
// appear under this module's logger and not under the AWS one. Log set-up, the logging table and
// the Azure folder paths are process-wide, so the fixture resets them after each test.
class CrossCloudCommon : public ::testing::Test {
protected:
    // The log set-up is refused a second time in one process, so without these resets one test's
    // set-up would make a later one fail.
    void TearDown() override {
        log::resetForTest();
        kelvo::logsetup::resetForTest();
        kelvo::arm::res::Globals::resetForTest();
    }

    testsupport::TempDir dir;
};

TEST_F(CrossCloudCommon, SpokeGatewayNamesLongerThanTheCallersLimitAreRefused) {
    struct Case {
        std::string name;
        Dict entry;
        int limit;
        Dict expected;
        Lines lines;
    };
    // The number in the alert belongs to the words shorter than: a limit of 50 allows 50
    // characters, which is shorter than 51, and a limit of 10 reads as shorter than 11.
    const std::string alert =
        "  **Alert** Please modify the provided spoke gateway name in discovery.yaml. Spoke gateway name has to be "
        "shorter than ";
    // The limit itself is still accepted. A name that is too long becomes null with an alert,
    // while a null or missing name becomes null silently, and an empty name is returned as it is.
    for (const Case& c : std::vector<Case>{
             {"50 of 50", {{"spoke_gw_name", std::string(50, 'a')}}, 50, std::string(50, 'a'), {}},
             {"51 of 50", {{"spoke_gw_name", std::string(51, 'a')}}, 50, nullptr,
              {{log::WARNING, alert + "51 characters."}}},
             {"11 of 10", {{"spoke_gw_name", std::string(11, 'a')}}, 10, nullptr,
              {{log::WARNING, alert + "11 characters."}}},
             {"empty", {{"spoke_gw_name", ""}}, 50, "", {}},
             {"null", {{"spoke_gw_name", nullptr}}, 50, nullptr, {}},
             {"missing", Dict::object(), 50, nullptr, {}},
         }) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture own("kelvo.CrossCloudCommonKit");
        // This second capture exists to stay empty; a line here would mean the shared code logged
        // under the AWS name.
        testsupport::LogCapture aws("kelvo.commonkit");
        EXPECT_EQ(Common::getSpokeGatewayName({{"vnet-1", c.entry}}, "vnet-1", c.limit), c.expected);
        EXPECT_EQ(own.lines(), c.lines);
        EXPECT_TRUE(aws.lines().empty());
    }
    // A VNet that is not in the map at all is an error, unlike a known VNet without a name.
    EXPECT_THROW(Common::getSpokeGatewayName({{"vnet-1", Dict::object()}}, "vnet-2", 50), base::KeyError);
}

// The shared operations write their lines under this module's logger, never the AWS one.
TEST_F(CrossCloudCommon, SharedOperationsLogThroughTheirOwnLogger) {
    testsupport::ScopedEnv env;
    // Both variables are removed so that a user name set on the machine running the tests cannot
    // satisfy the missing-user case.
    env.unset("norvalis_controller_user").unset("norvalis_controller_password");
    struct Case {
        std::string name;
        std::function<void()> run;
        Lines lines;
    };
    // Bad input is met in different ways. A value that is not boolean for regenerate_common_tf
    // logs a warning and counts as true, the two validators log an error and return, and a missing
    // controller user logs an error and ends in Exit.
    for (const Case& c : std::vector<Case>{
             {"module source default",
              [] { EXPECT_EQ(Common::getTerraformModuleSrcAttribute({{"terraform", Dict::object()}}),
                             "../module_aws_brownfield_spoke_vpc"); },
              {{log::INFO, "- Default module source \"../module_aws_brownfield_spoke_vpc\""}}},
             {"module source given",
              [] { Common::getTerraformModuleSrcAttribute({{"terraform", {{"module_source", "../m"}}}}); },
              {{log::INFO, "- Module source \"../m\""}}},
             {"label missing", [] { EXPECT_EQ(Common::getLabel(Dict::object()), nullptr); },
              {{log::INFO, "**alert** attribute \"label\" missing"}}},
             {"regenerate not boolean",
              [] { EXPECT_TRUE(Common::getReGenerateCommonTf({{"terraform", {{"regenerate_common_tf", "no"}}}})); },
              {{log::WARNING, "**Alert** expect True or False input for regenerate_common_tf, but got \"no\" instead."}}},
             {"boolean check", [] { Common::validateBoolean("VNet", "enable_spoke_egress", "yes"); },
              {{log::ERROR, "Invalid VNet option enable_spoke_egress. Valid input is True or False."}}},
             {"string check", [] { Common::validateString("VNet", "domain", 3); },
              {{log::ERROR, "Invalid VNet option domain. Valid input is a string"}}},
             {"controller user missing",
              [] { EXPECT_THROW(Common::getCtrlCredential(Dict::object()), base::Exit); },
              {{log::ERROR, "Missing Norvalis controller username: --ctrl_user <user>"}}},
             {"command banner", [] { Common::logCommandOptions("kelvo-x --yaml a.yaml"); },
              {{log::WARNING, ""}, {log::WARNING, std::string(45, '#')}, {log::WARNING, ""},
               {log::WARNING, "kelvo-x --yaml a.yaml"}, {log::WARNING, ""}, {log::WARNING, std::string(45, '#')},
               {log::WARNING, ""}}},
         }) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture own("kelvo.CrossCloudCommonKit");
        testsupport::LogCapture aws("kelvo.commonkit");
        c.run();
        // Levels, texts and order are compared in full, so an additional line fails the case as
        // well.
        EXPECT_EQ(own.lines(), c.lines);
        EXPECT_TRUE(aws.lines().empty());
    }
}

TEST_F(CrossCloudCommon, LogSetUpHappensOncePerProcessWhicheverCommonDoesIt) {
    const std::string out = dir.file("out");
    // The one table both classes edit; its content is kelvo::Common's rule.
    const Dict& table = Common::initLogLocation({{"terraform", {{"terraform_output", out}}}});
    // Addresses are compared, not contents: the function must return the one shared table and not
    // a copy of it.
    EXPECT_EQ(&table, &kelvo::logsetup::logging_config());
    // A real copy is needed here, since table refers to the live configuration and would change
    // along with it.
    const Dict expected = table;

    const Dict other = {{"terraform", {{"terraform_output", dir.file("other")}}}};
    // The first set-up was made by the Azure class; the repeat is tried through it and through the
    // AWS class, and both must be refused.
    for (const auto& again : std::vector<std::function<void()>>{[&] { Common::initLogLocation(other); },
                                                                 [&] { kelvo::Common::initLogLocation(other); }}) {
        try {
            again();
            // Reached only if the call returned normally. An exception of another type is not
            // caught below and fails the test too.
            ADD_FAILURE() << "a second log set-up passed";
        } catch (const base::ValueError& e) {
            EXPECT_STREQ(e.what(), "DETAIL already defined in logging module");
        }
        // The refusal has to come before any work: neither the second output folder nor a change
        // to the table may be left behind.
        EXPECT_FALSE(fs::exists(dir.file("other")));
        EXPECT_EQ(table, expected);
    }
}

TEST_F(CrossCloudCommon, TargetFolderGoesToTheAzureProcessState) {
    struct Case {
        // Kept as a Dict so that a null from the YAML can be a case next to the strings.
        Dict tmpFolderId;
        std::string relativeTmp;
    };
    const Dict accounts = {{"account_info", {{{"regions", {{{"vpcs", {{{"vpc_id", "vpc-1"}}}}}}}}}}};
    // YAML_ID uses the file name with its dot turned into a dash, so discovery.yaml gives
    // discovery-yaml. VPC_ID uses the vpc_id from the account data, and both NONE and null leave
    // plain tmp.
    for (const Case& c : std::vector<Case>{{"YAML_ID", "tmp/discovery-yaml"}, {"VPC_ID", "tmp/vpc-1"}, {"NONE", "tmp"},
                                           {nullptr, "tmp"}}) {
        SCOPED_TRACE(c.tmpFolderId.dump());
        Dict data = accounts;
        data["terraform"] = {{"tmp_folder_id", c.tmpFolderId}};
        Common::setupTargetFolder(data, "/in/discovery.yaml", "/out/sub-1");
        EXPECT_EQ(kelvo::arm::res::Globals::getAccountPath(), "/out/sub-1");
        EXPECT_EQ(kelvo::arm::res::Globals::getRelativeTmpPath(), c.relativeTmp);
    }
    // A null tmp_folder_id is accepted above, but a missing key is an error.
    EXPECT_THROW(Common::setupTargetFolder({{"terraform", Dict::object()}}, "/in/d.yaml", "/out/s"), base::KeyError);
}

TEST_F(CrossCloudCommon, YamlIsReadThroughTheAzureLoader) {
    // The stream is a temporary and closes with the statement, so the loader finds the complete
    // text.
    std::ofstream(dir.file("azure.yaml")) << R"(label: AZURE
norvalis: {controller_ip: 10.1.0.10}
terraform: {terraform_output: /out}
applications: [{apps: norvalis, dir_id: t, app_id: a, secret_env: S}]
account_info:
  - subscription_id: 1234567
    vnets: [{vnet_name: vnet-a}]
)";
    const Dict data = Common::convert_yaml_to_json(dir.file("azure.yaml"));
    // Written without quotes in the YAML, the subscription id must still arrive as a string.
    EXPECT_EQ(data["account_info"][0]["subscription_id"], "1234567");
    // The text does not mention this option for the VNet; the loader fills in false.
    EXPECT_EQ(data["account_info"][0]["vnets"][0]["configure_subnet_grouping"], false);
    EXPECT_ANY_THROW(Common::convert_yaml_to_json(dir.file("missing.yaml")));
}

}  // namespace
