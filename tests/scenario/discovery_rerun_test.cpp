// kelvo.discovery run again over account folders it wrote before: a run that stops (a failure,
// Ctrl-C, SIGTERM) leaves each account folder as the last finished run left it or as this run
// finished it, and a VPC this run writes nothing for keeps its files, import lines and record.
#include <gtest/gtest.h>

#include <csignal>

#include "base/clock.hpp"
#include "base/yaml.hpp"
#include "fakes/aws/pass_through.hpp"
#include "fakes/aws/scripted_backend.hpp"
#include "scenario/discovery_run.hpp"
#include "support/env.hpp"
#include "support/moto/moto_server.hpp"
#include "support/tempdir.hpp"
#include "support/world/world.hpp"

namespace scenario {
namespace {

const char* const kMain = "123456789012";
const char* const kSecond = "222222222222";

// Sends the signal to this process when the first call that fires holds comes, as an operator's
// Ctrl-C or a stop of the service would; the call does not go out, as none after a stop does.
class SignalOnCall : public fakes::aws::PassThrough {
public:
    using Fires = std::function<bool(const cloud::aws::CallContext&, const base::Dict&)>;
    SignalOnCall(int sig, Fires fires) : sig_(sig), fires_(std::move(fires)) {}

    base::Dict invoke(const cloud::aws::CallContext& ctx, const base::Dict& params) override {
        if (!sent_ && fires_(ctx, params)) {
            sent_ = true;
            std::raise(sig_);
        }
        return PassThrough::invoke(ctx, params);
    }

private:
    int sig_;
    Fires fires_;
    bool sent_ = false;
};

class DiscoveryReRun : public testsupport::moto::MotoTest {
protected:
    void SetUp() override {
        MotoTest::SetUp();
        // Three VPCs alike, two in the first account: 10.<n>.0.0/16 with a subnet in each of two zones.
        const auto vpc = [](const std::string& name, int n) {
            const std::string net = "10." + std::to_string(n) + ".";
            return "          " + name + ": {cidr: " + net + "0.0/16, subnets: {" + name + "-a: {cidr: " + net +
                   "1.0/24, az: us-east-1a}, " + name + "-b: {cidr: " + net + "2.0/24, az: us-east-1b}}}\n";
        };
        world_ = testsupport::world::seed(base::yaml::loadText(
            "accounts:\n  main:\n    regions:\n      us-east-1:\n        vpcs:\n" + vpc("one", 1) + vpc("two", 2) +
            "  second:\n    id: \"222222222222\"\n    role: kelvo-test\n    regions:\n      us-east-1:\n"
            "        vpcs:\n" +
            vpc("three", 3)));
    }

    // Every run file gives the gateways a size; a re-run changes it, so that every VPC file of
    // a finished account shows which run wrote it.
    std::string yaml(const std::string& size, const std::string& twoRange = "10.2.254.0/24") {
        const auto vpc = [&](const std::string& name, const std::string& range) {
            return "{vpc_id: " + vpcId(name) + ", nrvs_cidr: " + range + ", gw_zones: [a, b]}";
        };
        const std::string path = dir_.file("conf.yaml");
        writeFile(path, runFileHead(output()) +
                            "config:\n"
                            "  import_resources: true\n"
                            "account_info:\n"
                            "  - account_id: \"123456789012\"\n"
                            "    account_name: main\n"
                            "    role_name: kelvo-main\n"
                            "    spoke_gw_size: " + size + "\n"
                            "    regions: [{region: us-east-1, vpcs: [" +
                            vpc("one", "10.1.254.0/24") + ", " + vpc("two", twoRange) +
                            "]}]\n"
                            "  - account_id: \"222222222222\"\n"
                            "    account_name: second\n"
                            "    role_name: kelvo-test\n"
                            "    spoke_gw_size: " + size + "\n"
                            "    regions: [{region: us-east-1, vpcs: [" +
                            vpc("three", "10.3.254.0/24") + "]}]\n");
        return path;
    }
    std::string vpcId(const std::string& name) const { return world_.id(name == "three" ? "second" : "main", "vpc", name); }
    std::string output() const { return dir_.file("out"); }

    // The account folder, every file of it but the resource logs, which each run writes afresh.
    std::map<std::string, std::string> folder(const std::string& account) const {
        auto files = fileTree(output() + "/" + account);
        std::erase_if(files, [](const auto& file) { return file.first.ends_with(".res"); });
        return files;
    }
    std::string vpcFile(const std::string& account, const std::string& name) const {
        return readFile(output() + "/" + account + "/aws-us-east-1-" + vpcId(name) + ".tf");
    }
    std::string lastLogLine() const {
        const auto lines = logLines(output() + "/log/kelvo.log");
        return lines.empty() ? "" : lines.back();
    }

