/*
 * Tests the handling of VPC names: checkVpcsDuplicateName, which reports missing, ill-formed,
 * overlong and repeated names across an account's regions, and deduceSuffix, which hands out
 * numbers for names already in a map. The name check takes credentials and no client, so Account
 * scripts DescribeVpcs by region and a ScopedBackend puts those answers in place around the call.
 * The findings are read from the log, while the returned map holds the names used more than once.
 */
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "fakes/aws/scripted_backend.hpp"
#include "kelvo/discoverykit.hpp"
#include "support/logcapture.hpp"

namespace kelvo {
namespace {

using base::Dict;
using base::log::INFO;
using base::log::WARNING;
using Lines = std::vector<std::pair<int, std::string>>;

const std::string kStep = "- Check VPC for duplicate name";

// Null tags leave the Tags key out altogether, which the check reports as a missing name. That
// differs from nameTag(""), where the tag exists with an empty value and no line is logged for it
// alone.
Dict named(const std::string& id, const Dict& tags) {
    Dict vpc{{"VpcId", id}};
    if (!tags.is_null()) vpc["Tags"] = tags;
    return vpc;
}
Dict nameTag(const std::string& name) { return Dict::array({{{"Key", "Name"}, {"Value", name}}}); }

// The keys are spelled as in an STS credentials reply. The test across regions looks for this
// AccessKeyId in the recorded calls.
const Dict kCreds{{"AccessKeyId", "AKIDEXAMPLE"}, {"SecretAccessKey", "throwaway"}, {"SessionToken", ""}};

struct Account {
    std::shared_ptr<fakes::aws::ScriptedBackend> backend = std::make_shared<fakes::aws::ScriptedBackend>();
    // No condition on ids is set, so the answer is the same whatever the query asks for and may
    // hold VPCs that the entry does not list.
    void region(const std::string& name, const Dict& vpcs) {
        backend->on("DescribeVpcs").region(name).reply({{"Vpcs", vpcs}});
    }
};

// A name that is present meets the pattern rule first and the length rule second, and both can
// report: fifty letters and an underscore make 51 characters and break both. Exactly 50 passes. A
// VPC without a Name tag gets just the missing-name line.
TEST(DiscoveryKitNames, NameRulesCountCharacters) {
    const std::string fifty(50, 'a');
    std::string accented = "web";  // 50 characters, 97 bytes
    // Each pass adds one character stored in two bytes. A check that counted bytes would also log
    // the > 50 alert, which this row does not expect.
    for (int i = 0; i < 47; ++i) accented += "\xc3\xa9";
    struct Case {
        std::string name;
        Dict tags;
        Lines log;
    };
    const std::vector<Case> cases{
        {"letters, digits, trailing hyphen", nameTag("web-01-"), {}},
        {"fifty characters", nameTag(fifty), {}},
        {"fifty non-ASCII characters are fifty, not their bytes",
         nameTag(accented),
         {{WARNING,
           "  **Alert** VPC name " + accented +
               " must start with a letter and can only contain alphamumeric characters and hypen (-)."}}},
        {"fifty-one characters",
         nameTag(fifty + "b"),
         {{WARNING, "  **Alert** VPC name " + fifty + "b > 50 chars, in us-east-1/vpc-1"}}},
        {"pattern before length",
         nameTag(fifty + "_"),
         {{WARNING,
           "  **Alert** VPC name " + fifty +
               "_ must start with a letter and can only contain alphamumeric characters and hypen (-)."},
          {WARNING, "  **Alert** VPC name " + fifty + "_ > 50 chars, in us-east-1/vpc-1"}}},
        {"digit first",
         nameTag("1web"),
         {{WARNING,
           "  **Alert** VPC name 1web must start with a letter and can only contain alphamumeric "
           "characters and hypen (-)."}}},
        {"a blank",
         nameTag("my vpc"),
         {{WARNING,
           "  **Alert** VPC name my vpc must start with a letter and can only contain alphamumeric "
           "characters and hypen (-)."}}},
        {"no tags", nullptr, {{WARNING, "  **Alert** Missing VPC name in us-east-1/vpc-1"}}},
        {"a lower-case name key does not count",
         Dict::array({{{"Key", "name"}, {"Value", "web"}}}),
         {{WARNING, "  **Alert** Missing VPC name in us-east-1/vpc-1"}}},
        {"an empty Name is a name", nameTag(""), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Account account;
        account.region("us-east-1", Dict::array({named("vpc-1", c.tags)}));
        // The check makes its own clients, so the backend is installed for this scope instead of
        // being passed in, and must be in place before the call.
        fakes::aws::ScopedBackend scoped(account.backend);
        testsupport::LogCapture log("kelvo.discoverykit");
        // Null vpcs covers the whole region; the next test gets the same from an empty list.
        const Dict entry{{"regions", Dict::array({{{"region", "us-east-1"}, {"vpcs", nullptr}}})}};
        // A lone VPC cannot repeat a name, so the map stays empty even in rows that log alerts.
        EXPECT_EQ(DiscoveryKit::checkVpcsDuplicateName(entry, kCreds), Dict::object());
        Lines expected{{INFO, kStep}};
        expected.insert(expected.end(), c.log.begin(), c.log.end());
        EXPECT_EQ(log.lines(), expected);
    }
}

// Names are compared exactly, so Web does not count towards web. The untagged vpc-2 is counted
// under the empty name and pairs with vpc-6, whose Name tag is empty; that is why the duplicate
// line has two blanks before the 2. vpc-gone is in no reply and leaves no line.
TEST(DiscoveryKitNames, ReportsNamesUsedMoreThanOnceAcrossRegions) {
    Account account;
    account.region("us-east-1", Dict::array({named("vpc-1", nameTag("web")), named("vpc-2", nullptr),
                                             named("vpc-3", nameTag("db")), named("vpc-4", nameTag("Web"))}));
    account.region("us-west-2", Dict::array({named("vpc-5", nameTag("web")), named("vpc-6", nameTag("")),
                                             named("vpc-7", nameTag("skipped"))}));
    fakes::aws::ScopedBackend scoped(account.backend);
    testsupport::LogCapture log("kelvo.discoverykit");
    const Dict entry{{"regions", Dict::array({{{"region", "us-east-1"}, {"vpcs", Dict::array()}},
                                              {{"region", "us-west-2"},
                                               {"vpcs", Dict::array({{{"vpc_id", "vpc-5"}},
                                                                     {{"vpc_id", "vpc-6"}},
                                                                     {{"vpc_id", "vpc-gone"}}})}}})}};
    // Compared as text, so key order counts: web is met in vpc-1, before the empty name in vpc-2.
    // The values are 0 although both names are used twice; the number of uses appears in the log.
    EXPECT_EQ(DiscoveryKit::checkVpcsDuplicateName(entry, kCreds).dump(), R"({"web":0,"":0})");
    EXPECT_EQ(log.lines(), (Lines{{INFO, kStep},
                                  {WARNING, "  **Alert** Missing VPC name in us-east-1/vpc-2"},
                                  {WARNING, "  **Alert** duplicate VPC name web 2 times:"},
                                  {WARNING, "            us-east-1/vpc-1"},
                                  {WARNING, "            us-west-2/vpc-5"},
                                  {WARNING, "  **Alert** duplicate VPC name  2 times:"},
                                  {WARNING, "            us-east-1/vpc-2"},
                                  {WARNING, "            us-west-2/vpc-6"}}));
    // Each region is listed with the account's credentials in that region.
    const auto calls = account.backend->callsTo("DescribeVpcs");
    // Two regions make two queries. The test stops on any other count because calls[1] is read
    // next.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].region, "us-west-2");
    EXPECT_EQ(calls[1].credentials.accessKeyId, "AKIDEXAMPLE");
}

// vpcs may be null or empty but not absent, and the entry must have regions.
TEST(DiscoveryKitNames, AMissingKeyEndsTheCheck) {
    Account account;
    account.region("us-east-1", Dict::array());
    fakes::aws::ScopedBackend scoped(account.backend);
    EXPECT_THROW(
        DiscoveryKit::checkVpcsDuplicateName({{"regions", Dict::array({{{"region", "us-east-1"}}})}}, kCreds),
        base::KeyError);
    EXPECT_THROW(DiscoveryKit::checkVpcsDuplicateName(Dict::object(), kCreds), base::KeyError);
}

// The map is changed in place under a key made of name and account. A key that is present goes up
// by one and the new count comes back as text; one that is not gives an empty suffix and is not
// added.
TEST(DiscoveryKitNames, DeduceSuffixCountsPerNameAndAccount) {
    Dict map{{"web-42", 0}};
    EXPECT_EQ(DiscoveryKit::deduceSuffix(map, "web", 42), "1");
    // An account given as text builds the same key as the number, so web-42 goes on from 1 to 2.
    EXPECT_EQ(DiscoveryKit::deduceSuffix(map, "web", "42"), "2");
    EXPECT_EQ(map, (Dict{{"web-42", 2}}));
    EXPECT_EQ(DiscoveryKit::deduceSuffix(map, "web", 43), "");
    EXPECT_EQ(DiscoveryKit::deduceSuffix(map, "db", 42), "");
    EXPECT_EQ(map, (Dict{{"web-42", 2}}));
}

}  // namespace
}  // namespace kelvo
