// AWS operations of the migration: transit gateways and the S3 backup of account folders.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/value.hpp"
#include "cloud/aws/client.hpp"

namespace kelvo {

// One object of a bucket listing.
struct S3Object {
    std::string key;
    base::Dict lastModified;  // ISO-8601 text as the service reports it
};

class Aws {
public:
    Aws() = delete;

    // While set, the operations skip their changing calls (uploads, downloads, deletions)
    // and still log their lines. Only setDryRun changes it.
    static inline bool DryRun = false;
    static void setDryRun();

    // The first transit gateway AWS lists for the client's region, whatever its state;
    // nullopt when there is none. AWS errors reach the caller.
    static std::optional<std::string> getTgwId(cloud::aws::Client& ec2_client);

    // --- S3 backup storage. Objects live under "kelvo/<folder name>/<path in the folder>".

    // An S3 client for s3Region acting as the role; the role is always assumed through the
    // us-east-1 STS endpoint. Role assumption failures reach the caller.
    static cloud::aws::Client getS3Client(const std::string& accountNo, const std::string& s3RoleName,
                                          const std::string& s3Region);
    // The client from aws.s3 of the options; nullopt when account, role_name or region is
    // missing or empty.
    static std::optional<cloud::aws::Client> getS3Access(const base::Dict& yamlObj);

    // true when no complete bucket is configured, or the bucket exists and is versioned and
    // fully closed to the public, or it was created and hardened; false otherwise.
    static bool createBucketIfneeded(const base::Dict& yamlObj);
    // true when the bucket exists under the expected owner; false when it is not found.
    // Any other error answer (forbidden, another owner) is logged and rethrown: such a
    // bucket is unusable, and creating it would be wrong.
    static bool isBucketExist(cloud::aws::Client& s3, const std::string& bucket,
                              const std::string& accountId);
    static bool blockPublicAccess(cloud::aws::Client& s3, const std::string& bucket,
                                  const std::string& account);
    static bool enableBucketVersioning(cloud::aws::Client& s3, const std::string& bucket,
                                       const std::string& account);

    // Mirrors absolutePath (dot files and folders, Terraform state and backups left out) and
    // the run's two log files, as "<stage>-kelvo.log" and "<stage>-kelvo.alert.log" in tmp/.
    static void uploadAllFiles(const std::string& stage, const base::Dict& yamlObj,
                               const std::string& absolutePath);
    // Restores the folder's backup into target_location; existing files, log copies and
    // Terraform state are never written.
    static void downloadAllFiles(const base::Dict& yamlObj, const std::string& target_location);
    // Hands each object under prefix whose key contains `contains` to onObject, in listing
    // order; the next page is fetched only once the current one is consumed. onObject
    // returns false to stop. Without a client: an alert line and nothing listed.
    static void listAllFiles(const std::string& bucket, const std::string& prefix,
                             const std::string& contains, cloud::aws::Client* s3,
                             const std::function<bool(const S3Object&)>& onObject,
                             const std::string& expectedOwner = {});
    // Places one object of the prefix under dest. A key that would land outside dest is
    // refused with an error line.
    static void downloadBucketObj(const std::string& bucket, const std::string& dest,
                                  const std::string& prefix, const std::string& key, cloud::aws::Client& s3,
                                  const std::string& expectedOwner = {});
    // Fetches tmp/discovery.yaml of the spoke account's backup named by
    // "<s3_account>,<s3_role>,<s3_bucket>,<spoke_account>" into a new private folder;
    // the file's path, or nullopt with an error line.
    static std::optional<std::string> downloadS3Yaml(const std::string& bucketStr);
    // Removes the backup of target_location/filename.
    static void deleteBucketObj(const base::Dict& yamlObj, const std::string& target_location,
                                const std::string& filename);

    // Tests only: back to the state at start-up.
    static void resetForTest();
};

}  // namespace kelvo
