// AWS operations of the migration: transit gateways and the S3 backup of account folders.
#include "kelvo/aws.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "cloud/aws/s3transfer.hpp"
#include "kelvo/commonkit.hpp"

namespace kelvo {

namespace fs = std::filesystem;
using base::Dict;
using cloud::aws::ClientError;

namespace {

base::log::Logger& logger() { return base::log::getLogger("kelvo.aws"); }

// Ends with a slash, so a folder name can be appended directly.
const std::string kKeyRoot = "kelvo/";

// A setting that is absent, null or empty text counts as not given.
bool missing(const Dict& v) {
    // The type test comes first because get_ref throws on a value that is not a string. A number
    // or a boolean counts as given, even 0 or false.
    return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty());
}

// A string comes back unchanged; an account number that YAML read as a number goes through
// base::textForm.
std::string text(const Dict& v) { return v.is_string() ? v.get<std::string>() : base::textForm(v); }

bool endsWith(const std::string& s, std::string_view tail) { return s.ends_with(tail); }

// The folder name of the bucket layout: the text after the last "/".
std::string lastComponent(const std::string& path) {
    // "/work/acct1" gives "acct1" and a path without a slash gives itself, but "/work/acct1/"
    // gives empty text. Folder paths must therefore come without a trailing slash, or the account
    // name drops out of the bucket key.
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The account that must own the bucket, empty when not configured; object calls send it.
std::string bucketOwner(const Dict& yamlObj) {
    // An absent "aws" or "s3" section is read as an empty object, so the look-up can go on to the
    // next level.
    const Dict owner =
        base::get(base::get(base::get(yamlObj, "aws", Dict::object()), "s3", Dict::object()), "account");
    return missing(owner) ? std::string() : text(owner);
}

void addOwner(Dict& params, const std::string& owner) {
    // With an empty owner the parameter is left out, and S3 then answers whichever account owns
    // the bucket.
    if (!owner.empty()) params["ExpectedBucketOwner"] = owner;
}

// Terraform state, its backups and log copies never come back from the bucket.
bool skippedOnDownload(const std::string& key) {
    return endsWith(key, ".log") || endsWith(key, ".tfstate") || endsWith(key, ".backup");
}

// Tests the bare file name; walkFolder does the same for folder names. Log files pass here
// although skippedOnDownload holds them back, so they travel to the bucket but not back.
bool skippedOnUpload(const std::string& name) {
    return name.starts_with(".") || endsWith(name, ".tfstate") || endsWith(name, ".backup");
}

// A relative path stays below its base: not absolute and no ".." step.
bool staysInside(const std::string& relative) {
    if (relative.starts_with("/")) return false;
    std::istringstream parts(relative);
    // Whole steps are compared: "a..b/c" passes, while "a/../b" is refused even though it would
    // end up inside. Empty text passes too, which the folder's own marker object relies on.
    for (std::string part; std::getline(parts, part, '/');)
        if (part == "..") return false;
    return true;
}

// The folder's own files first, then each sub-folder depth first, in file-system order;
// dot folders and linked folders are not entered, an unreadable folder yields nothing.
void walkFolder(const std::string& root,
                const std::function<void(const std::string& root, const std::string& name)>& onFile) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return;
    // Names are collected before any callback runs, so the listing is complete before onFile or a
    // deeper walk starts, and files can be handed out ahead of folders.
    std::vector<std::string> files, folders;
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        // is_directory follows links, so a linked folder lands in this branch and is dropped by
        // the is_symlink test; entering it could loop forever. A link to a regular file does count
        // as a file below.
        if (entry.is_directory(ec)) {
            if (!name.starts_with(".") && !entry.is_symlink(ec)) folders.push_back(name);
        } else if (entry.is_regular_file(ec)) {
            files.push_back(name);
        }
    }
    for (const auto& name : files) onFile(root, name);
    for (const auto& name : folders) walkFolder(root + "/" + name, onFile);
}

void logErrorText(const std::exception& e) { logger().error(fmt::format("  {}", e.what())); }

}  // namespace

