// The AWS common library: the controller credentials, the account folders, the data folder and
// the switch-traffic marker.
#include "kelvo/commonkit.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/error.hpp"
#include "base/log/log.hpp"
#include "base/terminal.hpp"
#include "base/text.hpp"
#include "kelvo/commonkit_detail.hpp"
#include "kelvo/res/Globals.hpp"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using base::Dict;
using commonkit_detail::contains;
using commonkit_detail::elementAt;
using commonkit_detail::item;
using commonkit_detail::listValue;
using commonkit_detail::logger;

fs::path userInstallBase() {
    // An empty XDG_DATA_HOME counts as unset, as does an empty HOME below.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg != '\0')
        return fs::path(xdg) / "kelvo";
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        // Without HOME the password database gives the home folder, and "/" stands in when the
        // user has no entry there, since getpwuid then returns null.
        const passwd* pw = getpwuid(getuid());
        home = pw != nullptr ? pw->pw_dir : "/";
    }
    return fs::path(home) / ".local" / "share" / "kelvo";
}

}  // namespace

// The order of the result is the search order of get_data_path: the user's own data first, then
// the installed prefix, then the data beside the program.
std::vector<fs::path> makeBasePaths(const fs::path& userBase, const fs::path& prefix,
                                    const fs::path& ownFile) {
    std::vector<fs::path> out{userBase, prefix};
    std::error_code ec;
    // Symbolic links are resolved first, so a program started through a link still finds the data
    // of its real location: /opt/k/bin/kelvo leads to /opt/k/share/kelvo. If the file does not
    // exist the first two paths suffice; any other error is thrown.
    const fs::path resolved = fs::canonical(ownFile, ec);
    if (ec == std::errc::no_such_file_or_directory) return out;
    if (ec) throw fs::filesystem_error("cannot resolve the program's own path", ownFile, ec);
    // The program sits in <base>/bin; the data beside it in <base>/share/kelvo.
    out.push_back(resolved.parent_path().parent_path() / "share" / "kelvo");
    return out;
}

// Worked out on the first call and kept, so later changes to HOME or XDG_DATA_HOME have no effect.
// On Linux /proc/self/exe is a link to the running program.
const std::vector<fs::path>& BASE_PATHS() {
    static const std::vector<fs::path> paths =
        makeBasePaths(userInstallBase(), KELVO_DATA_DIR, "/proc/self/exe");
    return paths;
}

// ---- Controller credentials ----

namespace {

// A variable that is set but empty gives an empty text, not nullopt, so getCtrlCredential counts
// it as present. The value is copied because a later change of the environment may invalidate
// getenv's pointer.
std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// Set by tests; empty: the terminal asks.
Common::PasswordPrompt passwordPrompt;

}  // namespace

std::string Common::readPasswordFromTerminal(const std::string& prompt) {
    return base::terminal::readPassword(prompt);
}

// An empty prompt makes askPassword use the terminal again.
void Common::setPasswordPromptForTest(PasswordPrompt prompt) { passwordPrompt = std::move(prompt); }

std::string Common::askPassword(const std::string& prompt) {
    return passwordPrompt ? passwordPrompt(prompt) : readPasswordFromTerminal(prompt);
}

std::pair<std::string, std::string> Common::getCtrlCredential(const Dict& args) {
    return commonkit_detail::getCtrlCredential(logger(), args);
}

std::pair<std::string, std::string> commonkit_detail::getCtrlCredential(base::log::Logger& log, const Dict& args) {
    const auto user = environmentValue("norvalis_controller_user");
    const auto password = environmentValue("norvalis_controller_password");
    const Dict ctrlUser = base::get(args, "ctrl_user");
    // A user named in the arguments takes precedence and the password is then asked for; the
    // environment's password is not used with it, even when set.
    if (ctrlUser.is_string() && !ctrlUser.get_ref<const std::string&>().empty()) {
        return {ctrlUser.get<std::string>(), Common::askPassword("Norvalis Controller Password:")};
    }
    // Without that argument both variables are needed; one alone ends the run. base::Exit is no
    // std::exception, so handlers for ordinary errors do not stop it.
    if (!user || !password) {
        log.error("Missing Norvalis controller username: --ctrl_user <user>");
        throw base::Exit{1};
    }
    return {*user, *password};
}

// ---- Account folders, data path and switch-traffic marker ----

