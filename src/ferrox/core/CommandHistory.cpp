// The NAT-gateway history of one VPC: which migration commands are done, and the NAT
// gateways as discovery found them, in history.json of the VPC backup folder.
#include "ferrox/core/CommandHistory.hpp"

#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log/log.hpp"
#include "ferrox/core/Globals.hpp"
#include "ferrox/lib/jsonfile.hpp"

namespace ferrox::core {
namespace {

using base::Dict;

base::log::Logger& logger() { return base::log::getLogger("ferrox.core.CommandHistory"); }

// Guards init() against using a file that would mislead later commands. The shape is tested first,
// so the messages about version and VPC are given only for something that is a history at all.
void checkShape(const Dict& history, const std::string& path, const std::string& vpc_id,
                const std::string& version) {
    if (!history.is_object() || !base::get(history, "commands").is_array() ||
        !base::get(history, "discovered_natgws").is_array())
        throw base::ValueError(fmt::format("{} is no NAT-gateway history", path));
    // A missing version reads as null, which differs from any text, so a file without one is
    // refused too.
    if (base::get(history, "version") != version)
        throw base::ValueError(
            fmt::format("{} has version {}, not {}", path, base::get(history, "version").dump(), version));
    if (base::get(history, "vpc_id") != vpc_id)
        throw base::ValueError(
            fmt::format("{} belongs to {}, not to {}", path, base::get(history, "vpc_id").dump(), vpc_id));
}

// These member names are the stored format. The gateway size goes under "size" and not
// "gateway_size", so readers of the history must use the name written here.
Dict discoveredRecord(const lib::NatGwInfo& natgw) {
    return Dict{{"nat_gw_id", natgw.nat_gw_id},
                {"subnet_id", natgw.subnet_id},
                {"subnet_cidr", natgw.subnet_cidr},
                {"size", natgw.gateway_size},
                {"eip", natgw.eip()},
                {"initial_size", natgw.initial_gateway_size},
                {"bps", natgw.bps}};
}

}  // namespace

void CommandHistory::init(const std::string& folder, const std::string& vpc_id, const std::string& version) {
    const std::string path = folder + "/" + FILE_NAME;
    std::optional<Dict> stored = lib::readJsonFile(path);
    if (stored) {
        checkShape(*stored, path, vpc_id, version);
    } else {
        // A new history exists in memory only; the file appears with the first write() outside a
        // dry run.
        stored = Dict{{"version", version},
                      {"vpc_id", vpc_id},
                      {"commands", Dict::array()},
                      {"discovered_natgws", Dict::array()}};
    }
    // Both members are set only after the file has been read and checked. An init() that throws
    // therefore leaves the previously opened history, if any, in place with its path.
    path_ = path;
    history_ = std::move(*stored);
}

// The members below reach the history through this check, so a call before init() ends in a
// logic_error instead of working on a null value.
Dict& CommandHistory::opened() {
    if (history_.is_null()) throw std::logic_error("no NAT-gateway history is open");
    return history_;
}

// The first entry with this number decides, and a command without an entry counts as not done.
bool CommandHistory::is_command_i_done(int i) {
    for (const Dict& command : opened()["commands"])
        if (base::get(command, "command") == i) return base::isTrue(base::get(command, "done"));
    return false;
}

void CommandHistory::log_natgw_survey_cmd(const std::vector<lib::NatGwInfo>& natgws) {
    Dict& history = opened();
    Dict records = Dict::array();
    for (const auto& natgw : natgws) records.push_back(discoveredRecord(natgw));
    // Entries of other commands keep their order and the new survey entry goes in front. Commands
    // numbered 0, 3, 5 stay 0, 3, 5 with a fresh 0, and a list of only 3 becomes 0, 3.
    Dict kept = Dict::array();
    for (const Dict& command : history["commands"])
        if (base::get(command, "command") != NATGW_SURVEY) kept.push_back(command);
    kept.insert(kept.begin(), Dict{{"command", NATGW_SURVEY}, {"name", "natgw_survey"}, {"done", true}});
    history["commands"] = std::move(kept);
    history["discovered_natgws"] = std::move(records);
    // Memory is changed before the file, so is_command_i_done(0) is true from here on even in a
    // dry run or when writing fails.
    write();
}

// The reference points into the open history, so it must not be used after a later init() or
// resetForTest(), which replace that history.
Dict& CommandHistory::get_discovered_natgws() { return opened()["discovered_natgws"]; }

// The whole history is written, including changes made through get_discovered_natgws() since the
// last write.
void CommandHistory::write() {
    if (Globals::dry_run) {
        logger().info(fmt::format("  Dry run: {} not written", path_));
        return;
    }
    lib::writeJsonFile(path_, history_);
}

void CommandHistory::resetForTest() {
    path_.clear();
    history_ = nullptr;
}

}  // namespace ferrox::core
