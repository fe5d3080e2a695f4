// A typed view of one VPC's NAT-gateway migration configuration, and where its backups live.
#include "ferrox/core/ConfigAdaptor.hpp"

#include <filesystem>

#include "base/error.hpp"
#include "kelvo/res/Globals.hpp"

namespace ferrox::core {
namespace {

using base::Dict;

// A missing key fails in base::at, and a value of another type, such as an unquoted number, fails
// here with the key's name in the message.
std::string text(const Dict& parent, const char* key) {
    const Dict& v = base::at(parent, key);
    if (!v.is_string()) throw base::TypeError(std::string("configuration key '") + key + "' is not text");
    return v.get<std::string>();
}

BackupDescriptor descriptorOf(const Dict& config) {
    const Dict& backup = base::at(config, "backup");
    return BackupDescriptor(text(backup, "folder"), text(base::at(config, "account"), "account_id"),
                            text(config, "region"), text(base::at(config, "vpc"), "vpc_id"),
                            base::get(backup, "s3"));
}

}  // namespace

BackupDescriptor::BackupDescriptor(const std::string& root, const std::string& accountId,
                                   const std::string& region, const std::string& vpcId, Dict s3)
    : s3_(std::move(s3)) {
    // The three values become folder names and parts of the key prefix, so they are checked before
    // either is built. A separator in one of them would shift the levels below it.
    for (const auto& [what, id] :
         {std::pair{"account id", &accountId}, {"region", &region}, {"VPC id", &vpcId}})
        kelvo::res::Globals::checkPlainName(what, *id);
    // A relative root is resolved against the working directory now, so a later change of
    // directory does not move the folder. With root "backups" in /work, account 123, region r and
    // VPC vpc-1, the path is /work/backups/123/r/vpc-1.
    const auto folder = std::filesystem::absolute(std::filesystem::path(root) / accountId / region / vpcId);
    // Normalising works on the text alone, without touching the disk: "." and ".." in the root are
    // folded away, so /work/x/../b becomes /work/b.
    path_ = folder.lexically_normal().string();
    // Built from the same three ids as the folder but without the root, so a changed local root
    // leaves the place in the bucket as it was.
    keyPrefix_ = "ferrox/" + accountId + "/" + region + "/" + vpcId + "/";
}

std::string BackupDescriptor::getAbsolutePath() const { return path_; }

std::string BackupDescriptor::bucket() const { return hasBucket() ? text(s3_, "bucket") : std::string(); }

std::string BackupDescriptor::bucketOwner() const {
    // A configured bucket may have a null account, which gives empty text just as a missing bucket
    // does.
    const Dict owner = hasBucket() ? base::get(s3_, "account") : Dict();
    return owner.is_string() ? owner.get<std::string>() : std::string();
}

// The optional members are tested before they are read with [], because the configuration is const
// and [] cannot add a missing key to it. The descriptor is built from the same map, so its checks
// on the ids also run during this construction.
ConfigAdaptor::ConfigAdaptor(const Dict& config)
    : vpc_id(text(base::at(config, "vpc"), "vpc_id")),
      region(text(config, "region")),
      aws_account_id(text(base::at(config, "account"), "account_id")),
      aws_account_name(text(base::at(config, "account"), "account_name")),
      spoke_gw_name(base::get(base::at(config, "vpc"), "spoke_gw_name")),
      controller_ip(base::get(config, "controller_ip").is_string()
                        ? config["controller_ip"].get<std::string>()
                        : std::string()),
      s3_bucket(base::get(base::at(config, "backup"), "s3").is_null() ? Dict()
                                                                      : config["backup"]["s3"]["bucket"]),
      hs_mode(base::at(config, "hs_mode").get<int>()),
      backup_descriptor(descriptorOf(config)) {}

}  // namespace ferrox::core
