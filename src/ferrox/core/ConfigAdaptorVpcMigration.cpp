// The NAT-gateway migration configuration of one VPC, cut out of the migration YAML.
#include "ferrox/core/ConfigAdaptorVpcMigration.hpp"

#include <string>

#include <fmt/format.h>

#include "base/error.hpp"

namespace ferrox::core {
namespace {

using base::Dict;

// Gives a reference into the parent, not a copy, so the parent must outlive its use. Positions
// count from 0: a list of two entries accepts 0 and 1, and 2 is refused.
const Dict& entryAt(const Dict& parent, const char* listKey, std::size_t index) {
    const Dict& list = base::at(parent, listKey);
    if (!list.is_array() || index >= list.size())
        throw base::ValueError(fmt::format("{} has no entry at position {}", listKey, index));
    return list[index];
}

// Account ids may be written as numbers in the YAML; they are used as text.
std::string idText(const Dict& id) { return id.is_string() ? id.get<std::string>() : id.dump(); }

// Null, a number, "" and "  " are all blank. Only spaces are skipped, so text holding just a tab
// is not blank.
bool blank(const Dict& v) {
    return !v.is_string() || v.get<std::string>().find_first_not_of(' ') == std::string::npos;
}

// A section that is missing or is no mapping reads as an empty one. Lookups in optional sections
// then give null instead of an error.
Dict section(const Dict& accounts_data, const char* name) {
    const Dict s = base::get(accounts_data, name);
    return s.is_object() ? s : Dict::object();
}

// The name the controller knows the account by: the VPC's own, else the account's, else
// the default the controller gives an account registered by id.
std::string accountName(const Dict& account, const Dict& vpc, const std::string& accountId) {
    // The VPC comes first so that its name wins. With "  " at the VPC and "prod" at the account
    // the result is "prod"; with both blank, account 123 gives "aws-123".
    for (const Dict* entry : {&vpc, &account}) {
        const Dict name = base::get(*entry, "account_name");
        if (!blank(name)) return name.get<std::string>();
    }
    return "aws-" + accountId;
}

// Null is a valid result here and means that no role is assumed; AwsClientManager then uses empty
// credentials.
Dict roleArn(const Dict& accountId, const Dict& roleName) {
    if (accountId.is_null() || blank(roleName)) return nullptr;
    return fmt::format("arn:aws:iam::{}:role/{}", idText(accountId), roleName.get<std::string>());
}

// A bucket counts as configured only with both a name and a region. If either is blank the result
// is null, and S3BackupCmdV2 then leaves the backups local.
Dict backupBucket(const Dict& accounts_data) {
    const Dict s3 = base::get(section(accounts_data, "aws"), "s3");
    if (!s3.is_object() || blank(base::get(s3, "name")) || blank(base::get(s3, "region"))) return nullptr;
    const Dict account = base::get(s3, "account");
    // The YAML's "name" becomes "bucket" here. Account and role name stay optional: they are null
    // when absent, and a numeric account becomes text because readers accept only text.
    return Dict{{"bucket", s3["name"]},
                {"region", s3["region"]},
                {"account", account.is_null() ? Dict() : Dict(idText(account))},
                {"role_name", blank(base::get(s3, "role_name")) ? Dict() : s3["role_name"]}};
}

// The terraform section is needed only when no backup folder is set. With "out" as
// terraform_output the root is then "out/natgw_backups".
std::string backupRoot(const Dict& accounts_data) {
    const Dict dir = base::get(section(accounts_data, "config"), "natgw_backup_dir");
    if (!blank(dir)) return dir.get<std::string>();
    return base::at(base::at(accounts_data, "terraform"), "terraform_output").get<std::string>() +
           "/natgw_backups";
}

}  // namespace

ConfigAdaptorMultipleVpcMigration::ConfigAdaptorMultipleVpcMigration(const Dict& accounts_data,
                                                                     std::size_t aindex, std::size_t rindex,
                                                                     std::size_t vindex) {
    // Each step searches only inside the entry found before it, so the region position counts
    // within this account and the VPC position within this region.
    const Dict& account = entryAt(accounts_data, "account_info", aindex);
    const Dict& region = entryAt(account, "regions", rindex);
    const Dict& vpc = entryAt(region, "vpcs", vindex);
    const std::string accountId = idText(base::at(account, "account_id"));
    // With own keys configured, role_arn is null and role_name is not even looked up, so it may be
    // absent. Without them a missing role_name is an error, while a blank one gives a null
    // role_arn.
    const bool ownKeys =
        base::truthy(base::get(section(accounts_data, "norvalis"), "spoke_access_key_and_secret"));

    // The values are copied out of the YAML, so the configuration does not depend on accounts_data
    // after construction.
    config_ = Dict{
        {"version", "v2"},
        {"hs_mode", 1},
        {"controller_ip", base::get(section(accounts_data, "norvalis"), "controller_ip")},
        {"account",
         {{"account_id", accountId},
          {"account_name", accountName(account, vpc, accountId)},
          {"role_arn", ownKeys ? Dict() : roleArn(accountId, base::at(account, "role_name"))}}},
        {"region", base::at(region, "region")},
        {"vpc", {{"vpc_id", base::at(vpc, "vpc_id")}, {"spoke_gw_name", base::get(vpc, "spoke_gw_name")}}},
        {"backup", {{"folder", backupRoot(accounts_data)}, {"s3", backupBucket(accounts_data)}}}};
}

Dict ConfigAdaptorMultipleVpcMigration::getConfig() const { return config_; }

}  // namespace ferrox::core
