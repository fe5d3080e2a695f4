// The account-folder command kelvo.tfhelper: sets VPC files aside before a Terraform destroy,
// deletes them after it or takes the marks off again, and can first fetch the account folders
// from the backup bucket; also the internet-gateway line toggles of VPC files.
#include "kelvo/_tfassist.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/error.hpp"
#include "base/log/log.hpp"
#include "kelvo/aws.hpp"
#include "kelvo/commandstart.hpp"
#include "kelvo/commonkit.hpp"
#include "kelvo/core/AppExitCode.hpp"
#include "kelvo/res/Globals.hpp"
#include "kelvo/testreset.hpp"

namespace kelvo::_tfassist {
namespace {

namespace fs = std::filesystem;
using base::Dict;

base::log::Logger& logger() { return base::log::getLogger("kelvo"); }

// Read afresh at each step, so main has to set the flag before the first account is handled. A dry
// run goes through the same checks and logging but skips every rename and removal.
bool dryRun() { return res::Globals::getDryRun(); }

// Follows links, so a link to a regular file counts. A path that is missing or can't be examined
// gives false instead of an exception.
bool isRegularFile(const std::string& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// Any entry, a dangling link included.
bool isPresent(const std::string& path) {
    std::error_code error;
    // symlink_status looks at the link itself, not its target. Only a definite "not found" counts
    // as absent: when the status can't be read the type is a different one, so the path is treated
    // as taken and no rename goes there.
    return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

// The entries of folder whose whole name matches "aws-*" + suffix, in listing order; none for a
// folder that does not exist.
std::vector<std::string> vpcFileNames(const std::string& folder, const std::string& suffix) {
    static const std::string kPrefix = "aws-";
    // The names are gathered in full before the caller acts on them, so files renamed or removed
    // afterwards can't disturb a directory listing still in progress.
    std::vector<std::string> names;
    std::error_code error;
    if (!fs::is_directory(folder, error)) return names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // The length test keeps prefix and suffix from sharing characters; with ".tf" the shortest
        // match has 7. The suffix must end the name, so a listing for ".tf" passes over
        // "aws-a.tf.destroy" and "aws-a.tf.igwid", and marked files aren't marked twice.
        if (name.size() >= kPrefix.size() + suffix.size() && name.starts_with(kPrefix) && name.ends_with(suffix))
            names.push_back(name);
    }
    return names;
}

// Null becomes nullopt, which listVpcs takes as "select all VPCs".
std::optional<std::string> optionalText(const Dict& value) {
    if (value.is_null()) return std::nullopt;
    return base::textForm(value);
}

// Renames the planned (source, target) pairs would make; false, with an error line for each
// target that already exists, when any would replace an entry.
using Renames = std::vector<std::pair<std::string, std::string>>;
// Has to run over the whole plan before its first rename, because fs::rename silently replaces an
// existing file on POSIX systems. With both pairs checked up front, a clash on the variable file
// also keeps the .tf file where it is.
bool targetsAreFree(const Renames& renames) {
    bool free = true;
    for (const auto& [source, target] : renames) {
        // The loop goes on after a clash so that one run reports every target that is in the way.
        if (!isPresent(target)) continue;
        logger().error(fmt::format("  **Error** {} already exists, {} left as it is", target, source));
        free = false;
    }
    return free;
}

// Calls handle(path, stem) for each listed "aws-*" + suffix path of the account folder whose stem
// is selected; true when any handle returned true.
bool forEachSelectedVpc(const Dict& account, const std::string& target_location,
                        const std::optional<std::string>& vpcId, const std::string& suffix,
                        const std::function<bool(const std::string&, const std::string&)>& handle) {
    // Both sides must agree: a file whose VPC is not in the YAML account is left alone, and a
    // listed VPC without a matching file is passed over silently.
    const std::vector<std::string> stems = listVpcs(account, vpcId);
    bool atLeastOnce = false;
    for (const std::string& name : vpcFileNames(target_location, suffix)) {
        const std::string path = target_location + "/" + name;
        // With suffix ".tf.destroy", "out/123/aws-us-east-1-vpc-1.tf.destroy" loses its ending and
        // then "out/123/", which leaves "aws-us-east-1-vpc-1", the form listVpcs builds.
        const std::string stem = removeprefix(removesuffix(path, suffix), target_location + "/");
        if (std::find(stems.begin(), stems.end(), stem) == stems.end()) continue;
        // A handle that returns false doesn't end the loop; the remaining VPCs still get their
        // turn.
        if (handle(path, stem)) atLeastOnce = true;
    }
    return atLeastOnce;
}

std::string accountText(const Dict& account) { return base::textForm(base::at(account, "account_id")); }

bool markVpc(const std::string& target_location, const std::string& path, const std::string& stem, bool force) {
    if (!force && !isBeforeSwitchTraffic(path)) {
        logger().error("  **Error** switch_traffic is true in " + path);
        return false;
    }
    const std::string tfvarsName = target_location + "/" + stem + ".auto.tfvars";
    // The variable file is optional. Its presence is settled once, here, so that the clash check
    // and the rename below work from the same plan.
    const bool withVariables = isRegularFile(tfvarsName);
    Renames renames = {{path, path + ".destroy"}};
    if (withVariables) renames.emplace_back(tfvarsName, tfvarsName + ".destroy");
    if (!targetsAreFree(renames)) return false;
    logger().info("  " + stem + ".tf to " + stem + ".tf.destroy");
    if (!dryRun()) fs::rename(path, path + ".destroy");
    if (withVariables) {
        logger().info("  " + stem + ".auto.tfvars to " + stem + ".auto.tfvars.destroy");
        if (!dryRun()) fs::rename(tfvarsName, tfvarsName + ".destroy");
    }
    return true;
}

// Takes the marked path, already ending in .tf.destroy, and deletes it for good, along with the
// marked variable file if there is one. Files that were never marked don't reach this point,
// because post_destory lists only the .tf.destroy ending.
bool removeVpc(const std::string& target_location, const std::string& path, const std::string& stem) {
    logger().info("  remove " + stem + ".tf.destroy");
    if (!dryRun()) fs::remove(path);
    const std::string tfvarsName = target_location + "/" + stem + ".auto.tfvars.destroy";
    if (isRegularFile(tfvarsName)) {
        logger().info("  remove " + stem + ".auto.tfvars.destroy");
        if (!dryRun()) fs::remove(tfvarsName);
    }
    return true;
}

// The reverse of markVpc, with the same clash check: if a new .tf or .auto.tfvars file has taken
// the old name meanwhile, neither marked file is moved.
bool unmarkVpc(const std::string& target_location, const std::string& path, const std::string& stem) {
    const std::string tfName = target_location + "/" + stem + ".tf";
    const std::string tfvarsName = target_location + "/" + stem + ".auto.tfvars.destroy";
    const std::string tfvarsTarget = target_location + "/" + stem + ".auto.tfvars";
    const bool withVariables = isRegularFile(tfvarsName);
    Renames renames = {{path, tfName}};
    if (withVariables) renames.emplace_back(tfvarsName, tfvarsTarget);
    if (!targetsAreFree(renames)) return false;
    logger().info("  " + stem + ".tf.destroy to " + stem + ".tf");
    if (!dryRun()) fs::rename(path, tfName);
    // Unlike the other two actions, a dry run says nothing of the variable file.
    if (withVariables && !dryRun()) {
        logger().info("  " + stem + ".auto.tfvars.destroy to " + stem + ".auto.tfvars");
        fs::rename(tfvarsName, tfvarsTarget);
    }
    return true;
}

// The regular expression "^[ ]*igw_id" replaced by "#igw_id".
std::string commentedGatewayLine(const std::string& line) {
    const auto start = line.find_first_not_of(' ');
    // Only spaces may come before the name; a tab or a '#' leaves the line as it is, so a line
    // already commented isn't commented again. A line of spaces only, or an empty one, gives npos.
    if (start == std::string::npos || line.compare(start, 6, "igw_id") != 0) return line;
    // The leading spaces are dropped: for "  igw_id = x" start is 2, and the text from position 8
    // on is kept, giving "#igw_id = x".
    return "#igw_id" + line.substr(start + 6);
}

// Copies in to out line by line with the gateway lines commented; LF, CR LF and a lone CR all
// end a line and are written as LF, a last line without an end stays without one.
void copyWithGatewayLinesCommented(std::istream& in, std::ostream& out, const std::string& name) {
    std::string line;
    char c = 0;
    while (in.get(c)) {
        if (c != '\n' && c != '\r') {
            line += c;
            continue;
        }
        // Swallows the LF of a CR LF pair so that it doesn't count as a second, empty line:
        // "a\r\nb" becomes "a\nb". At the end of the input peek gives no LF, and a lone CR ends
        // the line by itself.
        if (c == '\r' && in.peek() == '\n') in.get(c);
        out << commentedGatewayLine(line) << '\n';
        line.clear();
    }
    // The loop also ends at the normal end of the file; bad() singles out a real read error, which
    // would otherwise pass for a shorter file.
    if (in.bad()) throw fs::filesystem_error("cannot read", name + ".igwid", std::make_error_code(std::errc::io_error));
    if (!line.empty()) out << commentedGatewayLine(line);
    // Flushed before the check so that a write error still held back in the buffer, such as a full
    // disk, shows up here and not unnoticed in the destructor.
    out.flush();
    if (!out) throw fs::filesystem_error("cannot write", name, std::make_error_code(std::errc::io_error));
}

void rewriteWithGatewayLinesCommented(const std::string& name) {
    // The untouched file is only renamed: from here on it is the saved copy rigwid puts back.
    fs::rename(name, name + ".igwid");
    std::ifstream in(name + ".igwid", std::ios::binary);
    if (!in)
        throw fs::filesystem_error("cannot open", name + ".igwid", std::error_code(errno, std::generic_category()));
    // A new file is created under the old name, since the rename took the original away. If
    // anything fails from here on, the full original is still there as .igwid.
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    if (!out) throw fs::filesystem_error("cannot create", name, std::error_code(errno, std::generic_category()));
    copyWithGatewayLinesCommented(in, out, name);
}

// The account folder; the account id must be one plain name so that no YAML entry leads the
// command outside the output folder.
std::string accountFolder(const std::string& terraform_output, const Dict& account) {
    const std::string accountId = accountText(account);
    res::Globals::checkPlainName("account id", accountId);
    return terraform_output + "/" + accountId;
}

// With an id given, listVpcs returns at most one stem per account, so a non-empty result means
// that the account holds this VPC.
bool isVpcOfTheFile(const Dict& accounts_data, const std::string& vpcId) {
    const Dict& accounts = base::at(accounts_data, "account_info");
    return std::any_of(accounts.begin(), accounts.end(),
                       [&](const Dict& account) { return !listVpcs(account, vpcId).empty(); });
}

// Works through every account of the file, whatever --vpc says.
void downloadAccountFolders(const Dict& accounts_data, const std::string& terraform_output) {
    for (const Dict& account : base::at(accounts_data, "account_info"))
        Aws::downloadAllFiles(accounts_data, accountFolder(terraform_output, account));
}

}  // namespace

base::cmdline::Parser makeParser() {
    base::cmdline::Parser parser("kelvo.tfhelper", "A helper tool for managing account folder");
    parser.addPositional("file_path", "yaml_file_path");
    parser.addFlag("dry_run", {"--dry_run"}, "Dry run tfhelper logic and show what will be done");
    parser.addFlag("restore", {"--restore"}, "Unmarked the destroyed <vpc-id>.tf files");
    parser.addFlag("pre_destroy", {"--pre_destroy"}, "Marked the <vpc-id>.tf files to be destroyed");
    parser.addFlag("post_destroy", {"--post_destroy"},
                   "Remove the backed out <vpc-id>.tf and <vpc-id>.auto.tfvars files");
    parser.addOption("vpc", {"--vpc"}, "Back-out a specific vpc");
    // An empty id would select every VPC of the file.
    parser.refuseEmptyValue("vpc");
    parser.addFlag("s3download", {"--s3download"}, "Download the archived account folder from S3");
    parser.addFlag("force", {"-f", "--force"}, "force pre_destory");
    return parser;
}

// Does not return: it ends the command through base::Exit{1}, so callers need no return after it.
void usage() {
    logger().error("usage:");
    for (const char* line : {"kelvo.tfhelper --pre_destroy discovery.yaml",
                             "kelvo.tfhelper --pre_destroy <discovery>.yaml --vpc <vpc-id>",
                             "kelvo.tfhelper --post_destroy discovery.yaml",
                             "kelvo.tfhelper --post_destroy <discovery>.yaml --vpc <vpc-id>",
                             "kelvo.tfhelper --restore discovery.yaml",
                             "kelvo.tfhelper --restore discovery.yaml --vpc <vpc-id>",
                             "kelvo.tfhelper --s3download discovery.yaml"})
        logger().error(fmt::format("  {}", line));
    throw base::Exit{1};
}

int main(const std::vector<std::string>& argv) {
    // Drops the program name. The test for an empty argv keeps the start iterator from moving past
    // the end.
    const std::vector<std::string> words(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
    const Dict args = makeParser().parse(words);
    const std::string file_path = args["file_path"].get<std::string>();
    // Nothing is read or logged before the file is known to be there.
    CommandStart::requireRegularFile(file_path, "YAML File does not exist");
    const Dict accounts_data =
        CommandStart::loadYamlAndSetUpLogs(file_path, "kelvo.tfhelper " + fmt::to_string(fmt::join(words, " ")));

    const std::string terraform_output =
        base::textForm(base::at(base::at(accounts_data, "terraform"), "terraform_output"));
    // A download is a run of its own: it returns before the action flags are looked at, so nothing
    // is marked, removed or restored in the same run.
    if (args["s3download"].get<bool>()) {
        downloadAccountFolders(accounts_data, terraform_output);
        return 0;
    }
    const bool restoring = args["restore"].get<bool>();
    const bool marking = args["pre_destroy"].get<bool>();
    const bool removing = args["post_destroy"].get<bool>();
    // The three actions exclude each other, so the flags are added up as 0 or 1: --restore with
    // --pre_destroy gives 2 and ends in the usage lines.
    if (int(restoring) + int(marking) + int(removing) > 1) usage();
    if (!restoring && !marking && !removing) {
        logger().error("Pick an option: --pre_destroy, --post_destroy, or --restore");
        usage();
    }
    res::Globals::setDryRun(args["dry_run"].get<bool>());
    const std::optional<std::string> vpcId = optionalText(args["vpc"]);
    // A mistyped id would only give each account's "Nothing to ..." line, as for a VPC done.
    if (vpcId && !isVpcOfTheFile(accounts_data, *vpcId))
        logger().warning(fmt::format("**Alert** --vpc {} is no VPC of any account in {}", *vpcId, file_path));
    // Accounts are handled one after the other, and each folder is checked only when its turn
    // comes, so earlier accounts may already be changed when a later one stops the command.
    for (const Dict& account : base::at(accounts_data, "account_info")) {
        const std::string target_location = accountFolder(terraform_output, account);
        CommandStart::requireAccountFolder(target_location);
        if (removing) {
            post_destory(account, target_location, vpcId);
        } else if (marking) {
            pre_destroy(account, target_location, args);
        } else {
            restore(account, target_location, vpcId);
        }
    }
    return core::AppExitCode().getStatus();
}

void pre_destroy(const Dict& account, const std::string& target_location, const Dict& args) {
    logger().info("- Tag VPC TF files in " + accountText(account) + " for terraform destroy");
    const bool force = base::isTrue(base::at(args, "force"));
    // False when no file was selected and also when markVpc refused each one; in the second case
    // the "Nothing to tag" line follows the error lines.
    const bool tagged = forEachSelectedVpc(
        account, target_location, optionalText(base::at(args, "vpc")), ".tf",
        [&](const std::string& path, const std::string& stem) { return markVpc(target_location, path, stem, force); });
    if (!tagged) logger().info("  Nothing to tag");
}

void post_destory(const Dict& account, const std::string& target_location, const std::optional<std::string>& vpcId) {
    logger().info("- Remove the tagged VPC TF files in " + accountText(account));
    // Selects by the .tf.destroy ending, so this only finds VPCs that pre_destroy has marked
    // before.
    const bool removed = forEachSelectedVpc(
        account, target_location, vpcId, ".tf.destroy",
        [&](const std::string& path, const std::string& stem) { return removeVpc(target_location, path, stem); });
    if (!removed) logger().info("  Nothing to remove");
}

void restore(const Dict& account, const std::string& target_location, const std::optional<std::string>& vpcId) {
    logger().info("- Un-tag VPC TF files in " + accountText(account));
    const bool untagged = forEachSelectedVpc(
        account, target_location, vpcId, ".tf.destroy",
        [&](const std::string& path, const std::string& stem) { return unmarkVpc(target_location, path, stem); });
    if (!untagged) logger().info("  Nothing to un-tag");
}

bool isBeforeSwitchTraffic(const std::string& fname) { return Common::isBeforeSwitchTraffic(fname); }

// Builds the file stems in the order of the YAML: region "us-east-1" with VPC "vpc-1" gives
// "aws-us-east-1-vpc-1". With an id the search stops at its first match; an id the account doesn't
// hold gives an empty list, not an error.
std::vector<std::string> listVpcs(const Dict& account, const std::optional<std::string>& vpcId) {
    std::vector<std::string> stems;
    for (const Dict& region : base::at(account, "regions")) {
        const std::string regionName = base::textForm(base::at(region, "region"));
        for (const Dict& vpc : base::at(region, "vpcs")) {
            const std::string id = base::textForm(base::at(vpc, "vpc_id"));
            const std::string stem = "aws-" + regionName + "-" + id;
            if (!vpcId) {
                stems.push_back(stem);
            } else if (id == *vpcId) {
                return {stem};
            }
        }
    }
    return stems;
}

std::string removeprefix(const std::string& str, const std::string& prefix) {
    return str.starts_with(prefix) ? str.substr(prefix.size()) : str;
}

// Text without the ending comes back unchanged, and only one occurrence is taken off.
std::string removesuffix(const std::string& str, const std::string& suffix) {
    return str.ends_with(suffix) ? str.substr(0, str.size() - suffix.size()) : str;
}

// Works on the current directory and not on the YAML file's account folders, so it has to be run
// from inside the folder that holds the VPC files.
void cigwid() {
    for (const std::string& name : vpcFileNames(".", ".tf")) {
        // An existing saved copy means the file was already commented. Going on would rename the
        // commented file over that copy and lose the original lines.
        if (isPresent(name + ".igwid")) {
            logger().info(name + ".igwid already exists");
            continue;
        }
        logger().info(name + " -> " + name + ".igwid");
        if (!dryRun()) rewriteWithGatewayLinesCommented(name);
    }
}

// Undoes cigwid by moving each saved copy back, "aws-a.tf.igwid" to "aws-a.tf". On POSIX systems
// the rename replaces the commented file, so edits made to it since are lost. With the copy gone,
// cigwid can run on the file again.
void rigwid() {
    for (const std::string& copy : vpcFileNames(".", ".tf.igwid")) {
        const std::string name = removesuffix(copy, ".igwid");
        logger().info(copy + " -> " + name);
        if (!dryRun()) fs::rename(copy, name);
    }
}

void resetForTest() { resetAllForTest(); }

}  // namespace kelvo::_tfassist