void Aws::setDryRun() { DryRun = true; }

void Aws::resetForTest() { DryRun = false; }

std::optional<std::string> Aws::getTgwId(cloud::aws::Client& ec2_client) {
    const base::Dict reply = ec2_client.call("DescribeTransitGateways");
    const base::Dict gateways = base::get(reply, "TransitGateways", base::Dict::array());
    // front() on an empty array is undefined, so this test has to come first.
    if (gateways.empty()) return std::nullopt;
    return base::at(gateways.front(), "TransitGatewayId").get<std::string>();
}

// --- S3 backup storage

cloud::aws::Client Aws::getS3Client(const std::string& accountNo, const std::string& s3RoleName,
                                    const std::string& s3Region) {
    // Account "123456789012" and role "backup" give "arn:aws:iam::123456789012:role/backup". The
    // credentials are temporary and are fixed in the client built from them.
    const Dict creds =
        Common::get_temp_creds_for_account("arn:aws:iam::" + accountNo + ":role/" + s3RoleName);
    return cloud::aws::Client(
        "s3", s3Region,
        {text(base::get(creds, "AccessKeyId", "")), text(base::get(creds, "SecretAccessKey", "")),
         text(base::get(creds, "SessionToken", ""))});
}

std::optional<cloud::aws::Client> Aws::getS3Access(const Dict& yamlObj) {
    const S3BucketInfo info = Common::getS3BucketInfo(yamlObj);
    // Only the settings are judged here. A role that cannot be assumed surfaces as an exception
    // from getS3Client, so nullopt means not configured rather than refused.
    if (missing(info.account) || missing(info.region) || missing(info.role_name)) return std::nullopt;
    return getS3Client(text(info.account), text(info.role_name), text(info.region));
}

Dict Aws::callOnce(cloud::aws::Client& client, const std::string& operation, const Dict& params) {
    Dict reply = client.call(operation, params);
    // AWS services differ in what they call the next-page token, so both names are tried, and one
    // error line is enough. The incomplete reply is still returned to the caller.
    for (const char* token : {"NextToken", "NextMarker"}) {
        const Dict next = base::get(reply, token);
        if (next.is_string() && !next.get_ref<const std::string&>().empty()) {
            logger().error(fmt::format("  **Error** not all items of {} in {} were read: the answer has a next page",
                                       operation, client.region()));
            break;
        }
    }
    return reply;
}

bool Aws::isBucketExist(cloud::aws::Client& s3, const std::string& bucket, const std::string& accountId) {
    try {
        s3.call("HeadBucket", {{"Bucket", bucket}, {"ExpectedBucketOwner", accountId}});
        return true;
    } catch (const ClientError& e) {
        logger().info(fmt::format("  S3 bucket {} {}", bucket, e.message()));
        // A HEAD answer has no body to carry an error code, so the status or a bare "404" may be
        // all there is; the named codes cover the other forms.
        const bool notFound = e.httpStatus() == 404 || e.code() == "404" || e.code() == "NoSuchBucket" ||
                              e.code() == "NotFound";
        // Rethrowing keeps the ClientError type, which createBucketIfneeded catches to stop before
        // it tries to create the bucket.
        if (!notFound) throw;
        return false;
    }
}

