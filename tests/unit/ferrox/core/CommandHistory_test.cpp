// The NAT-gateway history: what it records of command 0, how it reads back, and what it refuses.
#include "ferrox/core/CommandHistory.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/error.hpp"
#include "ferrox/core/Globals.hpp"
#include "ferrox/lib/jsonfile.hpp"
#include "support/tempdir.hpp"

namespace ferrox::core {
namespace {

using base::Dict;

// Exercises the static history of one VPC: initialising it from a folder, recording the NAT
// gateway survey as command 0 and reading the record back from history.json. The state is held
// statically, so the fixture resets it before and after each test, and a reset followed by init
// plays the part of a second process. The helper supplies NAT gateways that are already sized, so
// the sizing command is not needed.
class CommandHistoryTest : public ::testing::Test {
protected:
    void SetUp() override { CommandHistory::resetForTest(); }
    void TearDown() override {
        CommandHistory::resetForTest();
        // One test switches the dry run on, and that switch outlives the test unless it is reset.
        Globals::resetForTest();
    }
    static lib::NatGwInfo sized(const std::string& id, const Dict& addresses) {
        lib::NatGwInfo info(
            Dict{{"NatGatewayId", id}, {"SubnetId", "subnet-" + id}, {"NatGatewayAddresses", addresses}});
        info.subnet_cidr = "10.1.5.0/24";
        info.gateway_size = "c5.large";
        info.initial_gateway_size = "t3.small";
        info.bps = 42;
        return info;
    }
    testsupport::TempDir dir;
};

TEST_F(CommandHistoryTest, RecordsTheSurveyAndReadsItBack) {
    CommandHistory::init(dir.path(), "vpc-1", "v2");
    EXPECT_FALSE(CommandHistory::is_command_i_done(0));
    EXPECT_EQ(CommandHistory::get_discovered_natgws(), Dict::array());
    // Initialising alone writes nothing; the file comes into being with the first record.
    EXPECT_FALSE(std::filesystem::exists(dir.file("history.json")));

    CommandHistory::log_natgw_survey_cmd(
        {sized("nat-1", {{{"PublicIp", "198.51.100.7"}, {"PrivateIp", "10.1.5.9"}}}),
         sized("nat-2", Dict::array())});
    CommandHistory::resetForTest();
    // The version is left out this time, and the file written as v2 is still accepted.
    CommandHistory::init(dir.path(), "vpc-1");
    EXPECT_TRUE(CommandHistory::is_command_i_done(0));
    EXPECT_FALSE(CommandHistory::is_command_i_done(1));
    // The text is compared exactly, so key order, indentation and the final newline are part of
    // the format. The eip is the public address of the NAT gateway's address entry, and null where
    // the address list is empty, as for nat-2.
    EXPECT_EQ(dir.read("history.json"), R"({
  "version": "v2",
  "vpc_id": "vpc-1",
  "commands": [
    {
      "command": 0,
      "name": "natgw_survey",
      "done": true
    }
  ],
  "discovered_natgws": [
    {
      "nat_gw_id": "nat-1",
      "subnet_id": "subnet-nat-1",
      "subnet_cidr": "10.1.5.0/24",
      "size": "c5.large",
      "eip": "198.51.100.7",
      "initial_size": "t3.small",
      "bps": 42
    },
    {
      "nat_gw_id": "nat-2",
      "subnet_id": "subnet-nat-2",
      "subnet_cidr": "10.1.5.0/24",
      "size": "c5.large",
      "eip": null,
      "initial_size": "t3.small",
      "bps": 42
    }
  ]
}
)");
}

TEST_F(CommandHistoryTest, DryRunKeepsTheRecordInMemoryOnly) {
    Globals::dry_run = true;
    CommandHistory::init(dir.path(), "vpc-1");
    CommandHistory::log_natgw_survey_cmd({sized("nat-1", Dict::array())});
    EXPECT_TRUE(CommandHistory::is_command_i_done(0));
    // The record can be read within the run even though no file is written.
    EXPECT_EQ(CommandHistory::get_discovered_natgws().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir.file("history.json")));
}

TEST_F(CommandHistoryTest, RefusesFilesThatAreNotThisVpcsHistory) {
    // Two files are well formed but belong to another VPC or version, one lacks its lists and one
    // is not complete JSON; all must end in the same error type.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"another VPC", R"({"version": "v2", "vpc_id": "vpc-2", "commands": [], "discovered_natgws": []})"},
        {"another version",
         R"({"version": "v1", "vpc_id": "vpc-1", "commands": [], "discovered_natgws": []})"},
        {"no history at all", R"({"version": "v2", "vpc_id": "vpc-1"})"},
        {"cut short", R"({"version": "v2", "vpc_id": )"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        // Opening the stream truncates the file, so each case replaces the text of the one before.
        std::ofstream(dir.file("history.json")) << text;
        EXPECT_THROW(CommandHistory::init(dir.path(), "vpc-1"), base::ValueError);
    }
    // A refused file leaves the history uninitialised, and asking it then is a logic error, not a
    // plain false.
    EXPECT_THROW(CommandHistory::is_command_i_done(0), std::logic_error);
}

}  // namespace
}  // namespace ferrox::core