    testsupport::world::World world_;
    testsupport::TempDir dir_;
};

TEST_F(DiscoveryReRun, AStoppedReRunLeavesEachAccountFolderAsTheLastFinishedRunLeftIt) {
    const DiscoveryOutcome first = runDiscovery({yaml("t3.small")});
    ASSERT_EQ(first.status, 0) << first.err;
    const auto main = folder(kMain), second = folder(kSecond);
    ASSERT_NE(vpcFile(kMain, "one").find("\"t3.small\""), std::string::npos);
    const std::string unfinished = "left unfinished: its folder is still as the last run that finished it left it";

    const auto callOn = [&](const std::string& operation, const std::string& vpc) {
        return [operation, id = vpcId(vpc)](const cloud::aws::CallContext& ctx, const base::Dict& params) {
            return (operation.empty() || ctx.operation == operation) && params.dump().find(id) != std::string::npos;
        };
    };
    struct Case {
        std::string name;
        std::string variable;  // an endpoint that does not answer, or none
        int sig;               // a signal sent during the run, or none
        SignalOnCall::Fires fires;
        int status;
        std::string stopLine;
        bool mainFinished;
        std::string unfinishedAccount;
    };
    const std::vector<Case> cases{
        {"role refused", "AWS_ENDPOINT_URL_STS", 0, {}, 1, "", false, kMain},
        {"EC2 unreachable", "AWS_ENDPOINT_URL_EC2", 0, {}, 1, "", false, kMain},
        // The first VPC's files are written by then, but not yet in place.
        {"Ctrl-C in the second VPC", "", SIGINT, callOn("DescribeRouteTables", "two"), 130,
         "**Error** discovery stopped: interrupted by SIGINT", false, kMain},
        {"SIGTERM in the second account", "", SIGTERM, callOn("", "three"), 130,
         "**Error** discovery stopped: interrupted by SIGTERM", true, kSecond},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            base::clock::FakeClock clock;  // the retries wait on it
            testsupport::ScopedEnv env;
            if (!c.variable.empty()) env.set(c.variable, "http://127.0.0.1:9");
            std::optional<fakes::aws::ScopedBackend> signalling;
            if (c.sig != 0) signalling.emplace(std::make_shared<SignalOnCall>(c.sig, c.fires));
            const DiscoveryOutcome outcome = runDiscovery({yaml("t3.large")});
            EXPECT_EQ(outcome.status, c.status) << outcome.err;
        }
        if (!c.stopLine.empty()) {
            EXPECT_TRUE(holdsLine(logLines(output() + "/log/kelvo.log"), c.stopLine));
        }
        EXPECT_EQ(lastLogLine(), "**Error** account " + c.unfinishedAccount + " " + unfinished);
        if (c.mainFinished) {
            EXPECT_NE(vpcFile(kMain, "one").find("\"t3.large\""), std::string::npos);
            EXPECT_NE(vpcFile(kMain, "two").find("\"t3.large\""), std::string::npos);
        } else {
            EXPECT_EQ(folder(kMain), main);
        }
        EXPECT_EQ(folder(kSecond), second);
        // A run that finishes the folder afterwards starts from the folder in place.
        const DiscoveryOutcome again = runDiscovery({yaml("t3.small")});
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(folder(kMain), main);
    }
}

// A VPC whose gateway range is refused in a re-run: its files, its import and undo lines and
// its entries in discovery.json stay as the last run wrote them; the other VPC is written anew.
TEST_F(DiscoveryReRun, AVpcThatFailsInAReRunKeepsItsFilesImportLinesAndRecord) {
    const DiscoveryOutcome first = runDiscovery({yaml("t3.small")});
    ASSERT_EQ(first.status, 0) << first.err;
    const auto before = folder(kMain);
    const std::string two = vpcId("two");
    const auto linesOf = [&](const std::map<std::string, std::string>& files, const std::string& script) {
        std::string kept;
        std::istringstream in(files.at(script));
        for (std::string line; std::getline(in, line);)
            if (line.find(two) != std::string::npos) kept += line + "\n";
        return kept;
    };
    const auto recordOf = [&](const std::map<std::string, std::string>& files) {
        base::Dict record = base::Dict::parse(files.at("tmp/discovery.json"));
        return base::Dict{{"names", record["subnetResourceNames"][two]},
                          {"main", record["mainRtbSubnetAzRecords"][two]}};
    };
    ASSERT_NE(linesOf(before, "terraform-import-subnets.sh").find("terraform import"), std::string::npos);

    const DiscoveryOutcome outcome = runDiscovery({yaml("t3.large", "10.2.254.0")});
    EXPECT_EQ(outcome.status, 40) << outcome.err;
    const auto lines = logLines(output() + "/log/kelvo.alert.log");
    EXPECT_TRUE(holdsLine(lines, "  **Error** " + two + " nrvs_cidr 10.2.254.0 is not a valid IPv4 CIDR: it has no prefix length"));
    EXPECT_TRUE(holdsLine(lines, "  **Alert** " + two +
                                     " not written: the account folder keeps what the last finished run wrote for it"));
    const auto after = folder(kMain);
    for (const std::string suffix : {".tf", ".auto.tfvars", "-subnets.tf"}) {
        const std::string name = "aws-us-east-1-" + two + suffix;
        EXPECT_EQ(after.at(name), before.at(name)) << name;
    }
    for (const char* script : {"terraform-import-subnets.sh", "terraform-undo-import-subnets.sh"})
        EXPECT_EQ(linesOf(after, script), linesOf(before, script)) << script;
    EXPECT_EQ(recordOf(after), recordOf(before));
    EXPECT_NE(vpcFile(kMain, "one").find("\"t3.large\""), std::string::npos);
}

}  // namespace
}  // namespace scenario
