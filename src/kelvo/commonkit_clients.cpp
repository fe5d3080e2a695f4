// The AWS common library: role ARNs, temporary credentials and the AWS clients built from them.
#include "kelvo/commonkit.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "kelvo/commonkit_detail.hpp"

namespace kelvo {
namespace {

using base::Dict;
using commonkit_detail::contains;
using commonkit_detail::isSet;
using commonkit_detail::item;
using commonkit_detail::logger;
using commonkit_detail::textValue;

}  // namespace

// ---- AWS credentials and clients ----

namespace {

// Both parts are put into text here, so callers may pass the values straight from the YAML
// mapping. Account "123456789012" with role "admin" gives arn:aws:iam::123456789012:role/admin.
std::string roleArn(const Dict& accountId, const Dict& roleName) {
    return fmt::format("arn:aws:iam::{}:role/{}", base::textForm(accountId), base::textForm(roleName));
}

// Empty fields stay empty, which the client reads as "use the default chain".
cloud::aws::Credentials credentialsOf(const Dict& creds) {
    // All three keys must be present and hold text, even if empty: item throws a KeyError for an
    // absent one and textValue a TypeError for any other type. Keys without a session thus need an
    // empty SessionToken.
    return {textValue(item(creds, "AccessKeyId")), textValue(item(creds, "SecretAccessKey")),
            textValue(item(creds, "SessionToken"))};
}

// A pair of keys naming the owner of a transit gateway: both present and neither null.
bool namesOwner(const Dict& entry, std::string_view accountKey, std::string_view roleKey) {
    // The object test comes first, so a missing or null section answers false before any key is
    // looked up in it.
    return entry.is_object() && isSet(entry, accountKey) && isSet(entry, roleKey);
}

// Assumes the owner's role first, then builds an EC2 client in the region with the credentials
// just received. Nothing is cached: each call makes a new STS request.
cloud::aws::Client ownerEc2Client(const Dict& account, const Dict& role, const Dict& regionObj) {
    const Dict creds = Common::get_temp_creds_for_account(roleArn(account, role));
    return Common::get_ec2_resource_handler(textValue(item(regionObj, "region")), creds).client();
}

}  // namespace

std::string Common::get_role_arn(const Dict& account_info) {
    const Dict& accountId = item(account_info, "account_id");
    return roleArn(accountId, item(account_info, "role_name"));
}

// Takes the bare account id, where get_role_arn takes the mapping that holds it.
std::string Common::get_default_role_arn(const Dict& account_id) {
    return roleArn(account_id, DEFAULT_ROLE_NAME);
}

// The creds argument is the identity that asks for the role; left out, the STS client gets empty
// credentials and so uses the default chain. The result can go straight to the client builders
// below, which read its three fields through credentialsOf.
Dict Common::get_temp_creds_for_account(const std::string& role_arn, const std::string& region_name,
                                        const std::optional<Dict>& creds) {
    // Declared outside the try block because the Credentials lookup comes after it: a reply
    // without that key throws a KeyError that is not logged here.
    Dict reply;
    try {
        cloud::aws::Client sts("sts", region_name, creds ? credentialsOf(*creds) : cloud::aws::Credentials{});
        reply = sts.call("AssumeRole", {{"RoleArn", role_arn}, {"RoleSessionName", ROLE_SESSION_NAME}});
    } catch (const std::exception& e) {
        logger().error(fmt::format("**Error** {}", e.what()));
        // Rethrown unchanged, so callers can still tell the error types apart.
        throw;
    }
    return item(reply, "Credentials");
}

cloud::aws::resources::Ec2Resource Common::get_ec2_resource_handler(const std::string& aws_region,
                                                                    const Dict& creds) {
    return cloud::aws::resources::Ec2Resource(aws_region, credentialsOf(creds));
}

cloud::aws::resources::S3Resource Common::get_s3_resource_handler(const std::string& aws_region,
                                                                  const Dict& creds) {
    return cloud::aws::resources::S3Resource(aws_region, credentialsOf(creds));
}

cloud::aws::Client Common::get_dc_client_handler(const std::string& aws_region, const Dict& creds) {
    return cloud::aws::Client("directconnect", aws_region, credentialsOf(creds));
}

cloud::aws::Client Common::get_sq_client_handler(const std::string& aws_region, const Dict& creds) {
    return cloud::aws::Client("service-quotas", aws_region, credentialsOf(creds));
}

cloud::aws::Client Common::get_elbv2_client(const std::string& aws_region, const Dict& creds) {
    return cloud::aws::Client("elbv2", aws_region, credentialsOf(creds));
}

cloud::aws::Client Common::get_iam_client(const Dict& creds) {
    // IAM is global: its client has no region.
    return cloud::aws::Client("iam", "", credentialsOf(creds));
}

// Maps region names to transit gateway ids. A missing or null section gives an empty mapping, so
// getTgwInGivenRegion can search the result without a null test.
Dict Common::getTgwByRegion(const Dict& accounts_data) {
    const Dict tgw = base::get(accounts_data, "tgw");
    if (!tgw.is_object() || !isSet(tgw, "tgw_by_region")) return Dict::object();
    return tgw["tgw_by_region"];
}

Dict Common::getTgwInGivenRegion(const Dict& regionObj, const Dict& accounts_data, const Dict& accountId) {
    const Dict mapping = getTgwByRegion(accounts_data);
    Dict tgwId;
    const Dict& region = item(regionObj, "region");
    if (contains(mapping, textValue(region))) tgwId = item(mapping, textValue(region));
    // The region's own id wins over the shared mapping. Presence of the key decides, not its
    // value, so a null diy_tgw_id also replaces the mapped id and leads to the alert below.
    if (contains(regionObj, "diy_tgw_id")) tgwId = regionObj["diy_tgw_id"];
    // A missing gateway is only an alert; the null goes back to the caller, who has to handle it.
    if (tgwId.is_null()) {
        logger().warning(fmt::format("**Alert** missing tgw info for {} in {}", base::textForm(accountId),
                                     base::textForm(region)));
    }
    return tgwId;
}

cloud::aws::Client Common::getDiyEc2Client(const cloud::aws::Client& ec2_client, const Dict& regionObj,
                                           const Dict& accounts_data) {
    // Later owners replace earlier ones: the client passed in, then the owner named for all
    // regions, then the one named for this region. With both owners named, both roles are assumed
    // and the region's client is returned.
    cloud::aws::Client result = ec2_client;
    const Dict tgw = base::get(accounts_data, "tgw");
    if (namesOwner(tgw, "tgw_account", "tgw_role"))
        result = ownerEc2Client(tgw["tgw_account"], tgw["tgw_role"], regionObj);
    if (namesOwner(regionObj, "diy_tgw_account", "diy_tgw_role"))
        result = ownerEc2Client(regionObj["diy_tgw_account"], regionObj["diy_tgw_role"], regionObj);
    return result;
}

}  // namespace kelvo
