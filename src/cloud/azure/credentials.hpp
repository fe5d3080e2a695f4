// The client-secret credential: an app's secret traded for bearer tokens at the cloud's
// login service, cached process-wide so that a new credential per call costs no new token.
#pragma once

#include <memory>
#include <string>

#include "base/clock.hpp"
#include "base/value.hpp"
#include "cloud/azure/cloud.hpp"
#include "cloud/azure/transport.hpp"

namespace cloud::azure {

struct AccessToken {
    std::string token;
    base::clock::TimePoint expiresOn;
    long expiresIn = 0;  // seconds, as the login service granted them
};

class ClientSecretCredential {
public:
    // A tenant id of anything but letters, digits, '-' and '.' is a base::ValueError (it
    // becomes part of the login URL). Makes no request.
    ClientSecretCredential(std::string tenantId, std::string clientId, std::string clientSecret,
                           Cloud cloud = cloudFromEnvironment(),
                           std::shared_ptr<Transport> transport = defaultTransport());

    // A token for the cloud's Resource Manager scope: the cached one until five minutes
    // before it lapses, else a new one (OAuth2 client-credentials grant against
    // {authority}/{tenant}/oauth2/v2.0/token). A refusal is a ClientAuthenticationError.
    AccessToken getToken() const;
    // The same token as {access_token, token_type, expires_in, expires_on}.
    base::Dict token() const;

    const Cloud& cloud() const { return cloud_; }
    const std::string& tenantId() const { return tenantId_; }
    const std::string& clientId() const { return clientId_; }
    const std::shared_ptr<Transport>& transport() const { return transport_; }

private:
    AccessToken requestToken() const;

    std::string tenantId_, clientId_, clientSecret_;
    Cloud cloud_;
    std::shared_ptr<Transport> transport_;
};

// Tests only: forget every cached token.
void resetTokenCacheForTest();

}  // namespace cloud::azure
