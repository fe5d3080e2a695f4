// Global options of the common library: YAML loading, the global switches and flat keys, and
// the accessors with their defaults and failure policies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/error.hpp"
#include "base/yaml.hpp"
#include "kelvo/commonkit.hpp"
#include "kelvo/core/AppExitCode.hpp"
#include "kelvo/core/ErrorFlagHandler.hpp"
#include "kelvo/core/config.hpp"
#include "support/logcapture.hpp"
#include "test_paths.hpp"

namespace {

using base::Dict;
using kelvo::Common;
using Lines = std::vector<std::pair<int, std::string>>;

// The value ends in a slash because the tests append a bare file name to it.
const std::string kFixtures = std::string(KELVO_TEST_FIXTURES) + "/commonkit/";

Dict yaml(const std::string& text) { return base::yaml::loadText(text); }

// Goes through the real loader, unlike yaml(), which only parses text. The discovery-only flag is
// not passed, so a file without controller settings would throw ConfigError here.
Dict fixture(const std::string& name) { return Common::convert_yaml_to_json(kFixtures + name); }

// The smallest configuration on which readGlobalConfigOption completes.
Dict minimalGlobals() {
    // The aws and cleanup sections and the table's switches are absent, so a test that adds one of
    // them sees its effect alone. The text is parsed anew on each call, which lets the tests erase
    // keys from the result without touching one another.
    return yaml(R"(
config: {import_resources: true, natgw_backup_dir: null, configure_jumbo_frame: false}
norvalis: {tf_controller_access: false, spoke_access_key_and_secret: false}
terraform: {tf_cloud: null, module_name: m, terraform_version: 1.5, norvalis_provider: 2.21.0, aws_provider: 5.0.0}
switch_traffic: {delete_tgw_route_to_vpcs: []}
)");
}

// A KeyError from the reader passes through here and the partly filled options are lost with it.
// Tests that look at what was written before a failure, or at changes made to the configuration
// itself, therefore call the reader directly.
Dict readGlobals(Dict data) {
    Dict options = Dict::object();
    Common::readGlobalConfigOption(data, options);
    return options;
}

// A switch that is not a real boolean costs one error line but does not stop the reader, and its
// value still lands in the options as written. A switch that is not given becomes false.
TEST(CommonGlobalOptions, SwitchesAreCheckedInTableOrderAndCopiedUnchanged) {
    struct Case {
        const char* name;
        const char* switches;  // YAML of the switches added to config
        Dict expected;         // the switches that differ from false
        // Listed in the order in which the error lines must appear, which is the order of the
        // table and not that of the YAML text.
        std::vector<std::string> errorNames;
    };
    // An unquoted no is parsed as a boolean, so natgw_replace_eip gives false and no error, while
    // 'True' in quotes is text and is reported. In the last case natgw_replace_one_spoke_per_az is
    // written first but reported last, after configure_gw_name and filter_tgw_routes.
    const std::vector<Case> cases = {
        {"none given", "{}", Dict::object(), {}},
        {"real booleans",
         "{configure_gw_name: true, natgw_replace_eip: no}",
         {{"configure_gw_name", true}},
         {}},
        {"quoted True",
         "{configure_gw_name: 'True'}",
         {{"configure_gw_name", "True"}},
         {"configure_gw_name"}},
        {"empty value", "{add_vpc_cidr: }", {{"add_vpc_cidr", nullptr}}, {"add_vpc_cidr"}},
        {"three bad, in table order",
         "{natgw_replace_one_spoke_per_az: 1, configure_gw_name: x, filter_tgw_routes: 'false'}",
         {{"natgw_replace_one_spoke_per_az", 1}, {"configure_gw_name", "x"}, {"filter_tgw_routes", "false"}},
         {"configure_gw_name", "filter_tgw_routes", "natgw_replace_one_spoke_per_az"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dict data = minimalGlobals();
        // Merged into the existing section instead of replacing it, because the reader would
        // otherwise stop at the required config keys such as natgw_backup_dir.
        data["config"].update(yaml(c.switches));
        testsupport::LogCapture log("kelvo.commonkit");
        const Dict options = readGlobals(data);

        Lines expectedLines;
        for (const auto& n : c.errorNames) {
            expectedLines.emplace_back(base::log::ERROR,
                                       "Invalid Global option " + n + ". Valid input is True or False.");
        }
        EXPECT_EQ(log.lines(), expectedLines);
        // Pins the table size: the loop below takes its keys from the table itself, so it would
        // not notice a switch that had been dropped from it.
        ASSERT_EQ(Common::GLOBAL_ATTRIBUTE_LIST.size(), 13u);
        for (const auto& [key, type] : Common::GLOBAL_ATTRIBUTE_LIST) {
            // An absent switch and an empty one differ: the first must come out as false, the
            // second as null. That is why the case lists add_vpc_cidr with an explicit nullptr and
            // contains() decides, not the value.
            EXPECT_EQ(options.at(key), c.expected.contains(key) ? c.expected.at(key) : Dict(false)) << key;
        }
    }
}

TEST(CommonGlobalOptions, FlatKeysFromEverySectionWithTheirConversions) {
    testsupport::LogCapture log("kelvo.commonkit");
    Dict data = fixture("global.yaml");
    Dict options = Dict::object();
    Common::readGlobalConfigOption(data, options);

    // Thirteen switches plus the sixteen flat keys checked one by one below. The total catches a
    // key that is written in addition to these.
    EXPECT_EQ(options.size(), 13u + 16u);
    EXPECT_EQ(options["import_resources"], true);
    // The name changes on the way: the configuration has natgw_backup_dir, the options have
    // natgw_backups_dir. In the same way aws.s3.name arrives as s3_bucket.
    EXPECT_EQ(options["natgw_backups_dir"], "/tmp/natgw");
    EXPECT_EQ(options["configure_jumbo_frame"], false);
    EXPECT_EQ(options["tf_controller_access"], true);
    EXPECT_EQ(options["spoke_access_key_and_secret"], false);
    EXPECT_EQ(options["tf_cloud"], nullptr);
    EXPECT_EQ(options["s3_region"], "us-west-2");
    EXPECT_EQ(options["s3_bucket"], "backup-bucket");
    EXPECT_EQ(options["tf_state_key"], "state/kelvo");
    EXPECT_EQ(options["module_name"], "module_aws_brownfield_spoke_vpc");
    // The double quotes are part of the stored text for the three version values, so this one is
    // eight characters long, not six.
    EXPECT_EQ(options["norvalis_provider"], "\"2.21.0\"");
    EXPECT_EQ(options["terraform_version"], "\"1.5\"");
    EXPECT_EQ(options["aws_provider"], "\"~> 5.0\"");
    EXPECT_EQ(options["delete_tgw_route_to_vpcs"], Dict::array({"vpc-0b2"}));
    EXPECT_EQ(options["cleanup_vpc_cidrs"], Dict::array({"100.64.0.0/16"}));
    // The flag is lower-case text, not a boolean, so a comparison with true would fail.
    EXPECT_EQ(options["snat_policies"][0]["apply_route_entry"], "true");
    // The policies were normalised in the configuration itself.
    EXPECT_EQ(data["config"]["snat_policies"][1]["apply_route_entry"], "false");
    // One bad switch is reported and the flat keys above are filled in all the same. The list is
    // compared as a whole, so an additional line would fail the test too.
    EXPECT_EQ(
        log.lines(),
        (Lines{{base::log::ERROR, "Invalid Global option add_vpc_cidr. Valid input is True or False."}}));
}

// The reader fills the options in a fixed order and throws at the first required key it cannot
// find, leaving the earlier entries in place. Each case pins that point with two keys: without
// natgw_backup_dir, import_resources is already there and natgw_backups_dir is not. Changing the
// order of the steps in the reader breaks these cases.
TEST(CommonGlobalOptions, AMissingRequiredKeyFailsAtItsStepKeepingEarlierKeys) {
    struct Case {
        const char* name;
        std::function<void(Dict&)> damage;
        // The name as the configuration spells it, whereas the two fields below use the names in
        // the options; the natgw_backup_dir case has one of each.
        std::string missingKey;
        const char* lastWritten;  // null: nothing written
        const char* firstUnwritten;
    };
    const std::vector<Case> cases = {
        {"no config section", [](Dict& d) { d.erase("config"); }, "config", nullptr, "configure_gw_name"},
        {"no natgw_backup_dir", [](Dict& d) { d["config"].erase("natgw_backup_dir"); }, "natgw_backup_dir",
         "import_resources", "natgw_backups_dir"},
        {"no norvalis section", [](Dict& d) { d.erase("norvalis"); }, "norvalis", "configure_jumbo_frame",
         "tf_controller_access"},
        {"no aws_provider", [](Dict& d) { d["terraform"].erase("aws_provider"); }, "aws_provider",
         "norvalis_provider", "aws_provider"},
        {"no switch_traffic section", [](Dict& d) { d.erase("switch_traffic"); }, "switch_traffic",
         "aws_provider", "cleanup_vpc_cidrs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dict data = minimalGlobals();
        c.damage(data);
        // Declared outside the try block so that what was written before the throw can still be
        // examined after it.
        Dict options = Dict::object();
        try {
            Common::readGlobalConfigOption(data, options);
            // Records the failure without leaving the test, so the checks below and the remaining
            // cases still run.
            ADD_FAILURE() << "no failure";
        } catch (const base::KeyError& e) {
            EXPECT_EQ(e.key(), c.missingKey);
        }
        if (c.lastWritten != nullptr) {
            EXPECT_TRUE(options.contains(c.lastWritten));
        } else {
            // Without the config section not even the first switch is stored, so there is no last
            // written key to look for.
            EXPECT_TRUE(options.empty());
        }
        EXPECT_FALSE(options.contains(c.firstUnwritten));
    }
}

// Follows the same KeyError one level up: runCommand turns it into status 1 and a message on
// stderr. The lambda would return 0 if the reader completed, so a status of 1 shows that the
// exception was met. Capturing has to start before the command runs.
TEST(CommonGlobalOptions, AMissingRequiredKeyEndsTheCommandWithStatusOneAndNamesTheKey) {
    Dict data = minimalGlobals();
    data["config"].erase("configure_jumbo_frame");
    testing::internal::CaptureStderr();
    const int status = base::runCommand([&] {
        readGlobals(data);
        return 0;
    });
    EXPECT_EQ(status, 1);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("configure_jumbo_frame"));
}

// The error-flag handler on the kelvo logger while the guard lives, as a command runs.
class ErrorFlagGuard {
public:
    // The exit status is shared by the whole process, so it is reset before the handler is
    // attached; otherwise an error recorded by an earlier test would count here.
    ErrorFlagGuard() : handler_(std::make_shared<kelvo::core::ErrorFlagHandler>(base::log::ERROR)) {
        kelvo::core::AppExitCode::resetForTest();
        base::log::getLogger("kelvo").addHandler(handler_);
    }
    ~ErrorFlagGuard() {
        auto& kelvoLogger = base::log::getLogger("kelvo");
        // The handlers are kept in a separate list before the logger is cleared. The loop then
        // puts back the ones that were there besides this guard's own, in their former order.
        auto handlers = kelvoLogger.handlers();
        kelvoLogger.clearHandlers();
        for (auto& h : handlers) {
            if (h != handler_) kelvoLogger.addHandler(h);
        }
        // Reset again so that a status raised under the guard does not reach later tests.
        kelvo::core::AppExitCode::resetForTest();
    }
    // Not copyable, because the destructor of a copy would detach the handler and reset the status
    // while the first guard is still in use.
    ErrorFlagGuard(const ErrorFlagGuard&) = delete;
    ErrorFlagGuard& operator=(const ErrorFlagGuard&) = delete;

private:
    std::shared_ptr<kelvo::core::ErrorFlagHandler> handler_;
};

// The level of a line decides the exit status. A bad switch is logged as an error and gives 40;
// the S3 alert is only a warning and leaves 0. The handler sits on the kelvo logger while the
// lines come from kelvo.commonkit, so the test also depends on lines passing from the child logger
// to its parent.
TEST(CommonGlobalOptions, ABadSwitchFailsTheExitStatusButTheS3AlertDoesNot) {
    struct Case {
        const char* name;
        std::function<void(Dict&)> change;
        int status;
    };
    const std::vector<Case> cases = {
        {"quoted switch", [](Dict& d) { d["config"]["configure_gw_name"] = "True"; }, 40},
        {"incomplete S3 group", [](Dict& d) { d["aws"] = yaml("{s3: {region: r}}"); }, 0},
        {"absent switches", [](Dict&) {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One guard for each case, created before the reader runs. With a single guard around the
        // loop, the 40 of the first case would still stand when the second expects 0.
        ErrorFlagGuard guard;
        Dict data = minimalGlobals();
        c.change(data);
        readGlobals(data);
        EXPECT_EQ(kelvo::core::AppExitCode().getStatus(), c.status);
    }
}

// The three S3 values are all set or all null: with region and name given but tf_state_key
// missing, the two that are present are dropped as well. The alert depends on aws.s3 being there
// at all, so an empty aws section or none stays silent.
TEST(CommonGlobalOptions, AnIncompleteS3GroupNullsAllThreeAndAlertsOnlyWhenS3WasConfigured) {
    const std::string alertPrefix = "  **Alert** no Terraform S3 state backend in main.tf: ";
    struct Case {
        const char* name;
        const char* aws;  // YAML of the aws section, or null for none
        Dict expected;    // [s3_region, s3_bucket, tf_state_key]
        std::vector<std::string> alerts;
    };
    const std::vector<Case> cases = {
        {"complete", "{s3: {region: r, name: b, tf_state_key: k}}", {"r", "b", "k"}, {}},
        {"no tf_state_key",
         "{s3: {region: r, name: b}}",
         {nullptr, nullptr, nullptr},
         {"aws.s3.tf_state_key is missing in yaml"}},
        {"s3 not a mapping", "{s3: [r]}", {nullptr, nullptr, nullptr}, {"aws.s3 is not a mapping in yaml"}},
        {"aws without s3", "{}", {nullptr, nullptr, nullptr}, {}},
        {"no aws section", nullptr, {nullptr, nullptr, nullptr}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dict data = minimalGlobals();
        // A null pointer leaves the section out altogether, which is a different input from the
        // empty mapping of the case before it.
        if (c.aws != nullptr) data["aws"] = yaml(c.aws);
        testsupport::LogCapture log("kelvo.commonkit");
        const Dict options = readGlobals(data);
        EXPECT_EQ((Dict{options["s3_region"], options["s3_bucket"], options["tf_state_key"]}), c.expected);
        Lines expectedLines;
        for (const auto& a : c.alerts) expectedLines.emplace_back(base::log::WARNING, alertPrefix + a);
        EXPECT_EQ(log.lines(), expectedLines);
        EXPECT_TRUE(options.contains("module_name"));  // the run goes on after the group
    }
}

// getSnatPolicies rewrites the entries inside the configuration and returns the list. A missing or
// null list gives null silently, an entry that is no mapping gives null without a log line, and a
// mapping in place of the list gives null with an error.
TEST(CommonGlobalOptions, SnatPoliciesAreNormalisedInPlace) {
    const std::string notAList = "**Error** snat_policies is NOT a list of dictionary";
    struct Case {
        const char* name;
        const char* config;
        Dict expected;
        std::vector<std::string> errors;
    };
    // In the forms case each value becomes lower-case text: a missing flag turns into 'false',
    // true and 'TRUE' into 'true', 0 into '0' and an empty value into 'none'. The unquoted none in
    // the expected YAML is plain text, not null.
    const std::vector<Case> cases = {
        {"absent", "{}", nullptr, {}},
        {"null", "{snat_policies: }", nullptr, {}},
        {"apply_route_entry forms",
         "{snat_policies: [{a: 1}, {apply_route_entry: true}, {apply_route_entry: 'TRUE'}, "
         "{apply_route_entry: 0}, {apply_route_entry: }]}",
         yaml(
             "[{a: 1, apply_route_entry: 'false'}, {apply_route_entry: 'true'}, {apply_route_entry: 'true'}, "
             "{apply_route_entry: '0'}, {apply_route_entry: none}]"),
         {}},
        {"an entry that is no mapping", "{snat_policies: [{}, 7]}", nullptr, {}},
        {"a mapping instead of a list", "{snat_policies: {src_ip: x}}", nullptr, {notAList}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dict config = yaml(c.config);
        testsupport::LogCapture log("kelvo.commonkit");
        const Dict result = Common::getSnatPolicies(config);
        EXPECT_EQ(result, c.expected);
        // Where the result is null, only the return value and the log are checked; the state of
        // the configuration is left open.
        if (!c.expected.is_null()) {
            EXPECT_EQ(config["snat_policies"], c.expected);
        }
        Lines expectedLines;
        for (const auto& e : c.errors) expectedLines.emplace_back(base::log::ERROR, e);
        EXPECT_EQ(log.lines(), expectedLines);
    }
}

// Missing and null are treated differently: an absent section or key gives null, as does an empty
// list, but a section or key that is present with no value throws TypeError.
TEST(CommonGlobalOptions, VpcCidrsAreNullUnlessPresentAndNonEmptyAndNullSectionsFail) {
    EXPECT_EQ(Common::getVpcCidrs(yaml("{}")), nullptr);
    EXPECT_EQ(Common::getVpcCidrs(yaml("{cleanup: {}}")), nullptr);
    EXPECT_EQ(Common::getVpcCidrs(yaml("{cleanup: {vpc_cidrs: []}}")), nullptr);
    EXPECT_EQ(Common::getVpcCidrs(yaml("{cleanup: {vpc_cidrs: [10.0.0.0/8]}}")), Dict::array({"10.0.0.0/8"}));
    EXPECT_THROW(Common::getVpcCidrs(yaml("{cleanup: }")), base::TypeError);
    EXPECT_THROW(Common::getVpcCidrs(yaml("{cleanup: {vpc_cidrs: }}")), base::TypeError);
}

// A wrong type is only logged and nothing is thrown. Two calls with a single line expected show
// that text passes silently.
TEST(CommonGlobalOptions, ValidateStringAcceptsOnlyText) {
    testsupport::LogCapture log("kelvo.commonkit");
    Common::validateString("Global", "name", "text");
    Common::validateString("Global", "name", 5);
    EXPECT_EQ(log.lines(),
              (Lines{{base::log::ERROR, "Invalid Global option name. Valid input is a string"}}));
}

// Joins loader and reader: the reader throws on a missing required key, so its completing here
// shows that the loader supplies those keys for this file even with the discovery-only flag set.
TEST(CommonGlobalOptions, TheLoaderGivesEveryKeyTheReaderNeedsEvenInDiscoveryOnlyMode) {
    Dict data = Common::convert_yaml_to_json(kFixtures + "no-controller.yaml", true);
    const Dict options = readGlobals(data);
    EXPECT_EQ(options["natgw_backups_dir"], nullptr);
    EXPECT_EQ(options["delete_tgw_route_to_vpcs"], Dict::array());
    EXPECT_EQ(options["cleanup_vpc_cidrs"], nullptr);
}

// The same file is loaded without and with the flag, so the flag alone accounts for the difference
// between the ConfigError and the result.
TEST(CommonGlobalOptions, ConvertYamlHandsTheDiscoveryOnlyFlagToTheLoader) {
    // Without the flag the loader insists on the controller settings.
    EXPECT_THROW(Common::convert_yaml_to_json(kFixtures + "no-controller.yaml"), kelvo::core::ConfigError);
    const Dict data = Common::convert_yaml_to_json(kFixtures + "no-controller.yaml", true);
    // The leading zero shows that the account number stays text; as a number it would be lost.
    EXPECT_EQ(data["account_info"][0]["account_id"], "012345670123");
}

// The third path is derived from the program file: root/bin/prog leads to root/share/kelvo. When
// the program path does not exist, the list simply has the first two entries and nothing is
// thrown.
TEST(CommonGlobalOptions, BasePathsLeaveOutTheProgramBaseWhenItCannotBeFound) {
    const auto missing = kelvo::makeBasePaths("/u", "/p", "/nonexistent/kelvo/bin/prog");
    EXPECT_EQ(missing, (std::vector<std::filesystem::path>{"/u", "/p"}));

    const auto root = std::filesystem::temp_directory_path() / "kelvo-basepaths-test";
    std::filesystem::create_directories(root / "bin");
    // An empty file is enough, since the path only has to exist. The share/kelvo directory is not
    // created, so its presence is not a condition for the third entry.
    std::ofstream(root / "bin" / "prog") << "";
    const auto found = kelvo::makeBasePaths("/u", "/p", root / "bin" / "prog");
    ASSERT_EQ(found.size(), 3u);
    // The root is made canonical as well, because the temporary directory may be reached through a
    // symbolic link. This has to come before remove_all, as canonical fails on a path that no
    // longer exists.
    EXPECT_EQ(found[2], std::filesystem::canonical(root) / "share" / "kelvo");
    std::filesystem::remove_all(root);
}

// ---- accessors ----

std::string networksText(const std::vector<base::ipnet::Network>& nets) {
    std::string out;
    // The comma goes in front of every entry but the first, so an empty list gives an empty
    // string, which the cases below use to tell it from a fallback network.
    for (const auto& n : nets) out += (out.empty() ? "" : ",") + n.text();
    return out;
}

// The accessors differ in what they forgive. Address lists and tags are dropped whole for one bad
// entry, the delay and the flags fall back only when the key or section is missing, and the last
// group falls back even on a null section such as alert.
TEST(CommonAccessors, EachAppliesItsDefaultAndFailurePolicy) {
    // Keeps the log lines of the accessors captured during the run; they are not checked here but
    // in the next test.
    testsupport::LogCapture log("kelvo");
    using Op = std::function<Dict(const Dict&)>;
    // These wrappers turn typed results into a Dict so that one table can hold accessors with
    // different return types.
    const Op allow = [](const Dict& d) { return Dict(networksText(Common::getAllowVpcCidr(d))); };
    const Op expect = [](const Dict& d) { return Dict(networksText(Common::getExpectVpcPrefixes(d))); };
    const Op delay = [](const Dict& d) { return Dict(Common::getTgwDeleteRouteDelay(d)); };
    // The triple is account, region, role name, not the order of the YAML. When role_name is
    // missing the region survives but the account comes out null even though it was given.
    const Op s3info = [](const Dict& d) {
        const auto i = Common::getS3BucketInfo(d);
        return Dict{i.account, i.region, i.role_name};
    };
    struct Case {
        const char* name;
        Op op;
        const char* yaml;
        Dict expected;  // ignored when throws
        bool throws = false;
    };
    const std::vector<Case> cases = {
        // address-range lists: all or nothing
        {"allow: no config", allow, "{}", "0.0.0.0/0"},
        {"allow: host bits set", allow, "{config: {allow_vpc_cidrs: [10.0.0.0/8, 10.1.2.3/16]}}",
         "0.0.0.0/0"},
        {"allow: empty list", allow, "{config: {allow_vpc_cidrs: []}}", ""},
        {"allow: bare address", allow, "{config: {allow_vpc_cidrs: [10.0.0.1, 'fd00::1']}}",
         "10.0.0.1/32,fd00::1/128"},
        {"expect: two versions", expect, "{alert: {expect_vpc_prefixes: [172.16.0.0/12, 'fd00::/8']}}",
         "172.16.0.0/12,fd00::/8"},
        {"expect: one bad entry", expect, "{alert: {expect_vpc_prefixes: [172.16.0.0/12, 'fd00::/8', nope]}}",
         ""},
        {"expect: a number entry", expect, "{alert: {expect_vpc_prefixes: [10]}}", ""},
        // tags
        {"subnet tags: no config", Common::getSubnetTags, "{}", Dict::array()},
        {"subnet tags: one lacks value", Common::getSubnetTags,
         "{config: {subnet_tags: [{key: a, value: 1}, {key: b}]}}", Dict::array()},
        {"route table tags: kept unchanged with duplicates", Common::getRoutingTableTags,
         "{config: {route_table_tags: [{key: Team, value: net}, {key: Team, value: 7}]}}",
         yaml("[{Key: Team, Value: net}, {Key: Team, Value: 7}]")},
        // delay: missing key only
        {"delay: number", delay, "{switch_traffic: {delete_tgw_route_delay: 10}}", 10},
        {"delay: text", delay, "{switch_traffic: {delete_tgw_route_delay: ' -10 '}}", -10},
        {"delay: fraction cut", delay, "{switch_traffic: {delete_tgw_route_delay: 2.9}}", 2},
        {"delay: boolean", delay, "{switch_traffic: {delete_tgw_route_delay: true}}", 1},
        {"delay: no section", delay, "{}", 5},
        {"delay: no key", delay, "{switch_traffic: {}}", 5},
        {"delay: text five", delay, "{switch_traffic: {delete_tgw_route_delay: five}}", nullptr, true},
        {"delay: sign twice", delay, "{switch_traffic: {delete_tgw_route_delay: '+-5'}}", nullptr, true},
        {"delay: text 2.5", delay, "{switch_traffic: {delete_tgw_route_delay: '2.5'}}", nullptr, true},
        {"delay: null", delay, "{switch_traffic: {delete_tgw_route_delay: }}", nullptr, true},
        {"delay: null section", delay, "{switch_traffic: }", nullptr, true},
        // flags: missing key only
        {"filter flag: no config", Common::getFilterAttachmentSubnetFlag, "{}", false},
        {"filter flag: as written", Common::getFilterAttachmentSubnetFlag,
         "{config: {filter_tgw_attachment_subnet: 'yes'}}", "yes"},
        {"filter flag: null config", Common::getFilterAttachmentSubnetFlag, "{config: }", nullptr, true},
        {"s3 backend: absent", Common::getEnableS3Backend, "{terraform: {}}", true},
        {"s3 backend: as written", Common::getEnableS3Backend, "{terraform: {enable_s3_backend: 0}}", 0},
        {"s3 backend: null section", Common::getEnableS3Backend, "{terraform: }", nullptr, true},
        // any failure
        {"cleanup resources", Common::getCleanupResources, "{cleanup: {resources: [VGW, NAT]}}",
         Dict::array({"VGW", "NAT"})},
        {"cleanup resources: absent", Common::getCleanupResources, "{}", nullptr},
        {"expect dest cidrs: as written", Common::getExpectDestCidrs, "{alert: {expect_dest_cidrs: x}}", "x"},
        {"expect dest cidrs: null alert", Common::getExpectDestCidrs, "{alert: }", Dict::array()},
        {"s3 info", s3info, "{aws: {s3: {region: r, role_name: n, account: a}}}", {"a", "r", "n"}},
        {"s3 info: no role_name", s3info, "{aws: {s3: {region: r, account: a}}}", {nullptr, "r", nullptr}},
        {"s3 name", Common::getS3BucketName, "{aws: {s3: {name: b}}}", "b"},
        {"label", Common::getLabel, "{label: AZURE}", "AZURE"},
        {"template format", [](const Dict& d) { return Dict(Common::getTemplateFormat(d)); }, "{}",
         "combined"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Dict data = yaml(c.yaml);
        if (c.throws) {
            // Accepts any standard exception, so the table does not fix which type a given
            // accessor throws.
            EXPECT_THROW(c.op(data), std::exception);
        } else {
            EXPECT_EQ(c.op(data), c.expected);
        }
    }
}

// The levels matter beyond the wording: an error line would raise the exit status through the
// error-flag handler, so a missing optional attribute is logged as a warning or as information at
// most.
TEST(CommonAccessors, LogOnlyTheirOwnLinesAndNeverAtErrorLevel) {
    struct Case {
        const char* name;
        std::function<void(const Dict&)> op;
        const char* yaml;
        Lines expected;
    };
    // A case with an empty list demands silence: falling back to the default address range or to
    // the default for regenerate_common_tf leaves no line. For the quoted 'false' the warning
    // repeats the text that was found.
    const std::vector<Case> cases = {
        {"allow without config", [](const Dict& d) { Common::getAllowVpcCidr(d); }, "{}", {}},
        {"s3 info missing role",
         [](const Dict& d) { Common::getS3BucketInfo(d); },
         "{aws: {s3: {region: r}}}",
         {{base::log::WARNING, "  **Alert** Failed to read S3 attribute(s) in yaml"}}},
        {"s3 name missing",
         [](const Dict& d) { Common::getS3BucketName(d); },
         "{}",
         {{base::log::WARNING, "  **Alert** Failed to read S3 name attribute in yaml"}}},
        {"label missing",
         [](const Dict& d) { Common::getLabel(d); },
         "{}",
         {{base::log::INFO, "**alert** attribute \"label\" missing"}}},
        {"module source given",
         [](const Dict& d) { Common::getTerraformModuleSrcAttribute(d); },
         "{terraform: {module_source: ../m}}",
         {{base::log::INFO, "- Module source \"../m\""}}},
        {"module source default",
         [](const Dict& d) { Common::getTerraformModuleSrcAttribute(d); },
         "{}",
         {{base::log::INFO, "- Default module source \"../module_aws_brownfield_spoke_vpc\""}}},
        {"regenerate boolean",
         [](const Dict& d) { Common::getReGenerateCommonTf(d); },
         "{terraform: {regenerate_common_tf: false}}",
         {}},
        {"regenerate quoted false",
         [](const Dict& d) { Common::getReGenerateCommonTf(d); },
         "{terraform: {regenerate_common_tf: 'false'}}",
         {{base::log::WARNING,
           "**Alert** expect True or False input for regenerate_common_tf, but got \"false\" instead."}}},
        {"regenerate absent", [](const Dict& d) { Common::getReGenerateCommonTf(d); }, "{}", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture log("kelvo.commonkit");
        c.op(yaml(c.yaml));
        EXPECT_EQ(log.lines(), c.expected);
    }
}

// Only a real boolean false switches regeneration off. The quoted 'false' is text, so it draws the
// warning and the result is true, and a null terraform section gives true as well.
TEST(CommonAccessors, RegenerateAndModuleSourceResults) {
    testsupport::LogCapture log("kelvo.commonkit");
    EXPECT_FALSE(Common::getReGenerateCommonTf(yaml("{terraform: {regenerate_common_tf: false}}")));
    // The capture collects lines over the whole test, so it is checked between the calls: none
    // after the boolean, exactly one after the quoted text.
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(Common::getReGenerateCommonTf(yaml("{terraform: {regenerate_common_tf: 'false'}}")));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].second,
              "**Alert** expect True or False input for regenerate_common_tf, but got \"false\" instead.");
    EXPECT_TRUE(Common::getReGenerateCommonTf(yaml("{terraform: }")));
    // A key that is present but empty is passed on as null; the default module source applies when
    // the key is missing, as the next check shows.
    EXPECT_EQ(Common::getTerraformModuleSrcAttribute(yaml("{terraform: {module_source: }}")), nullptr);
    EXPECT_EQ(Common::getTerraformModuleSrcAttribute(yaml("{}")), Common::DEFAULT_MODULE_SOURCE);
}

}  // namespace
