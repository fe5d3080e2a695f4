// The Azure credential factories over the client-secret credential of the Azure client.
#include "kelvo/arm/lib/arm_utils.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log/log.hpp"
#include "cloud/azure/errors.hpp"
#include "cloud/http/http.hpp"

namespace kelvo::arm::lib {
namespace {

// Turns an application's tenant, client id and secret into a shared credential handle, giving null
// instead of an exception for the failures it expects, so callers must test the handle. Both
// factories build it through makeCredential; the second also fetches a token to prove that the
// login works. The escaping of query text stands apart from them.
base::log::Logger& logger() { return base::log::getLogger("kelvo.arm.lib.arm_utils"); }

// Absent and empty count alike.
bool given(const std::optional<std::string>& value) { return value && !value->empty(); }

// An empty secret is never sent: the login service would only refuse it.
Credential makeCredential(const std::optional<std::string>& tenant, const std::optional<std::string>& client,
                          const std::optional<std::string>& secret) {
    // Returns null without a log line, unlike the rejected value below, so reporting a missing
    // setting is left to the caller.
    if (!given(tenant) || !given(client) || !given(secret)) return nullptr;
    try {
        return std::make_shared<const cloud::azure::ClientSecretCredential>(*tenant, *client, *secret);
    } catch (const base::ValueError& e) {
        logger().error(fmt::format("**Error** {}", e.what()));
        return nullptr;
    }
}

}  // namespace

Credential get_ad_cs_credential(const std::optional<std::string>& arm_tenant_id,
                                const std::optional<std::string>& arm_client_id,
                                const std::optional<std::string>& arm_client_secret) {
    return makeCredential(arm_tenant_id, arm_client_id, arm_client_secret);
}

Credential get_ad_sp_credential(const std::optional<std::string>& arm_tenant_id,
                                const std::optional<std::string>& arm_client_id,
                                const std::optional<std::string>& arm_client_secret) {
    auto credential = makeCredential(arm_tenant_id, arm_client_id, arm_client_secret);
    if (!credential) return nullptr;
    // The token itself is dropped: fetching it is the test. Only a refusal and a connection
    // failure become null; other exceptions reach the caller. Reading *arm_client_id in the
    // handlers is valid because makeCredential gives null without a client id.
    try {
        (void)credential->getToken();
        return credential;
    } catch (const cloud::azure::HttpResponseError& e) {
        // what() holds the login service's error code and the first line of its description.
        logger().error(fmt::format("**Error** Azure login of application {} refused: {}", *arm_client_id, e.what()));
    } catch (const cloud::http::ConnectionError& e) {
        logger().error(fmt::format("**Error** Azure login of application {} failed: {}", *arm_client_id, e.what()));
    }
    return nullptr;
}

std::string queryLiteralText(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        // o'neil becomes o\'neil, and a\b becomes a\\b. The backslash needs its own escape: a text
        // ending in one would otherwise turn the closing quote into part of the literal.
        if (c == '\'' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

}  // namespace kelvo::arm::lib
