// Account and VPC options of the common library: the account and VPC readers with their
// overrides, VPC selection, the per-VPC gateway settings, gateway names and the address plan.
#include <gtest/gtest.h>

#include <functional>

#include "base/error.hpp"
#include "base/yaml.hpp"
#include "kelvo/commonkit.hpp"
#include "kelvo/core/config.hpp"
#include "support/logcapture.hpp"

namespace {

using base::Dict;
using kelvo::Common;
using Lines = std::vector<std::pair<int, std::string>>;

// In these texts a key with nothing after its colon loads as null, which is not the same as a key
// left out. Many cases below depend on that difference.
Dict yaml(const std::string& text) { return base::yaml::loadText(text); }

// Pairs each message with the ERROR level. An empty list gives no lines, so a case without
// errorLines asserts that nothing was logged at all.
Lines errors(const std::vector<std::string>& messages) {
    Lines out;
    for (const auto& m : messages) out.emplace_back(base::log::ERROR, m);
    return out;
}

// One region of one account, run through the loader so every entry holds its defaults.
Dict loadedAccount(const std::string& accountKeys, const std::string& vpcKeys) {
    // Both arguments are pasted into a flow mapping ahead of other text, so each non-empty one has
    // to end with a comma. An empty vpcKeys is fine.
    const Dict tree =
        yaml("terraform: {terraform_output: /tmp/o}\naccount_info:\n  - {account_id: '012345670123', " +
             accountKeys + " regions: [{region: us-east-1, vpcs: [{vpc_id: vpc-1, " + vpcKeys + "}]}]}");
    return kelvo::core::Configuration::fromTree(tree, "t.yaml", true).tree()["account_info"][0];
}

// What one run leaves behind: the merged options and the lines logged by both readers.
struct VpcRun {
    Dict options;
    Lines lines;
};

// Follows the order the readers depend on. Account options are read first, the VPC reader then
// starts from them, and whatever the VPC gives replaces the account's value.
VpcRun readAccountAndVpc(const std::string& accountKeys, const std::string& vpcKeys) {
    const Dict account = loadedAccount(accountKeys, vpcKeys);
    // The capture begins after loading and spans both readers, so an error line from either one
    // ends up in the same list.
    testsupport::LogCapture log("kelvo.commonkit");
    Dict accYaml = Dict::object();
    Common::readAccountOption(account, accYaml);
    Dict vpcs = Common::getVpcsInRegion(account["regions"][0]);
    Dict vpcYaml = accYaml;
    Common::readVpcOption(vpcs, "vpc-1", vpcYaml);
    return {vpcYaml, log.lines()};
}

// fzm and spoke_ha become lower-case text: true and 'TRUE' give "true", 1 gives "1", an unquoted
// no gives "false", and null gives the text "none". max_fzm_performance is lower-cased too, but a
// null there stays null.
TEST(CommonAccountOptions, AccountKeysWithTheirConversionsAndErrorLines) {
    struct Case {
        const char* name;
        const char* account;
        Dict expected;  // subset of the account option keys
        std::vector<std::string> errorLines;
        // Keys that must not be written at all, as opposed to being written as null.
        std::vector<std::string> absent = {};
    };
    // The name rules differ by kind. Text is trimmed, and blank text becomes "aws-" plus the
    // account id, so '012' gives "aws-012" with its leading zero. A number is reported but still
    // stored, and a missing name is reported and leaves no key. In the last row a value other than
    // a boolean is likewise reported and still copied.
    const std::vector<Case> cases = {
        {"name trimmed",
         "{account_id: 1, account_name: '  ops  ', fzm: true, max_fzm_performance: , spoke_ha: no, "
         "spoke_gw_size: t3.small}",
         {{"onboard_account", false},
          {"account_name", "ops"},
          {"fzm", "true"},
          {"max_fzm_performance", nullptr},
          {"spoke_ha", "false"},
          {"spoke_gw_size", "t3.small"}},
         {}},
        {"blank name",
         "{account_id: '012', account_name: '   ', fzm: 'TRUE', max_fzm_performance: High, spoke_ha: , "
         "spoke_gw_size: , onboard_account: true}",
         {{"account_name", "aws-012"},
          {"fzm", "true"},
          {"max_fzm_performance", "high"},
          {"spoke_ha", "none"},
          {"onboard_account", true}},
         {}},
        {"numeric name",
         "{account_id: 1, account_name: 42, fzm: 1, max_fzm_performance: , spoke_ha: , spoke_gw_size: }",
         {{"account_name", 42}, {"fzm", "1"}},
         {"**Error** account_name must be a string"}},
        {"no name",
         "{account_id: 1, fzm: , max_fzm_performance: , spoke_ha: , spoke_gw_size: }",
         {{"fzm", "none"}},
         {"**Error** missing account_name attribute"},
         {"account_name", "enable_spoke_egress"}},
        {"egress validated and copied",
         "{account_id: 1, account_name: a, enable_spoke_egress: 'yes', fzm: , max_fzm_performance: , "
         "spoke_ha: , "
         "spoke_gw_size: }",
         {{"enable_spoke_egress", "yes"}},
         {"Invalid account option enable_spoke_egress. Valid input is True or False."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture log("kelvo.commonkit");
        Dict options = Dict::object();
        Common::readAccountOption(yaml(c.account), options);
        for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(options.at(key), value) << key;
        for (const auto& key : c.absent) EXPECT_FALSE(options.contains(key)) << key;
        // The whole list is compared, so an unexpected extra line fails the case too.
        EXPECT_EQ(log.lines(), errors(c.errorLines));
    }
}

TEST(CommonAccountOptions, AMissingAccountKeyIsAKeyErrorAfterTheEarlierKeys) {
    Dict options = Dict::object();
    try {
        // Both spoke_ha and spoke_gw_size are missing here. The error names spoke_ha, which fixes
        // the reading order, and the keys before it have already been written when the error
        // leaves the reader.
        Common::readAccountOption(yaml("{account_name: a, fzm: true, max_fzm_performance: }"), options);
        FAIL() << "no failure";
    } catch (const base::KeyError& e) {
        EXPECT_EQ(e.key(), "spoke_ha");
    }
    EXPECT_EQ(options["max_fzm_performance"], nullptr);
    EXPECT_FALSE(options.contains("spoke_gw_size"));
}

TEST(CommonVpcOptions, VpcValuesOverrideTheAccountOnlyWhenGiven) {
    struct Case {
        const char* name;
        const char* account;
        const char* vpc;
        Dict expected;
        std::vector<std::string> errorLines = {};
    };
    // The two leading spaces belong to the logged text.
    const std::string fzmError = "  **Error** max_fzm_performance can only be set when fzm is set to True";
    // What counts as given depends on the key. A null fzm or an empty spoke_gw_size leaves the
    // account's value, while a null nrvs_cidr replaces it. The fzm error looks at the merged
    // result, so it appears whether max_fzm_performance came from the account or the VPC, and the
    // value is kept all the same. It needs fzm to be "false": a null account fzm becomes "none"
    // and passes silently.
    const std::vector<Case> cases = {
        {"account fzm, vpc null", "account_name: a, fzm: true,", "fzm: ,", {{"fzm", "true"}}},
        {"vpc fzm false wins", "account_name: a, fzm: true,", "fzm: false,", {{"fzm", "false"}}},
        {"empty vpc size keeps account size",
         "account_name: a, spoke_gw_size: t3.large,",
         "spoke_gw_size: '',",
         {{"spoke_gw_size", "t3.large"}}},
        {"vpc size wins",
         "account_name: a, spoke_gw_size: t3.large,",
         "spoke_gw_size: c5.xlarge,",
         {{"spoke_gw_size", "c5.xlarge"}}},
        {"null nrvs_cidr replaces", "account_name: a,", "nrvs_cidr: ,", {{"nrvs_cidr", nullptr}}},
        {"egress and ha",
         "account_name: a, spoke_ha: true, enable_spoke_egress: true,",
         "spoke_ha: FALSE, enable_spoke_egress: false,",
         {{"spoke_ha", "false"}, {"enable_spoke_egress", false}}},
        {"max set at vpc level with fzm false",
         "account_name: a, fzm: false,",
         "max_fzm_performance: true,",
         {{"max_fzm_performance", "true"}},
         {fzmError}},
        {"account max under a vpc fzm false",
         "account_name: a, fzm: true, max_fzm_performance: true,",
         "fzm: false,",
         {{"fzm", "false"}, {"max_fzm_performance", "true"}},
         {fzmError}},
        {"null account fzm is none, not false",
         "account_name: a, fzm: , max_fzm_performance: true,",
         "",
         {{"fzm", "none"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const VpcRun run = readAccountAndVpc(c.account, c.vpc);
        for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(run.options.at(key), value) << key;
        EXPECT_EQ(run.lines, errors(c.errorLines));
    }
}

TEST(CommonVpcOptions, EveryVpcKeyIsWrittenFromALoadedEntry) {
    // Only some keys are given. The others come from the defaults the loader puts into the entry,
    // and the reader has to write those as well.
    const VpcRun run = readAccountAndVpc(
        "account_name: a,",
        "spoke_gw_name: gw-1, spoke_advertisement: [10.2.0.0/16, 10.10.0.0/16], inspection: true, "
        "spoke_gw_tags: [{key: k, value: v}], encrypt: false, skip_rts: [rtb-1],");
    for (const char* key :
         {"spoke_gw_name", "transit_gw_name", "transit_gw_egress_name", "spoke_advertisement", "spoke_routes",
          "domain", "inspection", "spoke_gw_tags", "encrypt", "encrypt_key", "nrvs_cidr", "nrvs_subnets",
          "eips", "retain_peerings", "retain_peering_cidrs", "customized_single_ip_snat", "az_affinity",
          "enable_jumbo_frame", "skip_rts"}) {
        EXPECT_TRUE(run.options.contains(key)) << key;
    }
    EXPECT_EQ(run.options["spoke_gw_name"], "gw-1");
    // The order is that of text, not of numbers: "10.10" comes before "10.2" because '1' sorts
    // before '2' at the first differing character.
    EXPECT_EQ(run.options["spoke_advertisement"], "10.10.0.0/16,10.2.0.0/16");
    EXPECT_EQ(run.options["spoke_routes"], nullptr);
    EXPECT_EQ(run.options["inspection"], "true");
    // The list of key and value pairs is turned into one JSON text, whereas skip_rts and
    // retain_peerings remain lists.
    EXPECT_EQ(run.options["spoke_gw_tags"], "{\"k\": \"v\"}");
    EXPECT_EQ(run.options["encrypt"], "false");
    EXPECT_EQ(run.options["skip_rts"], Dict::array({"rtb-1"}));
    EXPECT_EQ(run.options["retain_peerings"], Dict::array());
    EXPECT_TRUE(run.lines.empty());
}

TEST(CommonVpcOptions, AMissingEntryKeyStopsAtItsStep) {
    // This entry is written by hand and does not go through the loader, so it has no defaults to
    // hide a missing key. The fzm options that readAccountOption would have written are set by
    // hand on the next line for the same reason.
    Dict vpcs = yaml("{vpc-1: {transit_gw_egress_name: , encrypt_key: k}}");
    Dict options = yaml("{fzm: 'true', max_fzm_performance: }");
    EXPECT_THROW(Common::readVpcOption(vpcs, "vpc-1", options), base::KeyError);
    // The failure comes after encrypt_key has been written and before nrvs_cidr is. The options
    // are left partly filled, so a caller that catches the error must not use them as complete.
    EXPECT_EQ(options["encrypt_key"], "k");
    EXPECT_FALSE(options.contains("nrvs_cidr"));
    // Here the VPC id itself has no entry, which ends in the same kind of error.
    EXPECT_THROW(Common::readVpcOption(vpcs, "vpc-2", options), base::KeyError);
}

// vpc-a stands in both accounts so that plain and account-qualified names give different results.
// One account id is a number and the other a text, and both have to match the text before the
// colon in a name.
const char* kTwoAccounts = R"(
account_info:
  - account_id: 111
    regions:
      - {region: r1, vpcs: [{vpc_id: vpc-a}, {vpc_id: vpc-b}]}
      - {region: r2, vpcs: [{vpc_id: vpc-c}]}
  - account_id: '222'
    regions:
      - {region: r1, vpcs: [{vpc_id: vpc-a}, {vpc_id: vpc-d}]}
)";

// The vpc ids kept per region, account by account.
Dict keptVpcs(const Dict& config) {
    Dict out = Dict::array();
    for (const auto& account : config["account_info"]) {
        for (const auto& region : account["regions"]) {
            // A region whose VPCs were all removed still adds an empty list. The result therefore
            // has three places here: r1 and r2 of account 111, then r1 of account 222.
            Dict ids = Dict::array();
            for (const auto& vpc : region["vpcs"]) ids.push_back(vpc["vpc_id"]);
            out.push_back(ids);
        }
    }
    return out;
}

TEST(CommonVpcSelection, NamesSelectVpcsAndUnknownNamesEndTheRun) {
    struct Case {
        const char* name;
        std::vector<std::string> names;
        Dict kept;
        // The names as they are printed in the error line, quoted and in brackets.
        const char* unmatched;  // null: the run goes on
    };
    // Names are split at commas without trimming. "vpc-b, vpc-c" therefore looks for " vpc-c" with
    // its blank and does not find it, and a trailing comma leaves an empty name that matches
    // nothing. "111:vpc-d" is unknown because vpc-d belongs to account 222. Unmatched names are
    // reported whole and in the order given.
    const std::vector<Case> cases = {
        {"unqualified selects in every account", {"vpc-a"}, yaml("[[vpc-a], [], [vpc-a]]"), nullptr},
        {"qualified selects in its account only", {"222:vpc-a"}, yaml("[[], [], [vpc-a]]"), nullptr},
        {"comma joined", {"vpc-b,vpc-c", "111:vpc-a"}, yaml("[[vpc-a, vpc-b], [vpc-c], []]"), nullptr},
        {"blank after comma", {"vpc-b, vpc-c"}, yaml("[[vpc-b], [], []]"), "[' vpc-c']"},
        {"trailing comma", {"vpc-d,"}, yaml("[[], [], [vpc-d]]"), "['']"},
        {"unknown names in order",
         {"vpc-x", "vpc-a", "111:vpc-d"},
         yaml("[[vpc-a], [], [vpc-a]]"),
         "['vpc-x', '111:vpc-d']"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dict config = yaml(kTwoAccounts);
        testsupport::LogCapture log("kelvo.commonkit");
        if (c.unmatched == nullptr) {
            Common::filterVpcInConfig(config, c.names);
            EXPECT_TRUE(log.lines().empty());
        } else {
            try {
                Common::filterVpcInConfig(config, c.names);
                ADD_FAILURE() << "the run went on";
            } catch (const base::Exit& e) {
                // The end of the run arrives as an exception carrying the exit status, so the
                // checks after it can still look at the log and the configuration.
                EXPECT_EQ(e.status, 1);
            }
            EXPECT_EQ(
                log.lines(),
                errors({std::string("**Error** Cannot find the following VPC(s) in YAML: ") + c.unmatched}));
        }
        // The configuration is filtered in place before the unknown names end the run, so this
        // holds for failing cases too: "vpc-b, vpc-c" has already cut the tree down to vpc-b.
        EXPECT_EQ(keptVpcs(config), c.kept);
    }
}

TEST(CommonVpcSelection, SmallAccessorsAndTheirDefaults) {
    const Dict vpcs =
        Common::getVpcsInRegion(yaml("{vpcs: [{vpc_id: b, n: 1}, {vpc_id: a}, {vpc_id: b, n: 2}]}"));
    // A repeated vpc_id keeps the place of its first entry and the content of its last: b stays
    // ahead of a, but with n 2.
    EXPECT_EQ(vpcs.dump(), R"({"b":{"vpc_id":"b","n":2},"a":{"vpc_id":"a"}})");
    EXPECT_THROW(Common::getVpcsInRegion(yaml("{region: r}")), base::KeyError);

    // The default applies only when the key is absent. A null filter_cidrs comes back as null, so
    // callers can receive something that is not a list. The managed_tgw flag is likewise passed on
    // unconverted.
    EXPECT_EQ(Common::getFilterCidrs(yaml("{}")), Dict::array());
    EXPECT_EQ(Common::getFilterCidrs(yaml("{filter_cidrs: }")), nullptr);
    EXPECT_EQ(Common::getManagedTgwFlag(yaml("{}")), false);
    EXPECT_EQ(Common::getManagedTgwFlag(yaml("{managed_tgw: 'yes'}")), "yes");

    // A null name and an absent one both give an empty text, but a VPC without an entry is an
    // error.
    const Dict named = yaml("{v1: {account_name: }, v2: {account_name: ops}, v3: {}}");
    EXPECT_EQ(Common::getAccountName(named, "v1"), "");
    EXPECT_EQ(Common::getAccountName(named, "v2"), "ops");
    EXPECT_EQ(Common::getAccountName(named, "v3"), "");
    EXPECT_THROW(Common::getAccountName(named, "v4"), base::KeyError);
}

// ---- per-VPC gateway settings ----

TEST(CommonGatewaySettings, EachReaderGivesItsValueOrItsDefault) {
    using Op = std::function<Dict(Dict&, const std::string&)>;
    // One function type lets all the readers share a table. std::function also accepts a reader
    // that takes the map as const, as getFrenzoAz can, while getSpokeAdvertisement needs it
    // writable because it sorts the entry's own list.
    const Op nrvs = Common::getNrvsCidr, frenzo = Common::getFrenzoAz, adv = Common::getSpokeAdvertisement,
             routes = Common::getSpokeRoutes, domain = Common::getSecurityDomain,
             insp = Common::getInspection, enc = Common::get_encrypt, tags = Common::getSpokeGatewayTags;
    struct Case {
        const char* name;
        Op op;
        const char* entry;  // YAML of the VPC's entry
        // "No value" has several forms, and the comparison keeps them apart: empty text, null, an
        // empty list and an empty object. An empty tag list gives the text "{}", while absent
        // tags, or a single tag without a value, give an empty object and discard the other tags.
        Dict expected;
    };
    // The zone reader takes the second element of each setting and needs both settings to have
    // exactly two: "ab" and "cd" give b and d, while three elements or a missing setting give an
    // empty list. Advertised ranges must be a list of texts. A single text or a number among them
    // gives null, but an empty list gives empty text. Among tags the last value of a repeated key
    // wins, and non-ASCII characters are escaped.
    const std::vector<Case> cases = {
        {"nrvs_cidr given", nrvs, "{nrvs_cidr: 10.0.0.0/24}", "10.0.0.0/24"},
        {"nrvs_cidr null", nrvs, "{nrvs_cidr: }", ""},
        {"frenzo zones", frenzo, "{spoke_gw_az1: [a, us-east-1a], spoke_gw_az2: [b, us-east-1b]}",
         Dict::array({"us-east-1a", "us-east-1b"})},
        {"frenzo two-character texts", frenzo, "{spoke_gw_az1: ab, spoke_gw_az2: cd}",
         Dict::array({"b", "d"})},
        {"frenzo three elements", frenzo, "{spoke_gw_az1: [a, b, c], spoke_gw_az2: [a, b]}", Dict::array()},
        {"frenzo only az1", frenzo, "{spoke_gw_az1: [a, b]}", Dict::array()},
        {"advertisement sorted as text", adv, "{spoke_advertisement: [10.2.0.0/16, 10.10.0.0/16]}",
         "10.10.0.0/16,10.2.0.0/16"},
        {"advertisement empty list", adv, "{spoke_advertisement: []}", ""},
        {"advertisement one text", adv, "{spoke_advertisement: 10.0.0.0/8}", nullptr},
        {"advertisement with a number", adv, "{spoke_advertisement: [a, 1]}", nullptr},
        {"advertisement absent", adv, "{}", nullptr},
        {"routes in given order", routes, "{spoke_routes: [10.2.0.0/16, 10.10.0.0/16]}",
         "10.2.0.0/16,10.10.0.0/16"},
        {"routes absent", routes, "{}", nullptr},
        {"domain unchanged", domain, "{domain: 7}", 7},
        {"domain null", domain, "{domain: }", nullptr},
        {"inspection true", insp, "{inspection: true}", "true"},
        {"inspection text", insp, "{inspection: 'On'}", "on"},
        {"encrypt false", enc, "{encrypt: false}", "false"},
        {"encrypt absent", enc, "{}", nullptr},
        {"tags as JSON text", tags,
         "{spoke_gw_tags: [{key: a, value: 1}, {key: b, value: x}, {key: a, value: 2}]}",
         R"({"a": 2, "b": "x"})"},
        {"tags non-ASCII and null", tags, "{spoke_gw_tags: [{key: é, value: }, {key: 3, value: true}]}",
         R"({"\u00e9": null, "3": true})"},
        {"tags empty list", tags, "{spoke_gw_tags: []}", "{}"},
        {"tags one lacks value", tags, "{spoke_gw_tags: [{key: a, value: 1}, {key: b}]}", Dict::object()},
        {"tags absent", tags, "{}", Dict::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own map, since a reader may change the entry it is given.
        Dict vpcs = Dict{{"vpc-1", yaml(c.entry)}};
        EXPECT_EQ(c.op(vpcs, "vpc-1"), c.expected);
    }
}

TEST(CommonGatewaySettings, AdvertisementStaysSortedInTheEntryAndRoutesStayAsGiven) {
    // Both lists start out of order. Reading the advertisement reorders the list inside the entry,
    // a side effect that later readers of the same map will see, while reading the routes leaves
    // theirs alone.
    Dict vpcs = yaml("{vpc-1: {spoke_advertisement: [b, a], spoke_routes: [b, a]}}");
    Common::getSpokeAdvertisement(vpcs, "vpc-1");
    Common::getSpokeRoutes(vpcs, "vpc-1");
    EXPECT_EQ(vpcs["vpc-1"]["spoke_advertisement"], Dict::array({"a", "b"}));
    EXPECT_EQ(vpcs["vpc-1"]["spoke_routes"], Dict::array({"b", "a"}));
}

TEST(CommonGatewaySettings, LookupAndUnguardedConversionErrorsReachTheCaller) {
    Dict empty = Dict::object();
    // The first two readers treat an unknown VPC like one without the setting. The three after
    // them let the failed lookup through, so their callers need an entry to exist.
    EXPECT_EQ(Common::getNrvsCidr(empty, "vpc-x"), "");
    EXPECT_EQ(Common::getFrenzoAz(empty, "vpc-x"), Dict::array());
    EXPECT_THROW(Common::getSpokeAdvertisement(empty, "vpc-x"), base::KeyError);
    EXPECT_THROW(Common::getSecurityDomain(empty, "vpc-x"), base::KeyError);
    EXPECT_THROW(Common::get_encrypt(empty, "vpc-x"), base::KeyError);

    // A number has no elements to count. Unlike a list of the wrong length, which gives an empty
    // result, it raises a type error that the reader does not turn into a default.
    const Dict numbers = yaml("{vpc-1: {spoke_gw_az1: 12, spoke_gw_az2: [a, b]}}");
    EXPECT_THROW(Common::getFrenzoAz(numbers, "vpc-1"), base::TypeError);
}

// ---- gateway names and address plan ----

TEST(CommonGatewayNames, SpokeNameLengthRuleAndTransitName) {
    // The limit is inclusive: 50 characters pass and 51 are refused, which agrees with the alert's
    // "shorter than 51".
    const std::string fifty(50, 'n');
    Dict vpcs = Dict{{"vpc-1", {{"spoke_gw_name", fifty}, {"transit_gw_name", "tr"}}},
                     {"vpc-2", {{"spoke_gw_name", fifty + "n"}, {"transit_gw_name", nullptr}}},
                     {"vpc-3", {{"spoke_gw_name", nullptr}}},
                     {"vpc-4", {{"spoke_gw_name", 7}}}};
    testsupport::LogCapture log("kelvo.commonkit");
    EXPECT_EQ(Common::getSpokeGatewayName(vpcs, "vpc-1", Common::VPC_NAME_MAX_LENGTH), fifty);
    EXPECT_TRUE(log.lines().empty());
    // A name that is too long is not shortened. The caller gets null, the same value as for a name
    // that was never given, and only the alert tells the two apart.
    EXPECT_EQ(Common::getSpokeGatewayName(vpcs, "vpc-2", Common::VPC_NAME_MAX_LENGTH), nullptr);
    EXPECT_EQ(log.lines(),
              (Lines{{base::log::WARNING,
                      "  **Alert** Please modify the provided spoke gateway name in discovery.yaml. "
                      "Spoke gateway name has to be shorter than 51 characters."}}));
    // Emptied so that the later check covers vpc-3 and vpc-4 alone: neither a null name nor a
    // number may cause an alert.
    log.clear();
    EXPECT_EQ(Common::getSpokeGatewayName(vpcs, "vpc-3", Common::VPC_NAME_MAX_LENGTH), nullptr);
    EXPECT_THROW(Common::getSpokeGatewayName(vpcs, "vpc-4", Common::VPC_NAME_MAX_LENGTH), base::TypeError);
    EXPECT_TRUE(log.lines().empty());

    EXPECT_EQ(Common::getTransitGatewayName(vpcs, "vpc-1"), "tr");
    EXPECT_EQ(Common::getTransitGatewayName(vpcs, "vpc-2"), nullptr);
    // vpc-3 has no transit_gw_name key at all, and the result is the same null as for vpc-2, where
    // the key is present but null.
    EXPECT_EQ(Common::getTransitGatewayName(vpcs, "vpc-3"), nullptr);
}

TEST(CommonGatewayNames, CidrHalves) {
    struct Case {
        const char* cidrs;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"[10.0.0.0/16, 10.1.0.0/16]", {"10.0.0.0/17", "10.0.128.0/17", "10.1.0.0/17", "10.1.128.0/17"}},
        {"[10.0.0.0/16, 10.1.2.3/16]", {}},
        {"[10.0.0.0/16, bad]", {}},
        {"[10.9.8.7/32]", {"10.9.8.7/32"}},
        {"['2001:db8::/56']", {"2001:db8::/57", "2001:db8:0:80::/57"}},
        {"[]", {}},
        {"", {}},  // null
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cidrs);
        EXPECT_EQ(Common::getCidrSplitLst(yaml(c.cidrs)), c.expected);
    }
}

// Every field starts with a recognisable old value, so a record that was skipped can be told from
// one that was written.
Dict records(std::size_t n) {
    Dict out = Dict::array();
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back({{"gw_zone", "old-zone"},
                       {"nrvs_gw_size", "old-size"},
                       {"nrvs_cidr", "old"},
                       {"eip", "old-eip"}});
    }
    return out;
}

// Gathers one field across all records in order, so that a single comparison covers both the
// values and which record got them.
Dict column(const Dict& recs, const char* key) {
    Dict out = Dict::array();
    for (const auto& r : recs) out.push_back(r[key]);
    return out;
}

TEST(CommonAddressPlan, SubnetsAreCutFromTheRangeOrTakenFromTheList) {
    struct Case {
        const char* name;
        std::size_t gateways;
        const char* plan;  // YAML of the five keys
        Dict subnets;      // nrvs_cidr of each record afterwards
    };
    // A null nrvs_subnets, and the empty list in the IPv6 case, both mean that the subnets are to
    // be cut from nrvs_cidr.
    const char* range = "{nrvs_cidr: 10.64.0.0/24, nrvs_subnets: , gw_zones: , spoke_gw_size: , eips: }";
    // The prefix grows by the number of binary digits in the gateway count: 1 adds one bit, 2 and
    // 3 add two, 4 adds three, 8 adds four. From a /24, three gateways get /26 blocks 64 addresses
    // apart, and four get /27 blocks 32 apart. For IPv6, /64 becomes /66 and the second block
    // starts at 4000 in the fifth group. A filled nrvs_subnets is used in order instead of
    // cutting, and a record beyond its end keeps its old value.
    const std::vector<Case> cases = {
        {"one gateway gets half", 1, range, yaml("[10.64.0.0/25]")},
        {"two", 2, range, yaml("[10.64.0.0/26, 10.64.0.64/26]")},
        {"three", 3, range, yaml("[10.64.0.0/26, 10.64.0.64/26, 10.64.0.128/26]")},
        {"four get eighths", 4, range, yaml("[10.64.0.0/27, 10.64.0.32/27, 10.64.0.64/27, 10.64.0.96/27]")},
        {"eight", 8, range,
         yaml("[10.64.0.0/28, 10.64.0.16/28, 10.64.0.32/28, 10.64.0.48/28, 10.64.0.64/28, 10.64.0.80/28, "
              "10.64.0.96/28, 10.64.0.112/28]")},
        {"IPv6 range", 2, "{nrvs_cidr: 'fd00::/64', nrvs_subnets: [], gw_zones: , spoke_gw_size: , eips: }",
         yaml("['fd00::/66', 'fd00::4000:0:0:0/66']")},
        {"list shorter than records", 3,
         "{nrvs_cidr: 10.64.0.0/24, nrvs_subnets: [10.1.0.0/28, 10.1.0.16/28], gw_zones: , spoke_gw_size: , "
         "eips: }",
         yaml("[10.1.0.0/28, 10.1.0.16/28, old]")},
        {"a /32 range is not cut", 1,
         "{nrvs_cidr: 10.0.0.1/32, nrvs_subnets: , gw_zones: , spoke_gw_size: , eips: }",
         yaml("[10.0.0.1/32]")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dict recs = records(c.gateways);
        const Dict plan = yaml(c.plan);
        Common::deduceNrvsSubnetCidrs(plan, recs);
        EXPECT_EQ(column(recs, "nrvs_cidr"), c.subnets);
        EXPECT_EQ(plan, yaml(c.plan));  // the plan's own list is never changed
    }
}

TEST(CommonAddressPlan, ZonesEipsAndSizeFillOnlyWhatTheyCover) {
    Dict recs = records(3);
    // A key the plan knows nothing about must survive, so records have to be updated field by
    // field and not replaced.
    recs[1]["nat_id"] = "nat-1";
    Common::deduceNrvsSubnetCidrs(yaml("{nrvs_cidr: 10.64.0.0/24, nrvs_subnets: , gw_zones: [z1, z2], "
                                       "spoke_gw_size: c5.large, eips: [1.2.3.4]}"),
                                  recs);
    // Zones and addresses are matched to records by position: two zones reach the first two
    // records and one address reaches the first. The size is a single value and goes to all three.
    EXPECT_EQ(column(recs, "gw_zone"), yaml("[z1, z2, old-zone]"));
    EXPECT_EQ(column(recs, "eip"), yaml("['1.2.3.4', old-eip, old-eip]"));
    EXPECT_EQ(column(recs, "nrvs_gw_size"), yaml("[c5.large, c5.large, c5.large]"));
    EXPECT_EQ(recs[1]["nat_id"], "nat-1");

    Dict kept = records(2);
    // An empty size counts as not given and leaves the old one. The address 7 is a number in the
    // plan and is written to the record as text.
    Common::deduceNrvsSubnetCidrs(
        yaml("{nrvs_cidr: 10.64.0.0/24, nrvs_subnets: , gw_zones: , spoke_gw_size: '', eips: [7]}"), kept);
    EXPECT_EQ(column(kept, "nrvs_gw_size"), yaml("[old-size, old-size]"));
    EXPECT_EQ(column(kept, "eip"), yaml("['7', old-eip]"));
}

TEST(CommonAddressPlan, BadInputFailsBeforeAnyRecordChanges) {
    // In order: no range to cut, a range with host bits set, a range too small, and a plan without
    // the eips key. In the third, two gateways add two bits, and a /31 would have to become a /33.
    // The fourth differs from a null eips, which the other plans carry without harm.
    const std::vector<std::pair<const char*, std::size_t>> cases = {
        {"{nrvs_cidr: , nrvs_subnets: , gw_zones: , spoke_gw_size: , eips: }", 1},
        {"{nrvs_cidr: 10.64.0.1/24, nrvs_subnets: , gw_zones: , spoke_gw_size: , eips: }", 1},
        {"{nrvs_cidr: 10.64.0.0/31, nrvs_subnets: , gw_zones: , spoke_gw_size: , eips: }", 2},
        {"{nrvs_cidr: 10.64.0.0/24, nrvs_subnets: , gw_zones: , spoke_gw_size: }", 1},
    };
    for (const auto& [plan, gateways] : cases) {
        SCOPED_TRACE(plan);
        Dict recs = records(gateways);
        // Only some exception is asked for, since these inputs fail in different ways. What
        // matters is the next check.
        EXPECT_THROW(Common::deduceNrvsSubnetCidrs(yaml(plan), recs), std::exception);
        // Even the missing eips key leaves the subnets unwritten, so everything that can fail has
        // to be worked out before the first record is touched.
        EXPECT_EQ(recs, records(gateways));
    }
    // With no records the call succeeds although the plan has none of its keys, so the plan must
    // not be read before the record count is known to be above zero.
    Dict none = Dict::array();
    EXPECT_NO_THROW(Common::deduceNrvsSubnetCidrs(Dict::object(), none));
}

}  // namespace