namespace {

// The downloaded YAML is read, and may be copied into the account folder, while the command
// runs; its private folder goes with the process.
void removeAtExit(const std::string& folder) {
    // Must be constructed before the handler below is registered: exit work runs in reverse order,
    // so the handler still finds the list alive. With the two statics swapped it would read a
    // destroyed vector.
    static std::vector<std::string> folders;
    // The initializer of a function-local static runs once, so the handler is registered on the
    // first call and later calls only extend the list.
    static const bool registered = [] {
        std::atexit([] {
            for (const auto& f : folders) {
                // The error_code form keeps a failed removal from throwing; an exception leaving
                // an exit handler would terminate the process.
                std::error_code ignored;
                fs::remove_all(f, ignored);
            }
        });
        return true;
    }();
    (void)registered;
    folders.push_back(folder);
}

// A private folder of our own that goes with the process: a fixed name in the shared /tmp
// could be planted or read by another user.
std::string privateFolder(const std::string& stem) {
    // mkdtemp overwrites the six X in place and makes the folder accessible to its owner only, so
    // the string must be writable. The stem "kelvo-yaml" becomes something like
    // "/tmp/kelvo-yaml-a1B2c3".
    std::string folder = (fs::temp_directory_path() / (stem + "-XXXXXX")).string();
    if (!::mkdtemp(folder.data()))
        throw std::runtime_error(fmt::format("cannot create {}: {}", folder, std::strerror(errno)));
    // Registered as soon as the folder exists, so it is also removed at a normal exit when a later
    // download fails.
    removeAtExit(folder);
    return folder;
}

// Answers false both when versioning is off and when the check fails, with a different log line
// for each, so a ClientError does not reach the caller.
bool isVersioned(cloud::aws::Client& s3, const std::string& bucket, const std::string& account) {
    try {
        const Dict reply =
            s3.call("GetBucketVersioning", {{"Bucket", bucket}, {"ExpectedBucketOwner", account}});
        // A bucket that never had versioning gets an answer without Status, and a suspended one
        // says "Suspended"; neither equals "Enabled".
        if (base::get(reply, "Status") == Dict("Enabled")) return true;
        logger().warning(
            fmt::format("  **Alert** versioning disabled for S3 bucket {} in {}", bucket, account));
    } catch (const ClientError& e) {
        logger().warning(fmt::format("  failed to check versioning for S3 bucket {} in {}", bucket, account));
        logErrorText(e);
    }
    return false;
}

// The bucket counts as closed only with all four flags on; the first one that is off ends the
// check with a single alert.
bool isClosedToPublic(cloud::aws::Client& s3, const std::string& bucket, const std::string& account) {
    const std::string alert = fmt::format(
        "  **Alert** S3 bucket {} in {} is NOT fully disabled for public access", bucket, account);
    try {
        const Dict reply =
            s3.call("GetPublicAccessBlock", {{"Bucket", bucket}, {"ExpectedBucketOwner", account}});
        const Dict config = base::get(reply, "PublicAccessBlockConfiguration", Dict::object());
        for (const char* flag :
             {"BlockPublicAcls", "IgnorePublicAcls", "BlockPublicPolicy", "RestrictPublicBuckets"}) {
            if (!base::isTrue(base::get(config, flag))) {
                logger().warning(alert);
                return false;
            }
        }
        return true;
    } catch (const ClientError& e) {
        // S3 answers with an error when the bucket has no public access block at all, so this path
        // gives the same alert as a flag that is off.
        logger().warning(alert);
        logErrorText(e);
        return false;
    }
}

bool createBucket(cloud::aws::Client& s3, const std::string& bucket, const std::string& account,
                  const std::string& region) {
    // ExpectedBucketOwner is not sent here, unlike in the other bucket calls, because a bucket
    // still to be created has no owner to compare.
    Dict params = {{"Bucket", bucket}};
    // us-east-1 is the one region that refuses its own name as a location constraint.
    if (region != "us-east-1") params["CreateBucketConfiguration"] = {{"LocationConstraint", region}};
    try {
        s3.call("CreateBucket", params);
    } catch (const ClientError& e) {
        logger().info(fmt::format("  failed to create S3 bucket {} in {}", bucket, account));
        logErrorText(e);
        return false;
    }
    logger().info(fmt::format("  created S3 bucket {} in account {}", bucket, account));
    return true;
}

}  // namespace

