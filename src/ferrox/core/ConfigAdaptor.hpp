// A typed view of one VPC's NAT-gateway migration configuration, and where its backups live.
#pragma once

#include <string>

#include "base/value.hpp"

namespace ferrox::core {

// The VPC backup folder, "<backup root>/<account id>/<region>/<vpc id>", and its mirror in
// the backup bucket under "ferrox/<account id>/<region>/<vpc id>/".
class BackupDescriptor {
public:
    // ValueError when an id is not one plain path component.
    BackupDescriptor(const std::string& root, const std::string& accountId, const std::string& region,
                     const std::string& vpcId, base::Dict s3);

    // The folder as an absolute path, without a trailing separator.
    std::string getAbsolutePath() const;
    // True when a backup bucket is configured.
    bool hasBucket() const { return !s3_.is_null(); }
    // The bucket's name; empty without one.
    std::string bucket() const;
    // The account that must own the bucket; empty when the configuration does not say.
    std::string bucketOwner() const;
    // Every key of this folder starts with it; it ends with "/".
    const std::string& keyPrefix() const { return keyPrefix_; }

private:
    std::string path_;
    std::string keyPrefix_;
    base::Dict s3_;
};

// Missing keys are KeyErrors at construction, so a bad configuration fails before any work.
class ConfigAdaptor {
public:
    explicit ConfigAdaptor(const base::Dict& config);

    std::string vpc_id;
    std::string region;
    std::string aws_account_id;
    std::string aws_account_name;
    base::Dict spoke_gw_name;   // text, or null when the YAML names none
    std::string controller_ip;  // empty when the YAML names none
    base::Dict s3_bucket;       // text, or null without a backup bucket
    // 2: one spoke gateway per public NAT gateway; any other value: at most Globals::HS_LIMIT.
    int hs_mode;
    BackupDescriptor backup_descriptor;
};

}  // namespace ferrox::core
