// kelvo.discovery end to end on the moto cloud: two accounts, two regions, public and private
// subnets, a main route table used implicitly, a transit-gateway attachment, internet
// gateways, a peering and an endpoint, zone affinity and suggestion. The account folders are
// compared with reviewed golden copies (KELVO_UPDATE_GOLDEN=1 rewrites them), every .tf file
// is parsed as HCL2.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/yaml.hpp"
#include "cloud/aws/client.hpp"
#include "scenario/discovery_run.hpp"
#include "support/hcl.hpp"
#include "support/moto/moto_server.hpp"
#include "support/tempdir.hpp"
#include "support/world/placeholders.hpp"
#include "support/world/world.hpp"

namespace scenario {
namespace {

const fs::path kFixtures = fs::path(KELVO_TEST_FIXTURES) / "discovery";

class DiscoveryRoad : public testsupport::moto::MotoTest {
protected:
    void SetUp() override {
        MotoTest::SetUp();
        world_ = testsupport::world::seedFile((kFixtures / "world.yaml").string());
        placeholders_.emplace(world_,
                              std::map<std::string, std::string>{{"out", output()}, {"dir", dir_.path()}});
        yaml_ = dir_.file("conf.yaml");
        writeFile(yaml_, placeholders_->fill(readFile(kFixtures / "migration.yaml")));
    }

    std::string output() const { return dir_.file("out"); }

    // This world's ids and paths replaced by their placeholders, time stamps dropped. Ids the
    // world did not name (AWS-managed prefix lists) become @pl.1@, @pl.2@, ... in order of
    // first appearance.
    std::string normalized(const std::string& original) const {
        static const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3})");
        const std::string text = std::regex_replace(placeholders_->normalized(original), stamp, "@time@");
        static const std::regex prefixList(R"(\bpl-[0-9a-f]{8,17}\b)");
        std::string out;
        auto rest = text.cbegin();
        for (std::sregex_iterator m(text.begin(), text.end(), prefixList), end; m != end; ++m) {
            auto [known, added] = prefixLists_.emplace(m->str(), prefixLists_.size() + 1);
            out.append(rest, (*m)[0].first).append(fmt::format("@pl.{}@", known->second));
            rest = (*m)[0].second;
        }
        return out.append(rest, text.cend());
    }

    // The account folder against its golden copy, file by file.
    void expectGolden(const std::string& golden, const std::string& account) const {
        const fs::path goldenDir = kFixtures / "golden" / golden / account;
        std::map<std::string, std::string> actual;
        for (const auto& [name, text] : fileTree(output() + "/" + account))
            actual[normalized(name)] = normalized(text);
        if (std::getenv("KELVO_UPDATE_GOLDEN") != nullptr) {
            fs::remove_all(goldenDir);
            for (const auto& [name, text] : actual) writeFile(goldenDir / name, text);
        }
        const auto expected = fileTree(goldenDir);
        std::set<std::string> names;
        for (const auto& [name, text] : actual) names.insert(name);
        for (const auto& [name, text] : expected) names.insert(name);
        for (const auto& name : names) {
            const bool inActual = actual.count(name) != 0, inGolden = expected.count(name) != 0;
            EXPECT_TRUE(inActual && inGolden)
                << golden << "/" << account << "/" << name
                << (inActual ? " is not in the golden copy" : " was not written");
            if (inActual && inGolden) {
                EXPECT_EQ(actual.at(name), expected.at(name)) << golden << "/" << account << "/" << name;
            }
        }
    }

    // One file below the output folder against its golden copy.
    void expectGoldenFile(const std::string& golden, const std::string& path) const {
        const fs::path goldenFile = kFixtures / "golden" / golden / path;
        const std::string actual = normalized(readFile(output() + "/" + path));
        if (std::getenv("KELVO_UPDATE_GOLDEN") != nullptr) writeFile(goldenFile, actual);
        EXPECT_EQ(actual, readFile(goldenFile)) << golden << "/" << path;
    }

    void expectValidHcl(const std::string& folder) const {
        for (const auto& [name, text] : fileTree(folder)) {
            if (name.ends_with(".tf") || name.ends_with(".tfvars")) {
                EXPECT_TRUE(testsupport::isValidHcl2(text)) << name;
            }
        }
    }

    // Every resource an account's Terraform files declare stands for one that exists: the
    // subnet import script must bring each under Terraform, or a plan would create a second.
    void expectEveryResourceImported(const std::string& account) const {
        const auto files = fileTree(output() + "/" + account);
        const auto script = files.find("terraform-import-subnets.sh");
        const std::string imports = script == files.end() ? "" : script->second;
        static const std::regex block(R"re(resource "([^"]+)" "([^"]+)")re");
        for (const auto& [name, text] : files) {
            if (!name.ends_with(".tf")) continue;
            for (std::sregex_iterator m(text.begin(), text.end(), block), end; m != end; ++m) {
                const std::string address = (*m)[1].str() + "." + (*m)[2].str();
                const bool imported = imports.find("terraform import '" + address + "' ") != std::string::npos ||
                                      imports.find("terraform import " + address + " ") != std::string::npos;
                EXPECT_TRUE(imported)
                    << account << "/" << name << " declares " << address << " with no import line";
            }
        }
    }

    std::vector<std::string> log(const std::string& name) const {
        std::vector<std::string> lines;
        for (const auto& line : logLines(output() + "/log/" + name)) lines.push_back(normalized(line));
        return lines;
    }

    testsupport::world::World world_;
    testsupport::TempDir dir_;
    std::optional<testsupport::world::Placeholders> placeholders_;
    std::string yaml_;
    mutable std::map<std::string, std::size_t> prefixLists_;
};