bool Aws::createBucketIfneeded(const Dict& yamlObj) {
    const Dict bucketName = Common::getS3BucketName(yamlObj);
    logger().info(fmt::format("- Check if S3 bucket {} exists", base::textForm(bucketName)));
    const S3BucketInfo info = Common::getS3BucketInfo(yamlObj);
    // Incomplete settings mean there is no bucket to prepare, which counts as success.
    if (missing(bucketName) || missing(info.account) || missing(info.region) || missing(info.role_name))
        return true;

    const std::string bucket = text(bucketName), account = text(info.account), region = text(info.region);
    // The check above covers the same three settings getS3Access tests, so the optional holds a
    // client and is dereferenced below without another test. If either check changes, the other
    // must follow.
    auto s3 = getS3Access(yamlObj);
    bool exists = false;
    try {
        // A plain false leads on to creation. An exception means the bucket's state is unknown or
        // it belongs to someone else, so the function gives up instead.
        exists = isBucketExist(*s3, bucket, account);
    } catch (const ClientError& e) {
        logErrorText(e);
        return false;
    }
    if (exists) {
        logger().info(fmt::format("  found S3 bucket {} in account {}", bucket, account));
        // An existing bucket is only inspected, not changed. Because of the short circuit, a
        // bucket without versioning is reported for that alone and its public access is not looked
        // at.
        return isVersioned(*s3, bucket, account) && isClosedToPublic(*s3, bucket, account);
    }
    if (!createBucket(*s3, bucket, account, region)) return false;
    // Both results are stored before they are combined, so a failure to block public access does
    // not keep versioning from being enabled. A bucket left half hardened is found as existing by
    // the next run, which only checks it.
    const bool bpa = blockPublicAccess(*s3, bucket, account);
    const bool ebv = enableBucketVersioning(*s3, bucket, account);
    return bpa && ebv;
}

// Sets the same four flags that isClosedToPublic reads; the two lists must stay in step, or a
// fresh bucket would fail the next run's check.
bool Aws::blockPublicAccess(cloud::aws::Client& s3, const std::string& bucket, const std::string& account) {
    try {
        s3.call("PutPublicAccessBlock", {{"Bucket", bucket},
                                         {"PublicAccessBlockConfiguration",
                                          {{"BlockPublicAcls", true},
                                           {"IgnorePublicAcls", true},
                                           {"BlockPublicPolicy", true},
                                           {"RestrictPublicBuckets", true}}},
                                         {"ExpectedBucketOwner", account}});
    } catch (const ClientError& e) {
        logger().info(fmt::format("  failed to block public access for S3 bucket {} in {}", bucket, account));
        logErrorText(e);
        return false;
    }
    logger().info(fmt::format("  blocked public access to S3 bucket {} in {}", bucket, account));
    return true;
}

// Writes the "Enabled" status that isVersioned compares against. A refused call is logged and
// returned as false, so the caller can finish its other step.
bool Aws::enableBucketVersioning(cloud::aws::Client& s3, const std::string& bucket,
                                 const std::string& account) {
    try {
        s3.call("PutBucketVersioning",
                {{"Bucket", bucket},
                 {"VersioningConfiguration", {{"MFADelete", "Disabled"}, {"Status", "Enabled"}}},
                 {"ExpectedBucketOwner", account}});
    } catch (const ClientError& e) {
        logger().info(fmt::format("  failed to enable versioning for S3 bucket {} in {}", bucket, account));
        logErrorText(e);
        return false;
    }
    logger().info(fmt::format("  enabled versioning for S3 bucket {} in {}", bucket, account));
    return true;
}

