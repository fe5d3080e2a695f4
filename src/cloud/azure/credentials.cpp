// The client-secret credential: an app's secret traded for bearer tokens at the cloud's
// login service, cached process-wide.
#include "cloud/azure/credentials.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"
#include "cloud/aws/sigv4.hpp"
#include "cloud/aws/wire.hpp"
#include "cloud/azure/errors.hpp"
#include "cloud/azure/retry.hpp"

namespace cloud::azure {
namespace {

// Renew this long before the expiry, so a long operation never starts with a token about
// to lapse.
constexpr auto kRenewMargin = std::chrono::minutes(5);

// One entry per app and scope, locked on its own: many clients of one app wait for one
// token, and a slow login for one app holds up no other.
struct Entry {
    // Held by getToken through the whole login, so callers with the same key queue here and then
    // read the token the first of them fetched.
    std::mutex mutex;
    // Empty until a login has succeeded. A login that throws leaves the old value alone, and the
    // next caller tries again.
    std::optional<AccessToken> token;
};

// This mutex guards the map alone; what is inside an entry is guarded by the entry's own mutex.
// The shared_ptr lets a caller go on using an entry after the map has been cleared.
struct Cache {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Entry>> entries;
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive at once.
Cache& cache() {
    static Cache c;
    return c;
}

std::shared_ptr<Entry> entryFor(const std::string& key) {
    // Covers the lookup only and is released before getToken locks the entry, so a login under way
    // never blocks the map.
    std::lock_guard lock(cache().mutex);
    // For a new key operator[] inserts a null pointer, which the next line fills under the same
    // lock; two threads can't end up with different entries for one key.
    auto& entry = cache().entries[key];
    if (!entry) entry = std::make_shared<Entry>();
    return entry;
}

// requestToken puts the tenant into the URL path without encoding it, so characters such as '/' or
// '?' must be turned away here.
bool validTenant(const std::string& tenant) {
    if (tenant.empty()) return false;
    // The unsigned type matters: std::isalnum is undefined for the negative values a plain char
    // may hold.
    for (unsigned char c : tenant)
        if (!std::isalnum(c) && c != '-' && c != '.') return false;
    return true;
}

// Without a line break find gives npos and the whole text stays. "Denied\r\nTrace" becomes
// "Denied".
std::string firstLine(std::string text) {
    text = text.substr(0, text.find('\n'));
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
}

// The login service's own error shape; the text never holds the request body.
ClientAuthenticationError authenticationError(const http::Response& response, const http::Request& request,
                                              std::string text) {
    // code stays empty and fromBody false, so what() is the bare text without a "(None)" prefix.
    ErrorFields f;
    f.status = response.status;
    f.method = request.method;
    f.url = http::redactedUrl(request.url);
    f.message = std::move(text);
    return ClientAuthenticationError(std::move(f));
}

[[noreturn]] void refused(const http::Response& response, const http::Request& request) {
    // With exceptions turned off, a body that isn't JSON gives a discarded value, fails is_object
    // and ends in the plain HTTP status message below.
    const auto doc = base::Dict::parse(response.body, nullptr, false);
    if (doc.is_object() && doc.contains("error") && doc["error"].is_string()) {
        const auto description = doc.value("error_description", std::string());
        throw authenticationError(response, request,
                                  fmt::format("{}: {}", doc["error"].get<std::string>(), firstLine(description)));
    }
    throw authenticationError(response, request,
                              fmt::format("token request refused: HTTP {} {}", response.status,
                                          reasonPhrase(response.status)));
}

// Takes 3599 as well as "3599". Text that doesn't start with a number, a fraction or null gives
// nullopt.
std::optional<long> secondsOf(const base::Dict& value) {
    if (value.is_number_integer()) return value.get<long>();
    if (value.is_string()) {
        try {
            return std::stol(value.get<std::string>());
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}

}  // namespace

ClientSecretCredential::ClientSecretCredential(std::string tenantId, std::string clientId,
                                               std::string clientSecret, Cloud cloud,
                                               std::shared_ptr<Transport> transport)
    : tenantId_(std::move(tenantId)),
      clientId_(std::move(clientId)),
      clientSecret_(std::move(clientSecret)),
      cloud_(std::move(cloud)),
      transport_(std::move(transport)) {
    // Tests the member, because the parameter has already been moved from.
    if (!validTenant(tenantId_))
        throw base::ValueError(
            "Invalid tenant id provided: it may hold letters, digits, '-' and '.' only");
}

AccessToken ClientSecretCredential::getToken() const {
    // The secret's hash keys the cache, so a changed secret never gets the old token.
    const std::string key = fmt::format("{}\n{}\n{}\n{}\n{}", cloud_.authorityHost, tenantId_, clientId_,
                                        cloud_.tokenScope, aws::sha256Hex(clientSecret_));
    const auto entry = entryFor(key);
    std::lock_guard lock(entry->mutex);
    // A token that expires at 12:00 is handed out until just before 11:55; from then on the caller
    // holding the lock fetches a new one.
    if (entry->token && base::clock::now() < entry->token->expiresOn - kRenewMargin) return *entry->token;
    entry->token = requestToken();
    return *entry->token;
}

// expires_in is the lifetime as granted, not the time left: a token granted for 3600 seconds still
// says 3600 when read from the cache ten minutes later. Use expires_on to judge its age.
base::Dict ClientSecretCredential::token() const {
    const auto t = getToken();
    const auto expiresOn = std::chrono::duration_cast<std::chrono::seconds>(t.expiresOn.time_since_epoch());
    return {{"access_token", t.token},
            {"token_type", "Bearer"},
            {"expires_in", t.expiresIn},
            {"expires_on", static_cast<long long>(expiresOn.count())}};
}

AccessToken ClientSecretCredential::requestToken() const {
    http::Request request;
    request.method = "POST";
    request.url = fmt::format("{}/{}/oauth2/v2.0/token", cloud_.authorityHost, tenantId_);
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
    // Encoding keeps a '&' or '=' inside the secret from being read as a field separator.
    request.body = fmt::format("grant_type=client_credentials&client_id={}&client_secret={}&scope={}",
                               aws::wire::formEncode(clientId_), aws::wire::formEncode(clientSecret_),
                               aws::wire::formEncode(cloud_.tokenScope));
    http::Options options;
    options.caBundle = cloud_.caBundle;
    // Made once, outside the loop, so that it counts the attempts of the whole login.
    Retries retries(request.method);
    http::Response response;
    for (;;) {
        // Taken before sending, so the expiry errs on the early side: asked at 10:00:00, answered
        // at 10:00:04 with 3600 seconds, the token counts as expiring at 11:00:00.
        const auto asked = base::clock::now();
        response = transport_->send(request, options);
        if (response.status < 400) {
            const auto doc = base::Dict::parse(response.body, nullptr, false);
            if (!doc.is_object() || !doc.contains("access_token") || !doc["access_token"].is_string())
                throw authenticationError(response, request, "token answer without an access_token");
            const auto expiresIn = secondsOf(doc.value("expires_in", base::Dict()));
            if (!expiresIn) throw authenticationError(response, request, "token answer without a usable expires_in");
            AccessToken t;
            t.token = doc["access_token"].get<std::string>();
            t.expiresIn = *expiresIn;
            t.expiresOn = asked + std::chrono::seconds(t.expiresIn);
            return t;
        }
        const auto wait = retries.afterAnswer(response);
        // refused never returns, so wait holds a value from here on.
        if (!wait) refused(response, request);
        announceAndWait(request.method, request.url, std::to_string(response.status), retries.retried(), *wait);
    }
}

// An entry that a running getToken still holds stays alive through its shared_ptr; later calls get
// a fresh one.
void resetTokenCacheForTest() {
    std::lock_guard lock(cache().mutex);
    cache().entries.clear();
}

}  // namespace cloud::azure
