// The values discovery hands to the VPC file: list texts, gateway reference and tags, the CIDR
// text of each spoke plan, EIPs and the lower-case switches.
#include "kelvo/_discovery.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/log/log.hpp"
#include "support/logcapture.hpp"

namespace kelvo::_discovery {
namespace {

using base::Dict;

// The text keeps order and joins items with a comma and a space. Null turns into the bare word
// None both alone and inside a list, while a plain text passes through without quotes or brackets,
// so a caller may hand over either a list or a finished text.
TEST(DiscoveryListText, PrintedFormWithDoubleQuotes) {
    const std::vector<std::pair<Dict, std::string>> cases = {
        {Dict::array({"10.0.0.0/26", "10.0.0.64/26"}), R"(["10.0.0.0/26", "10.0.0.64/26"])"},
        {Dict::array(), "[]"},
        {nullptr, "None"},
        {Dict::array({"a", nullptr}), R"(["a", None])"},
        {"plain", "plain"},
    };
    // The dumped value is streamed so that a failing row can be told from its neighbours.
    for (const auto& [value, text] : cases) EXPECT_EQ(listText(value), text) << value.dump();
}

// The options the VPC file keys read, as the option readers leave them.
Dict vpcOptions() {
    // Each call builds a fresh Dict, so a test may overwrite or erase keys without touching
    // another. Null here means a key that is present without a value; an absent key is a different
    // case, as the KeyError for a missing eips shows.
    return {{"import_resources", false},
            {"configure_spoke_gw_hs", false},
            {"gw_zones", Dict::array({"us-east-1a", "us-east-1b"})},
            {"nrvs_subnets", nullptr},
            {"eips", nullptr},
            {"enable_spoke_egress", true},
            {"enable_jumbo_frame", nullptr},
            {"spoke_gws", nullptr}};
}

// Owns the gateway and the CIDR record that a VpcFacts merely points to. A view is valid only
// while its Facts lives and stays in place, which is why the tests keep Facts in a named local
// across the call.
struct Facts {
    std::optional<res::Igw> igw;
    res::VpcCidrRecord cidrs;
    // Each test reaches addVpcFileKeys through this view. The id and the provider name in it are
    // what come back as route_tables_vpc-0a1 and aws.spoke_us_east_1 in the expected keys.
    VpcFacts view() const {
        // The optional is dereferenced only when it holds a gateway; otherwise the pointer is
        // null, which stands for a VPC without one.
        return {"vpc-0a1", "", "us-east-1", "spoke_us_east_1", igw ? &*igw : nullptr, &cidrs};
    }
};

// Builds two VPC ranges but a single SNAT range, so a test fails if the two lists are swapped.
Facts facts(bool withIgw, bool allCidrsInVpc = false) {
    Facts f;
    if (withIgw) {
        // The third key has "aws:" after "my-". A filter that looked just at the start of the key
        // would keep it, and the expected tags text would no longer match.
        f.igw.emplace(Dict{{"InternetGatewayId", "igw-0b2"},
                           {"Tags",
                            {{{"Key", "Name"}, {"Value", "edge"}},
                             {{"Key", "aws:cloudformation:stack-name"}, {"Value", "net"}},
                             {{"Key", "my-aws:x"}, {"Value", "y"}}}}},
                      "vpc-0a1");
    }
    f.cidrs.setVpcCidrs({"10.0.0.0/16", "10.1.0.0/16"});
    f.cidrs.setVpcCidrsForSnat({"10.0.0.0/16"});
    // This flag matters together with configure_spoke_gw_hs: with both true the CIDR text becomes
    // null.
    f.cidrs.setAllVpcCidrs(allCidrsInVpc);
    return f;
}

// Compares the whole Dict, so an extra or lost key fails as well as a wrong value. Nulls are not
// treated alike: a null nrvs_subnets becomes the text "None", whereas null eips and
// enable_jumbo_frame stay null.
TEST(DiscoveryVpcFileKeys, OrdinaryPlanWithoutGateway) {
    Dict vpcYaml = vpcOptions();
    const Facts f = facts(false);
    // Works in place: gw_zones, nrvs_subnets and enable_spoke_egress are replaced by texts under
    // their old keys, while vpc_id and the keys after it are added.
    addVpcFileKeys(vpcYaml, f.view());
    // Keys already there keep their place; the new ones follow in the file's order.
    EXPECT_EQ(vpcYaml, (Dict{{"import_resources", false},
                             {"configure_spoke_gw_hs", false},
                             {"gw_zones", R"(["us-east-1a", "us-east-1b"])"},
                             {"nrvs_subnets", "None"},
                             {"eips", nullptr},
                             {"enable_spoke_egress", "true"},
                             {"enable_jumbo_frame", nullptr},
                             {"spoke_gws", nullptr},
                             {"vpc_id", "vpc-0a1"},
                             {"vpc_name", ""},
                             {"igw_id", nullptr},
                             {"igw_tags", "[]"},
                             {"region", "us-east-1"},
                             {"route_tables", "route_tables_vpc-0a1"},
                             {"providers", "aws.spoke_us_east_1"},
                             {"vpc_cidr", R"(["10.0.0.0/16", "10.1.0.0/16"])"},
                             {"vpc_cidr_for_snat", R"(["10.0.0.0/16"])"}}));
}

// With import_resources true the id is a Terraform reference built from the VPC id, igw- plus
// vpc-0a1. With false it is the gateway's own id, and the double quotes belong to the value, so it
// reads as a string literal where the reference reads as an expression.
TEST(DiscoveryVpcFileKeys, GatewayReferenceAndTags) {
    struct Case {
        bool importResources;
        std::string igwId;
    };
    for (const Case& c : {Case{true, "aws_internet_gateway.igw-vpc-0a1.id"}, Case{false, "\"igw-0b2\""}}) {
        Dict vpcYaml = vpcOptions();
        // The options start with false, so each round sets the switch itself before the keys are
        // added.
        vpcYaml["import_resources"] = c.importResources;
        const Facts f = facts(true);
        addVpcFileKeys(vpcYaml, f.view());
        EXPECT_EQ(vpcYaml["igw_id"], c.igwId);
        // Every key holding "aws:" is dropped, wherever it holds it.
        EXPECT_EQ(vpcYaml["igw_tags"], R"({"Name": "edge"})");
    }
    // A gateway whose tags are all filtered out gives "{}", a map with nothing in it. That differs
    // from the "[]" expected when there is no gateway at all.
    Dict onlyAwsTags = vpcOptions();
    Facts f = facts(true);
    // The gateway's tags are a plain map from key to value by now, not the Key and Value pairs its
    // constructor was given.
    f.igw->tags = {{"aws:cloudformation:stack-name", "net"}};
    addVpcFileKeys(onlyAwsTags, f.view());
    EXPECT_EQ(onlyAwsTags["igw_tags"], "{}");
}

// With configure_spoke_gw_hs true, the ranges are joined by commas without brackets, or the value
// is null when the record says that all CIDRs are in the VPC. Otherwise the list form is used and
// that flag has no effect.
TEST(DiscoveryVpcFileKeys, CidrTextFollowsTheSpokePlan) {
    struct Case {
        // A Dict rather than a bool, so that the number 1 can be passed and shown not to count as
        // true.
        Dict configureSpokeGwHs;
        bool allCidrsInVpc;
        Dict vpcCidr;
    };
    const std::vector<Case> cases = {
        {true, true, nullptr},
        {true, false, "10.0.0.0/16,10.1.0.0/16"},
        {false, true, R"(["10.0.0.0/16", "10.1.0.0/16"])"},
        // Only the boolean true selects the multi-spoke form.
        {1, false, R"(["10.0.0.0/16", "10.1.0.0/16"])"},
    };
    for (const auto& c : cases) {
        Dict vpcYaml = vpcOptions();
        vpcYaml["configure_spoke_gw_hs"] = c.configureSpokeGwHs;
        const Facts f = facts(false, c.allCidrsInVpc);
        addVpcFileKeys(vpcYaml, f.view());
        EXPECT_EQ(vpcYaml["vpc_cidr"], c.vpcCidr) << c.configureSpokeGwHs << c.allCidrsInVpc;
    }
}

// Sets the options that the shared defaults leave null or true, to show the other side: lists
// become bracketed texts, and booleans become the words "true" and "false".
TEST(DiscoveryVpcFileKeys, EipsSubnetsAndSwitchesAsTexts) {
    Dict vpcYaml = vpcOptions();
    vpcYaml["eips"] = Dict::array({"1.2.3.4", "5.6.7.8"});
    vpcYaml["nrvs_subnets"] = Dict::array({"10.9.0.0/26"});
    vpcYaml["enable_spoke_egress"] = false;
    vpcYaml["enable_jumbo_frame"] = true;
    const Facts f = facts(false);
    addVpcFileKeys(vpcYaml, f.view());
    EXPECT_EQ(vpcYaml["eips"], R"(["1.2.3.4", "5.6.7.8"])");
    EXPECT_EQ(vpcYaml["nrvs_subnets"], R"(["10.9.0.0/26"])");
    EXPECT_EQ(vpcYaml["enable_spoke_egress"], "false");
    EXPECT_EQ(vpcYaml["enable_jumbo_frame"], "true");

    // A null eips is accepted by the earlier tests, so the key is erased here to show that its
    // absence is what raises the error.
    Dict missing = vpcOptions();
    missing.erase("eips");
    EXPECT_THROW(addVpcFileKeys(missing, f.view()), base::KeyError);
}

// What the apply of the VPC's files and switch traffic look up: each key missing is one error
// line naming the VPC and the key, and the VPC is refused; a setting given for every gateway
// some other way is not missing.
TEST(DiscoverySettingsNeededLater, EachMissingKeyIsNamedWithTheVpc) {
    // A complete set of settings that logs nothing. The cases below change just the keys they are
    // about, so a logged line can be traced to that change.
    const Dict given = {{"configure_gw_name", true},   {"spoke_gw_name", "app-spoke"},
                        {"transit_gw_name", "transit"}, {"nrvs_cidr", "10.1.254.0/24"},
                        {"nrvs_subnets", nullptr},      {"spoke_gw_size", "t3.small"},
                        {"natgw_replace_eip", false},   {"configure_spoke_gw_hs", false}};
    // Changes a copy, so given stays complete for the next case. Passing null keeps the key but
    // takes its value away, and that counts as missing.
    const auto with = [&](const Dict& changes) {
        Dict yaml = given;
        yaml.update(changes);
        return yaml;
    };
    // Two gateways without settings of their own. The count matters for the subnet case: one
    // subnet serves gateway 1, and the error names gateway 2.
    const Dict twoPerZone = Dict::array({Dict::object(), Dict::object()});
    // Each gateway brings its own nrvs_gw_size, which is why a null spoke_gw_size is no error with
    // this list.
    const Dict natSized = Dict::array({{{"nrvs_gw_size", "t3.large"}, {"nrvs_cidr", nullptr}},
                                       {{"nrvs_gw_size", "t3.medium"}, {"nrvs_cidr", nullptr}}});
    // Builds an expected line with its level and the fixed start, so the cases spell out just the
    // part after the VPC id.
    const auto error = [](const std::string& text) { return std::pair{base::log::ERROR, "  **Error** vpc-1 " + text}; };
    struct Case {
        std::string name;
        Dict yaml;
        Dict gateways;
        std::vector<std::pair<int, std::string>> lines;
        // The entry is needed to tell two causes of a null spoke_gw_name apart. Without a name in
        // the entry the message is "has no"; with 60 letters there, above the limit of 50, it is
        // "longer than 50 characters".
        Dict entry = {{"vpc_id", "vpc-1"}};  // the VPC's entry in the YAML
    };
    const std::vector<Case> cases{
        {"all given", given, twoPerZone, {}},
        {"named gateways without their names",
         with({{"spoke_gw_name", nullptr}, {"transit_gw_name", nullptr}}),
         twoPerZone,
         {error("has no spoke_gw_name: configure_gw_name is true"),
          error("has no transit_gw_name: configure_gw_name is true")}},
        // The option reader left out the name it refused: the entry has one.
        {"a spoke gateway name too long",
         with({{"spoke_gw_name", nullptr}}),
         twoPerZone,
         {error("has a spoke_gw_name longer than 50 characters: configure_gw_name is true")},
         {{"vpc_id", "vpc-1"}, {"spoke_gw_name", std::string(60, 'g')}}},
        {"gateways named after a range that is not there",
         with({{"configure_gw_name", false}, {"spoke_gw_name", nullptr}, {"nrvs_cidr", nullptr},
               {"nrvs_subnets", Dict::array({"10.1.254.0/28", "10.1.254.16/28"})}}),
         twoPerZone,
         {error("has no nrvs_cidr: configure_gw_name is false, which names the spoke gateway after it")}},
        {"no size for the account or the VPC", with({{"spoke_gw_size", nullptr}}), twoPerZone,
         {error("has no spoke_gw_size: neither the account nor the VPC gives a size for its spoke gateways")}},
        {"sizes from the NAT gateways", with({{"spoke_gw_size", nullptr}}), natSized, {}},
        {"fewer gateway subnets than gateways and no range",
         with({{"nrvs_cidr", nullptr}, {"nrvs_subnets", Dict::array({"10.1.254.0/28"})}}),
         twoPerZone,
         {error("has no nrvs_cidr: nrvs_subnets gives no subnet for spoke gateway 2")}},
        {"NAT-gateway replacement without the spoke plan it needs", with({{"natgw_replace_eip", true}}),
         twoPerZone,
         {error("needs configure_spoke_gw_hs true for natgw_replace_eip: only it plans the spoke gateways "
                "that take the NAT gateways' place")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture log("kelvo");
        // The result and the log must agree: true exactly when the case expects no line.
        EXPECT_EQ(hasSettingsNeededLater("vpc-1", c.yaml, c.gateways, c.entry), c.lines.empty());
        EXPECT_EQ(log.lines(), c.lines);
    }
}

}  // namespace
}  // namespace kelvo::_discovery