void Aws::uploadAllFiles(const std::string& stage, const Dict& yamlObj, const std::string& absolutePath) {
    logger().info(fmt::format("- Upload {} to S3", absolutePath));
    const Dict bucketName = Common::getS3BucketName(yamlObj);
    if (missing(bucketName)) {
        logger().warning("  **Alert** failed to read S3 bucket name for upload");
        return;
    }
    auto s3 = getS3Access(yamlObj);
    if (!s3) {
        logger().warning("  **Alert** failed to upload - no access to S3.");
        return;
    }
    const std::string bucket = text(bucketName), owner = bucketOwner(yamlObj);
    // The length of the parent path with its slash. For "/work/acct1" it is 11 - 5 = 6, so the
    // folder "/work/acct1/tmp" is cut to "acct1/tmp" and its files go under "kelvo/acct1/tmp/".
    const std::size_t pathLen = absolutePath.size() - lastComponent(absolutePath).size();
    // The log line comes before the dry-run test, so a dry run lists what would be sent.
    // Exceptions from the transfer are not caught, so one ends the walk and the log copies below
    // are not sent.
    auto upload = [&](const std::string& localPath, const std::string& key) {
        logger().info(fmt::format("  {} to {}", localPath, key));
        if (!DryRun) cloud::aws::s3::uploadFile(*s3, localPath, bucket, key, owner);
    };

    walkFolder(absolutePath, [&](const std::string& root, const std::string& name) {
        if (skippedOnUpload(name)) return;
        upload(root + "/" + name, kKeyRoot + root.substr(pathLen) + "/" + name);
    });

    // The logs are read from the Terraform output folder, which need not lie inside absolutePath,
    // so they are sent separately from the walk.
    const std::string logFolder =
        text(base::at(base::at(yamlObj, "terraform"), "terraform_output")) + "/log/";
    for (const char* name : {"kelvo.log", "kelvo.alert.log"}) {
        const std::string localPath = logFolder + name;
        if (!fs::exists(localPath)) continue;
        // Stage "discovery" gives "kelvo/acct1/tmp/discovery-kelvo.log". Each stage keeps its own
        // copy, and repeating a stage replaces it.
        upload(localPath, kKeyRoot + absolutePath.substr(pathLen) + "/tmp/" + stage + "-" + name);
    }
}

void Aws::listAllFiles(const std::string& bucket, const std::string& prefix, const std::string& contains,
                       cloud::aws::Client* s3, const std::function<bool(const S3Object&)>& onObject,
                       const std::string& expectedOwner) {
    if (!s3) {
        logger().warning("  **Alert** failed to listAllFiles - no access to S3.");
        return;
    }
    Dict params = {{"Bucket", bucket}, {"Prefix", prefix}};
    addOwner(params, expectedOwner);
    s3->paginate("ListObjectsV2", params, [&](const Dict& page) {
        for (const auto& entry : base::get(page, "Contents", Dict::array())) {
            const std::string key = base::at(entry, "Key").get<std::string>();
            // An empty `contains` is found at position 0 of any key, so it lets every object
            // through.
            if (key.find(contains) == std::string::npos) continue;
            // The false ends this page's loop and is also handed to paginate as the sign to stop.
            if (!onObject({key, base::get(entry, "LastModified")})) return false;
        }
        return true;
    });
}

void Aws::downloadBucketObj(const std::string& bucket, const std::string& dest, const std::string& prefix,
                            const std::string& key, cloud::aws::Client& s3,
                            const std::string& expectedOwner) {
    const auto refuse = [&](const std::string& why) {
        logger().error(fmt::format("    **Error** refused {}: {}", key, why));
    };
    // The prefix is tested first because the cut is only meaningful, and only within range, for a
    // key that starts with it. With prefix "kelvo/acct1/", the key "kelvo/acct1/../x" leaves
    // "../x" and is refused.
    if (!key.starts_with(prefix) || !staysInside(key.substr(prefix.size()))) {
        refuse("it leads outside " + dest);
        return;
    }
    const std::string filename = key.substr(prefix.size());
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is taken.
    // "tmp/a.yaml" gives "a.yaml" and "tmp/" gives empty text.
    const std::string lastPart = filename.substr(filename.rfind('/') + 1);
    // A folder marker names no file.
    const bool marker = filename.empty() || filename.ends_with("/");
    // A "." step passes staysInside, but as the last part it would name the folder itself rather
    // than a file in it.
    if (!marker && lastPart == ".") {
        refuse("it names no file in " + dest);
        return;
    }
    // For "tmp/a.yaml", 10 - 6 characters remain, so the folder is dest + "/tmp/"; for a name
    // without a slash it is dest itself.
    const std::string folder = dest + "/" + filename.substr(0, filename.size() - lastPart.size());
    std::error_code ec;
    fs::create_directories(folder, ec);
    // A failure, such as a plain file standing where a folder is needed, costs only this object;
    // the function returns and the caller's listing goes on.
    if (ec) {
        refuse(fmt::format("cannot make the folder {}: {}", folder, ec.message()));
        return;
    }
    // The folder has been made by now, so a marker brings back even a folder that holds no files.
    if (marker) return;
    const std::string dfile = dest + "/" + filename;
    if (fs::is_directory(dfile)) {
        refuse("it names the local folder " + dfile);
        return;
    }
    // Only presence is tested, not content: a local file wins over a differing backup, and a
    // repeated download fetches just what is still absent.
    if (fs::is_regular_file(dfile)) {
        logger().info("    file exist - skipped");
        return;
    }
    if (!DryRun) cloud::aws::s3::downloadFile(s3, bucket, key, dfile, expectedOwner);
}