TEST_F(DiscoveryRoad, WritesTheAccountFoldersAndRecords) {
    const DiscoveryOutcome outcome = runDiscovery({yaml_, "--s3backup"});
    EXPECT_EQ(outcome.status, 0) << normalized(outcome.err);

    expectGolden("hcl", "123456789012");
    expectGolden("hcl", "222222222222");
    expectGoldenFile("hcl", "log/kelvo.alert.log");
    expectValidHcl(output());
    for (const char* account : {"123456789012", "222222222222"}) expectEveryResourceImported(account);

    const auto lines = log("kelvo.log");
    for (const char* line :
         {"- Process us-east-1/@vpc.shop@", "- Process us-east-1/@vpc.data@",
          "- Process eu-west-1/@vpc.edge@", "- Process us-east-1/@vpc.app@",
          "- Generate aws-us-east-1-@vpc.shop@.tf", "- Generate aws-us-east-1-@vpc.shop@.auto.tfvars",
          "  Suggested AZ: ['us-east-1b']"})
        EXPECT_TRUE(holdsLine(lines, line)) << line;
    const auto alerts = log("kelvo.alert.log");
    EXPECT_TRUE(holdsLine(alerts, "  **Alert** @vpc.data@ has no IGW"));

    // The account folders and both log files went to the backup bucket.
    cloud::aws::Client s3("s3", "us-east-1");
    std::set<std::string> keys;
    const base::Dict listing = s3.call("ListObjectsV2", {{"Bucket", "kelvo-discovery-backup"}});
    for (const auto& object : base::get(listing, "Contents", base::Dict::array()))
        keys.insert(normalized(object["Key"].get<std::string>()));
    for (const char* key :
         {"kelvo/123456789012/aws-us-east-1-@vpc.shop@.tf", "kelvo/123456789012/tmp/discovery.json",
          "kelvo/123456789012/tmp/discovery-kelvo.log", "kelvo/222222222222/tmp/discovery-kelvo.alert.log"})
        EXPECT_TRUE(keys.count(key)) << key << " not in " << ::testing::PrintToString(keys);
}

// The tf_state_key group feeds only the state backend of main.tf: without it the alert says so
// and --s3backup still fills the bucket; without the bucket name nothing is uploaded.
TEST_F(DiscoveryRoad, TheS3AlertSaysWhatAMissingKeyTurnsOff) {
    struct Case {
        std::string name;
        std::string cut;  // taken out of the aws.s3 line of the YAML
        std::string alert;
        bool backedUp;
    };
    const std::string original = readFile(yaml_);
    // Without the name first: its run creates no bucket, so the second run's bucket is its own.
    for (const Case& c : {Case{"no name", " name: kelvo-discovery-backup,",
                               "  **Alert** no Terraform S3 state backend in main.tf: aws.s3.name is missing in yaml",
                               false},
                          Case{"no tf_state_key", ",\n       tf_state_key: kelvo/terraform.tfstate",
                               "  **Alert** no Terraform S3 state backend in main.tf: aws.s3.tf_state_key is "
                               "missing in yaml",
                               true}}) {
        SCOPED_TRACE(c.name);
        std::string text = original;
        ASSERT_NE(text.find(c.cut), std::string::npos);
        text.erase(text.find(c.cut), c.cut.size());
        writeFile(yaml_, text);
        const DiscoveryOutcome outcome = runDiscovery({yaml_, "--s3backup"});
        EXPECT_EQ(outcome.status, 0) << normalized(outcome.err);
        EXPECT_TRUE(holdsLine(log("kelvo.alert.log"), c.alert));
        cloud::aws::Client s3("s3", "us-east-1");
        const base::Dict buckets = base::get(s3.call("ListBuckets"), "Buckets", base::Dict::array());
        EXPECT_EQ(buckets.size(), c.backedUp ? 1u : 0u);
        if (c.backedUp) {
            const base::Dict listing = s3.call("ListObjectsV2", {{"Bucket", "kelvo-discovery-backup"}});
            EXPECT_FALSE(base::get(listing, "Contents", base::Dict::array()).empty());
        }
    }
}

// Also the multi-spoke plan: one gateway per zone, address ranges cut from nrvs_cidr.
TEST_F(DiscoveryRoad, RouteTablesAsJsonLeaveTheSubnetsOut) {
    std::string text = readFile(yaml_);
    text.replace(text.find("config:\n"), 8, "config:\n  configure_spoke_gw_hs: true\n");
    writeFile(yaml_, text);
    const DiscoveryOutcome outcome = runDiscovery({yaml_, "--tfvars_json"});
    EXPECT_EQ(outcome.status, 0) << normalized(outcome.err);
    expectGolden("json", "123456789012");
    expectGolden("json", "222222222222");
    expectValidHcl(output());
    for (const char* account : {"123456789012", "222222222222"}) expectEveryResourceImported(account);
}

TEST_F(DiscoveryRoad, DiscoveryOnlyLogsTheRoadAndWritesNoFile) {
    const DiscoveryOutcome outcome = runDiscovery({yaml_, "--discovery_only"});
    EXPECT_EQ(outcome.status, 0) << normalized(outcome.err);
    for (const char* account : {"123456789012", "222222222222"})
        EXPECT_TRUE(fileTree(output() + "/" + account).empty()) << account;
    EXPECT_FALSE(fs::exists(output() + "/module_aws_brownfield_spoke_vpc"));
    const auto lines = log("kelvo.log");
    EXPECT_TRUE(holdsLine(lines, "- Process us-east-1/@vpc.app@"));
    EXPECT_TRUE(holdsLine(lines, "  Suggested AZ: ['us-east-1a', 'us-east-1b']"));
    EXPECT_FALSE(holdsLine(lines, "- Generate aws-us-east-1-@vpc.app@.tf"));
}

}  // namespace
}  // namespace scenario
