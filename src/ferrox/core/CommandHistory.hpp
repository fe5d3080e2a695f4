// The NAT-gateway history of one VPC: which migration commands are done, and the NAT
// gateways as discovery found them, in history.json of the VPC backup folder.
#pragma once

#include <string>
#include <vector>

#include "base/value.hpp"
#include "ferrox/lib/NatGwInfo.hpp"

namespace ferrox::core {

// Class-level: one history is open at a time, the one of the VPC in work.
//
// history.json:
//   {"version": "v2", "vpc_id": "vpc-...",
//    "commands": [{"command": 0, "name": "natgw_survey", "done": true}],
//    "discovered_natgws": [{"nat_gw_id", "subnet_id", "subnet_cidr", "size", "eip",
//                           "initial_size", "bps"}, ...]}
class CommandHistory {
public:
    CommandHistory() = delete;

    static inline const std::string FILE_NAME = "history.json";
    static constexpr int NATGW_SURVEY = 0;

    // Opens the history in folder: the file's content, or an empty history when there is
    // none. ValueError for another version, a file of another VPC or a damaged file.
    static void init(const std::string& folder, const std::string& vpc_id, const std::string& version = "v2");
    static bool is_command_i_done(int i);
    // Records command 0 as done with these NAT gateways, replacing any earlier record, and
    // writes the file (kept in memory only in dry run).
    static void log_natgw_survey_cmd(const std::vector<lib::NatGwInfo>& natgws);
    // The recorded NAT gateways, the history's own list: changes stay in memory until the
    // next write.
    static base::Dict& get_discovered_natgws();

    // Tests only: back to the state at start-up.
    static void resetForTest();

private:
    static base::Dict& opened();
    static void write();

    static inline std::string path_;
    static inline base::Dict history_;  // null while none is open
};

}  // namespace ferrox::core