void Aws::downloadAllFiles(const Dict& yamlObj, const std::string& target_location) {
    const Dict bucketName = Common::getS3BucketName(yamlObj);
    if (missing(bucketName)) {
        logger().warning("  **Alert** failed to read S3 bucket name for download");
        return;
    }
    const std::string bucket = text(bucketName), accountName = lastComponent(target_location);
    logger().info(fmt::format("- Download S3 {}/kelvo/{} to {}", bucket, accountName, target_location));
    // The closing slash keeps account "acct1" from also matching the objects of "acct10".
    const std::string s3BucketPrefix = kKeyRoot + accountName + "/";
    auto s3 = getS3Access(yamlObj);
    if (!s3) {
        logger().warning("  **Alert** failed to download - no access to S3.");
        return;
    }
    // Made only after the bucket name and the client are known, so a run without access leaves no
    // empty folder behind.
    fs::create_directories(target_location);
    const std::string owner = bucketOwner(yamlObj);
    listAllFiles(
        bucket, s3BucketPrefix, "", &*s3,
        [&](const S3Object& object) {
            // Returning true moves on to the next object; false would end the whole listing. The
            // callback returns true after a refused key as well, so one bad key does not stop the
            // restore.
            if (skippedOnDownload(object.key)) return true;
            logger().info(fmt::format("  {}", object.key));
            downloadBucketObj(bucket, target_location, s3BucketPrefix, object.key, *s3, owner);
            return true;
        },
        owner);
}