namespace {

// What follows "^[ ]*switch_traffic[ ]*=[ ]*" on the line; nullopt when the line does not
// set the attribute so.
std::optional<std::string_view> switchValue(const std::string& line) {
    // Only spaces are skipped, as in the pattern above. For "  switch_traffic = false" the name
    // starts at 2, the scan resumes at 16, finds "=" at 17 and returns the text from 19. The view
    // points into line, which must outlive it.
    std::size_t pos = line.find_first_not_of(' ');
    const std::string_view rest =
        pos == std::string::npos ? std::string_view{} : std::string_view(line).substr(pos);
    if (!rest.starts_with("switch_traffic")) return std::nullopt;
    pos = line.find_first_not_of(' ', pos + std::string_view("switch_traffic").size());
    // The next character after the blanks must be "=", which refuses longer names such as
    // switch_traffic_old.
    if (pos == std::string::npos || line[pos] != '=') return std::nullopt;
    pos = line.find_first_not_of(' ', pos + 1);
    // Set to nothing: an empty view, distinct from the nullopt of a line that does not set the
    // attribute.
    if (pos == std::string::npos) return std::string_view{};
    return std::string_view(line).substr(pos);
}

// "^[ ]*switch_traffic[ ]*=[ ]*false", no end anchor.
bool marksNotSwitched(const std::string& line) {
    const auto value = switchValue(line);
    return value && value->starts_with("false");
}

// The value true alone, then at most blanks or a comment.
bool marksSwitched(const std::string& line) {
    const auto value = switchValue(line);
    if (!value || !value->starts_with("true")) return false;
    // Skips the four letters of "true" and looks at what is left: "true # done" passes, "trueish"
    // does not.
    const std::string rest = base::text::trim(std::string(value->substr(4)));
    return rest.empty() || rest.starts_with('#') || rest.starts_with("//");
}

// The first line that begins (past blanks) with switch_traffic; nullopt when there is none.
std::optional<std::string> switchLine(const std::string& fname) {
    std::error_code ec;
    // Tested before opening, because on Linux a stream may open a folder and fail only when read,
    // which would hide the cause.
    if (fs::is_directory(fname, ec))
        throw fs::filesystem_error("cannot read", fname, std::make_error_code(std::errc::is_a_directory));
    std::ifstream in(fname);
    if (!in)
        throw fs::filesystem_error("cannot open", fname, std::error_code(errno, std::generic_category()));
    std::string line;
    while (std::getline(in, line)) {
        // The search ends at this first line, whatever its value; later settings in the file are
        // not looked at.
        if (base::text::trim(line).starts_with("switch_traffic")) return line;
    }
    // The loop ends on a read error as well as at the end of the file. Without this test a broken
    // read would pass for a missing attribute.
    if (in.bad()) throw fs::filesystem_error("cannot read", fname, std::make_error_code(std::errc::io_error));
    return std::nullopt;
}

}  // namespace

fs::path _data_path_from_base(const fs::path& base_path) { return base_path / "migration" / "kelvo"; }

void Common::setupTargetFolder(const Dict& accounts_data, const std::string& input_file,
                               const std::string& target_location) {
    res::Globals::setupAccountPath(target_location, getTmpFolderId(accounts_data, input_file));
}

std::optional<std::string> Common::getTmpFolderId(const Dict& data, const std::string& yamlFileName) {
    const Dict& id = item(item(data, "terraform"), "tmp_folder_id");
    // The first VPC of the first region of the first account names the folder, however many others
    // the data holds. An empty list on the way has no element 0 to give.
    if (id == "VPC_ID") {
        const Dict& account = elementAt(item(data, "account_info"), 0);
        const Dict& region = elementAt(item(account, "regions"), 0);
        const Dict& vpc = elementAt(item(region, "vpcs"), 0);
        return base::textForm(item(vpc, "vpc_id"));
    }
    if (id == "YAML_ID") {
        // With no slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept.
        // "conf/discovery.yaml" becomes "discovery-yaml".
        std::string name = yamlFileName.substr(yamlFileName.rfind('/') + 1);
        std::replace(name.begin(), name.end(), '.', '-');
        return name;
    }
    // Any other value means no folder id; a missing tmp_folder_id has already thrown a KeyError
    // above.
    return std::nullopt;
}

bool Common::isMainTfRequired(const Dict& accounts_data, const Dict& accountId) {
    bool onboard = false;
    for (const Dict& account : listValue(item(accounts_data, "account_info"))) {
        // An account may be listed more than once; one entry with a true onboard_account is
        // enough.
        if (item(account, "account_id") == accountId && contains(account, "onboard_account"))
            onboard = onboard || base::isTrue(account["onboard_account"]);
    }
    // Read even when onboard is already true, so enable_s3_backend must be present in every case.
    const bool s3 = base::isTrue(item(item(accounts_data, "terraform"), "enable_s3_backend"));
    return onboard || s3;
}

// Not the opposite of isAfterSwitchTraffic: a value that is neither true nor false, or a missing
// attribute, gives false from both. Only this one logs the missing attribute.
bool Common::isBeforeSwitchTraffic(const std::string& fname) {
    if (const auto line = switchLine(fname)) return marksNotSwitched(*line);
    base::log::getLogger("kelvo").error("  **Error** switch_traffic attribute is missing in " + fname);
    return false;
}

bool Common::isAfterSwitchTraffic(const std::string& fname) {
    const auto line = switchLine(fname);
    return line && marksSwitched(*line);
}

fs::path Common::get_data_path() { return get_data_path(BASE_PATHS()); }

fs::path Common::get_data_path(const std::vector<fs::path>& basePaths) {
    std::vector<std::string> tried;
    for (const fs::path& base : basePaths) {
        fs::path candidate = _data_path_from_base(base);
        std::error_code ec;
        // The error code form does not throw, so a place that cannot be examined counts as absent
        // and the search goes on.
        if (fs::exists(candidate, ec)) return candidate;
        tried.push_back(candidate.string());
    }
    throw FileNotFoundError("Kelvo data directory could not be found.",
                            {fmt::format("  places tried: {}", fmt::join(tried, ", "))});
}

void Common::resetForTest() { passwordPrompt = nullptr; }

}  // namespace kelvo
