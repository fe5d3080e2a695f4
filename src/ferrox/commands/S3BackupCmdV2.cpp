// Copies a VPC backup folder to its place in the backup bucket and back.
#include "ferrox/commands/S3BackupCmdV2.hpp"

#include <algorithm>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log/log.hpp"
#include "cloud/aws/s3transfer.hpp"
#include "ferrox/core/Globals.hpp"
#include "kelvo/aws.hpp"

namespace ferrox::commands {
namespace {

namespace fs = std::filesystem;

base::log::Logger& logger() { return base::log::getLogger("ferrox.commands.S3BackupCmdV2"); }

// The relative path of a key below the prefix, refused when it could leave the folder.
fs::path relativePathOf(const std::string& key, const std::string& prefix) {
    // The key must start with the prefix, as the keys listed under it do: with prefix
    // "ferrox/1/r/v/", the key "ferrox/1/r/v/sub/a.json" gives "sub/a.json". A key shorter than
    // the prefix makes substr throw std::out_of_range.
    const fs::path relative(key.substr(prefix.size()));
    for (const auto& part : relative)
        if (part == ".." || part == "." || part.empty())
            throw base::ValueError(fmt::format("backup object {} leads outside its folder", key));
    return relative;
}

}  // namespace

S3BackupCmdV2::S3BackupCmdV2(cloud::aws::Client s3_client, core::BackupDescriptor backup_descriptor)
    : s3_(std::move(s3_client)), descriptor_(std::move(backup_descriptor)) {}

void S3BackupCmdV2::upload() {
    const std::string folder = descriptor_.getAbsolutePath();
    // Tested first because bucket() is empty without a bucket, so nothing below could name a
    // destination.
    if (!descriptor_.hasBucket()) {
        logger().info(fmt::format("  No backup bucket: {} stays local", folder));
        return;
    }
    logger().info(fmt::format("  Upload {} to {}/{}", folder, descriptor_.bucket(), descriptor_.keyPrefix()));
    // Needed because recursive_directory_iterator throws on a missing folder. The line logged
    // above still shows which folder was meant.
    if (!fs::is_directory(folder)) return;
    // The iterator gives entries in no specified order. Collecting and sorting them makes the log
    // and the order of uploads repeatable for the same folder.
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        // The prefix already ends with "/", so none is added, and generic_string() writes "/" on
        // every platform as the keys need. With prefix "ferrox/1/r/v/", the file sub/a.json of the
        // folder becomes "ferrox/1/r/v/sub/a.json".
        const std::string key = descriptor_.keyPrefix() + fs::relative(file, folder).generic_string();
        logger().info(fmt::format("    {}", key));
        // Comes after the log line, so a dry run still lists each key it would write.
        if (core::Globals::dry_run) continue;
        cloud::aws::s3::uploadFile(s3_, file.string(), descriptor_.bucket(), key, descriptor_.bucketOwner());
    }
}

void S3BackupCmdV2::download() {
    const std::string folder = descriptor_.getAbsolutePath();
    if (!descriptor_.hasBucket()) {
        logger().info(fmt::format("  No backup bucket: {} stays local", folder));
        return;
    }
    logger().info(
        fmt::format("  Download {}/{} to {}", descriptor_.bucket(), descriptor_.keyPrefix(), folder));
    // The listing only collects pairs of key and relative path. Files are written in the loop
    // below, so an exception from relativePathOf ends the download while the local folder is still
    // untouched.
    std::vector<std::pair<std::string, fs::path>> objects;
    kelvo::Aws::listAllFiles(
        descriptor_.bucket(), descriptor_.keyPrefix(), "", &s3_,
        [&](const kelvo::S3Object& object) {
            // A folder marker names no file.
            if (!object.key.ends_with("/"))
                objects.emplace_back(object.key, relativePathOf(object.key, descriptor_.keyPrefix()));
            return true;
        },
        descriptor_.bucketOwner());
    for (const auto& [key, relative] : objects) {
        const fs::path target = fs::path(folder) / relative;
        logger().info(fmt::format("    {}", key));
        // Keys are flat text, so the sub-folders they imply may not exist locally, nor the backup
        // folder itself. Directories that already exist are no error.
        fs::create_directories(target.parent_path());
        cloud::aws::s3::downloadFile(s3_, descriptor_.bucket(), key, target.string(),
                                     descriptor_.bucketOwner());
    }
}

}  // namespace ferrox::commands