std::optional<std::string> Aws::downloadS3Yaml(const std::string& bucketStr) {
    logger().info("- Download YAML from S3");
    std::vector<std::string> bucketSpec;
    for (std::size_t start = 0;;) {
        const auto comma = bucketStr.find(',', start);
        // At the last part comma is npos, so the count is larger than the text left and substr
        // stops at the end. Parts are not trimmed, and "a,,c,d" counts as four with an empty
        // second one.
        bucketSpec.push_back(bucketStr.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // Empty input still yields one empty part, so it is reported as 1 component.
    if (bucketSpec.size() != 4) {
        logger().error(
            fmt::format("  s3_yaml_download should have 4 components - found {} instead", bucketSpec.size()));
        return std::nullopt;
    }
    const std::string& s3AccountNo = bucketSpec[0];
    const std::string& s3RoleName = bucketSpec[1];
    const std::string& s3Bucket = bucketSpec[2];
    const std::string& spokeAccount = bucketSpec[3];

    // Declared outside the try block so that the client outlives it; the optional allows it to be
    // filled in later.
    std::optional<cloud::aws::Client> s3;
    try {
        // The specification has no region part, so the client's region is fixed. A failure of any
        // standard exception type ends in the same error line, without its reason.
        s3.emplace(getS3Client(s3AccountNo, s3RoleName, "us-east-1"));
    } catch (const std::exception&) {
        logger().error("  Access to S3 failed");
        return std::nullopt;
    }
    const std::string key = kKeyRoot + spokeAccount + "/tmp/discovery.yaml";
    const std::string folder = privateFolder("kelvo-yaml");
    const std::string localPath = folder + "/discovery.yaml";
    try {
        // The account whose role was assumed is also the expected owner, so a bucket of the same
        // name in another account is refused.
        cloud::aws::s3::downloadFile(*s3, s3Bucket, key, localPath, s3AccountNo);
    } catch (const ClientError& e) {
        logger().error(e.what());
        // Removed at once rather than at exit; the exit handler then finds nothing there, which is
        // no error for remove_all. Other exceptions leave the folder to that handler.
        fs::remove_all(folder);
        return std::nullopt;
    }
    return localPath;
}

std::optional<std::string> Aws::downloadBucketObjPrivately(const Dict& yamlObj, const std::string& target_location,
                                                           const std::string& filename) {
    const Dict bucketName = Common::getS3BucketName(yamlObj);
    if (missing(bucketName)) {
        logger().warning("  **Alert** failed to read S3 bucket name for download");
        return std::nullopt;
    }
    auto s3 = getS3Access(yamlObj);
    if (!s3) {
        logger().warning("  **Alert** failed to download - no access to S3.");
        return std::nullopt;
    }
    // The local copy drops the sub-folders: "tmp/a.yaml" is stored as "a.yaml", so no folder has
    // to be made, while the key below keeps the full relative path.
    const std::string localPath = privateFolder("kelvo-backup") + "/" + lastComponent(filename);
    try {
        cloud::aws::s3::downloadFile(*s3, text(bucketName), kKeyRoot + lastComponent(target_location) + "/" + filename,
                                     localPath, bucketOwner(yamlObj));
    } catch (const ClientError& e) {
        // An absent backup is an ordinary answer, so it gives no log line. The new folder stays
        // empty until the process ends.
        if (e.code() == "NoSuchKey" || e.code() == "404") return std::nullopt;
        throw;
    }
    return localPath;
}

namespace {

// The backup of target_location/filename, under the key its folder's upload gives it.
struct BucketObj {
    cloud::aws::Client s3;
    std::string bucket;
    std::string key;
    std::string owner;
};

// nullopt after an alert line when no bucket is configured or no access to it can be had.
std::optional<BucketObj> bucketObj(const Dict& yamlObj, const std::string& target_location,
                                   const std::string& filename, const std::string& action) {
    const Dict bucketName = Common::getS3BucketName(yamlObj);
    if (missing(bucketName)) {
        logger().warning("  **Alert** cannot access S3 bucket for " + action);
        return std::nullopt;
    }
    auto s3 = Aws::getS3Access(yamlObj);
    if (!s3) {
        logger().warning("  **Alert** failed to " + action + " - no access to S3.");
        return std::nullopt;
    }
    // "/work/acct1" with "tmp/discovery.yaml" gives "kelvo/acct1/tmp/discovery.yaml", the key form
    // downloadS3Yaml reads. The client is moved, so the result owns it after the local optional is
    // gone.
    return BucketObj{std::move(*s3), text(bucketName), kKeyRoot + lastComponent(target_location) + "/" + filename,
                     bucketOwner(yamlObj)};
}

}  // namespace

void Aws::deleteBucketObj(const Dict& yamlObj, const std::string& target_location,
                          const std::string& filename) {
    logger().info(fmt::format("- Delete {} in S3", filename));
    auto obj = bucketObj(yamlObj, target_location, filename, "delete");
    // DryRun is tested only after bucketObj, so a dry run still checks the settings and assumes
    // the role, and reports the same alerts as a real one.
    if (!obj || DryRun) return;
    Dict params = {{"Bucket", obj->bucket}, {"Key", obj->key}};
    addOwner(params, obj->owner);
    // S3 also reports success for a key that does not exist. In a versioned bucket this adds a
    // delete marker and the earlier versions remain.
    obj->s3.call("DeleteObject", params);
}

void Aws::uploadBucketObj(const Dict& yamlObj, const std::string& target_location,
                          const std::string& filename) {
    logger().info(fmt::format("- Upload {} to S3", filename));
    auto obj = bucketObj(yamlObj, target_location, filename, "upload");
    if (!obj || DryRun) return;
    // In a versioned bucket the object replaced here stays available as an earlier version. The
    // local path and the key use the same filename, so both sides keep one layout.
    cloud::aws::s3::uploadFile(obj->s3, target_location + "/" + filename, obj->bucket, obj->key, obj->owner);
}

}  // namespace kelvo
