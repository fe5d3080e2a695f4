// Removal of the switch-traffic revert file of every account, on the local disk and in the
// backup bucket.
#include <filesystem>
#include <system_error>

#include "base/error.hpp"
#include "kelvo/aws.hpp"
#include "kelvo/cleanupkit.hpp"

namespace kelvo {

using base::Dict;

namespace {

const std::string kRevertFile = "tmp/revert.json";

// The account id as one folder name below the output root; it never leads out of it.
std::string accountFolderName(const Dict& account) {
    const std::string id = base::textForm(base::at(account, "account_id"));
    if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos)
        throw base::ValueError("account_id '" + id + "' cannot name an account folder");
    return id;
}

}  // namespace

void CleanUp::deleteRevertFile(const Dict& accounts_data) {
    const std::string output =
        base::textForm(base::at(base::at(accounts_data, "terraform"), "terraform_output"));
    library().info("- Delete " + kRevertFile + " in local");
    if (DryRun || ReportOnly) {
        library().info("- Delete " + kRevertFile + " in s3");
        return;
    }
    for (const Dict& account : base::at(accounts_data, "account_info")) {
        const std::string folder = output + "/" + accountFolderName(account);
        const std::string local = folder + "/" + kRevertFile;
        std::error_code unknown, error;
        // A path that cannot be looked at counts as no file, as a missing one does.
        if (std::filesystem::is_regular_file(local, unknown) && !std::filesystem::remove(local, error) &&
            error)
            library().error("  Failed to delete the " + local + " file " + error.message());
        Aws::deleteBucketObj(accounts_data, folder, kRevertFile);
    }
}

}  // namespace kelvo
