// The Azure credential factories: an application's tenant, client id and secret turned into
// a credential the Azure clients accept, or none.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cloud/azure/credentials.hpp"

namespace kelvo::arm::lib {

// A credential handle; null when none could be made. Its token() comes from the process-wide
// cache, renewed before it lapses, so a handle kept for a long run never sends a stale token.
using Credential = std::shared_ptr<const cloud::azure::ClientSecretCredential>;

// For the management clients: sends nothing until the first token is needed. Null when the
// tenant, the client id or the secret is absent or empty, or the tenant id is unusable.
Credential get_ad_cs_credential(const std::optional<std::string>& arm_tenant_id,
                                const std::optional<std::string>& arm_client_id,
                                const std::optional<std::string>& arm_client_secret);

// For direct REST calls (token()["access_token"]): as get_ad_cs_credential, but fetches a
// token at once, so a wrong secret shows here. A refusal or an unreachable login service is
// logged once at ERROR (never the secret) and gives null.
Credential get_ad_sp_credential(const std::optional<std::string>& arm_tenant_id,
                                const std::optional<std::string>& arm_client_id,
                                const std::optional<std::string>& arm_client_secret);

// The text to put between single quotes in a Resource Graph query: a quote or backslash in it
// is escaped, so the text cannot end the literal early.
std::string queryLiteralText(const std::string& text);

}  // namespace kelvo::arm::lib
