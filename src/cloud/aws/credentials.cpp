// AWS credentials and the default chain that finds them.
#include "cloud/aws/credentials.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/log/log.hpp"
#include "base/text.hpp"
#include "base/value.hpp"
#include "cloud/aws/profile.hpp"
#include "cloud/aws/wire.hpp"
#include "cloud/http/http.hpp"
#include "cloud/http/url.hpp"

namespace cloud::aws {
namespace {

// Resolves credentials by asking sources in a fixed order: those given by the caller, the
// environment, the shared profile files, the container endpoint and the instance metadata service.
// A source returns nullopt to let the next one try, and throws when it is configured but unusable,
// which ends the search. Instance metadata differs: a failed connection or an unusable answer
// there counts as having no credentials. Only the two HTTP sources go through the process-wide
// cache, looking there before a fetch and storing after it; the environment and the files are
// consulted again on each resolution.
constexpr const char* kContainerHost = "http://169.254.170.2";
constexpr const char* kInstanceMetadataBase = "http://169.254.169.254/";
// Refetch this long before the expiry, so a long call never starts with credentials about
// to lapse.
constexpr auto kRefreshMargin = std::chrono::minutes(5);

base::log::Logger& logger() { return base::log::getLogger("kelvo.cloud.aws"); }

using base::text::env;
using base::text::lower;

// Credentials from a source that says when they lapse.
struct Expiring {
    Credentials credentials;
    // Empty when the answer gave no readable expiry; such an entry is served from the cache
    // without a time limit.
    std::optional<base::clock::TimePoint> expiry;
};

// The mutex covers single lookups and stores, not the fetch between them. Two threads that miss
// together both fetch, and the later store stays.
struct Cache {
    std::mutex mutex;
    std::map<std::string, Expiring> entries;
};

Cache& cache() {
    static Cache c;
    return c;
}

[[nodiscard]] std::optional<Credentials> cached(const std::string& source) {
    std::lock_guard lock(cache().mutex);
    const auto found = cache().entries.find(source);
    if (found == cache().entries.end()) return std::nullopt;
    // With an expiry of 12:00, the entry counts as a miss from 11:55 on. It stays in the map until
    // a new fetch replaces it, but is not used as a fallback if that fetch fails.
    if (found->second.expiry && base::clock::now() >= *found->second.expiry - kRefreshMargin)
        return std::nullopt;
    return found->second.credentials;
}

// Replaces any earlier entry for the source and hands the credentials back, so a fetch can store
// and return in one step.
Credentials remember(const std::string& source, const Expiring& fetched) {
    std::lock_guard lock(cache().mutex);
    cache().entries[source] = fetched;
    return fetched.credentials;
}

// Throws for the first missing half, the key id before the secret. A missing session token is
// accepted, since long-term keys have none.
void requireComplete(const Credentials& c, const std::string& source, const char* keyName,
                     const char* secretName) {
    if (c.accessKeyId.empty())
        throw CredentialRetrievalError(
            fmt::format("Partial credentials found in {}, missing: {}", source, keyName));
    if (c.secretAccessKey.empty())
        throw CredentialRetrievalError(
            fmt::format("Partial credentials found in {}, missing: {}", source, secretName));
}

[[nodiscard]] std::optional<Credentials> fromEnvironment() {
    Credentials c{env("AWS_ACCESS_KEY_ID"), env("AWS_SECRET_ACCESS_KEY"), env("AWS_SESSION_TOKEN")};
    if (c.sessionToken.empty()) c.sessionToken = env("AWS_SECURITY_TOKEN");
    // With neither half set, the next source gets its turn, even if a session token is present.
    // With just one half set, the check below throws instead of falling through to another
    // identity.
    if (c.accessKeyId.empty() && c.secretAccessKey.empty()) return std::nullopt;
    requireComplete(c, "env", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY");
    return c;
}

// A missing key and an empty value both give an empty string, so requireComplete treats them
// alike.
std::string setting(const ProfileSettings& settings, const std::string& key) {
    const auto found = settings.find(key);
    return found == settings.end() ? std::string() : found->second;
}

// Ways a profile can name its credentials besides keys. The SDKs try the first group before
// the keys of either file and credential_process between them; we run none of these flows,
// and taking keys or another source instead would act as the wrong principal.
constexpr const char* kBeforeKeys[] = {"role_arn", "web_identity_token_file", "sso_session", "sso_start_url"};
constexpr const char* kBetweenKeys[] = {"credential_process"};

// Presence alone is enough to throw, even with an empty value. No settings means the profile is
// not in that file, so there is nothing to reject. The key list is a template parameter because
// the two arrays differ in length.
template <typename Keys>
void rejectIndirect(const std::optional<ProfileSettings>& settings, const std::string& name,
                    const Keys& keys) {
    if (!settings) return;
    for (const char* key : keys)
        if (settings->count(key))
            throw CredentialRetrievalError(fmt::format(
                "The config profile ({}) gets its credentials through {}, which is not supported: give "
                "aws_access_key_id and aws_secret_access_key instead",
                name, key));
}

[[nodiscard]] std::optional<Credentials> fromProfile(const std::optional<ProfileSettings>& settings,
                                                     const std::string& source) {
    // The key id decides whether the profile holds keys at all. Without it the profile is passed
    // over, even if a secret is there; with it, a missing secret throws.
    if (!settings || !settings->count("aws_access_key_id")) return std::nullopt;
    Credentials c{setting(*settings, "aws_access_key_id"), setting(*settings, "aws_secret_access_key"),
                  setting(*settings, "aws_session_token")};
    if (c.sessionToken.empty()) c.sessionToken = setting(*settings, "aws_security_token");
    requireComplete(c, source, "aws_access_key_id", "aws_secret_access_key");
    return c;
}

[[nodiscard]] std::optional<Credentials> fromSharedFiles() {
    const std::string name = profileName();
    const auto credentialsFile = credentialsFileProfile(name);
    const auto configFile = configFileProfile(name);
    // A profile found in neither file is an error only when profileNamedByEnvironment() says it
    // was asked for; otherwise the chain goes on.
    if (!credentialsFile && !configFile) {
        if (profileNamedByEnvironment())
            throw CredentialRetrievalError(fmt::format("The config profile ({}) could not be found", name));
        return std::nullopt;
    }
    // Both files are checked before any key is read: role_arn in the config file throws even if
    // the credentials file has a complete key pair.
    rejectIndirect(credentialsFile, name, kBeforeKeys);
    rejectIndirect(configFile, name, kBeforeKeys);
    if (auto c = fromProfile(credentialsFile, "shared-credentials-file")) return c;
    // Reached only when the credentials file gave no keys. Keys there win over a
    // credential_process in either file, but credential_process wins over keys in the config file,
    // and so throws.
    rejectIndirect(credentialsFile, name, kBetweenKeys);
    rejectIndirect(configFile, name, kBetweenKeys);
    return fromProfile(configFile, "config-file");
}

// Parses the JSON both metadata services answer with; nullopt when it is not credentials.
[[nodiscard]] std::optional<Expiring> parseMetadataCredentials(const std::string& body) {
    // The last argument turns off parse exceptions. Malformed text gives a discarded value, which
    // is not an object and so ends in nullopt.
    const base::Dict doc = base::Dict::parse(body, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    auto text = [&doc](const char* key) {
        return doc.contains(key) && doc[key].is_string() ? doc[key].get<std::string>() : std::string();
    };
    // A Code is optional, but one that is present and not empty must be "Success".
    if (!text("Code").empty() && text("Code") != "Success") return std::nullopt;
    Expiring e{{text("AccessKeyId"), text("SecretAccessKey"), text("Token")}, std::nullopt};
    if (e.credentials.accessKeyId.empty() || e.credentials.secretAccessKey.empty()) return std::nullopt;
    if (const auto expiry = wire::parseTimestampText(text("Expiration")))
        e.expiry = base::clock::TimePoint(std::chrono::seconds(expiry->seconds));
    return e;
}

bool isLoopback(const std::string& host) {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// A full URI may only reach the container agent's own addresses, loopback, or HTTPS: the
// authorization token must not be sent anywhere else.
void checkContainerUri(const std::string& url) {
    const auto parsed = http::Url::parse(url);
    const std::string scheme = lower(parsed.scheme());
    if (scheme == "https") return;
    const std::string host = parsed.hostName();
    if (scheme == "http" &&
        (isLoopback(host) || host == "169.254.170.2" || host == "169.254.170.23" || host == "fd00:ec2::23"))
        return;
    throw CredentialRetrievalError(fmt::format(
        "Error when retrieving credentials from container-role: unsupported host '{}': only a loopback "
        "address, 169.254.170.2, 169.254.170.23 or fd00:ec2::23 (or HTTPS) is allowed",
        host));
}

std::string containerToken() {
    // The file takes precedence over the variable, and is read again for each fetch, so a replaced
    // token is picked up. A file that is named but unreadable throws instead of falling back to
    // the variable.
    if (const std::string file = env("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"); !file.empty()) {
        std::ifstream in(file);
        if (!in)
            throw CredentialRetrievalError(
                fmt::format("Error when retrieving credentials from container-role: cannot read {}", file));
        std::ostringstream text;
        text << in.rdbuf();
        // Line ends at the end of the file are dropped, so "abc\n" becomes "abc"; the caller
        // refuses a token that still holds one.
        std::string token = text.str();
        while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
        return token;
    }
    return env("AWS_CONTAINER_AUTHORIZATION_TOKEN");
}

[[nodiscard]] std::optional<Credentials> fromContainer() {
    const std::string relative = env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
    const std::string full = env("AWS_CONTAINER_CREDENTIALS_FULL_URI");
    if (relative.empty() && full.empty()) return std::nullopt;
    const std::string url = relative.empty() ? full : kContainerHost + relative;
    if (relative.empty()) checkContainerUri(url);
    // The URL is part of the cache key, so pointing the variables at another endpoint does not
    // return the old one's credentials.
    const std::string source = "container:" + url;
    // A hit returns before the token is read, so it needs neither the token file nor the network.
    if (auto c = cached(source)) return c;

    http::Request request;
    request.url = url;
    request.headers = {{"Accept", "application/json"}};
    if (const std::string token = containerToken(); !token.empty()) {
        // A line break in a header value would end the header and let the rest pass as further
        // headers.
        if (token.find_first_of("\r\n") != std::string::npos)
            throw CredentialRetrievalError(
                "Error when retrieving credentials from container-role: the authorization token holds a line "
                "break");
        request.headers.emplace_back("Authorization", token);
    }
    http::Options options;
    // Three attempts of at most 2 seconds each and two pauses of 1 second bound the whole loop to
    // about 8 seconds.
    options.connectTimeoutSeconds = 2;
    options.totalTimeoutSeconds = 2;
    std::string reason;
    // A refused connection, a status other than 200 and an answer without credentials are all
    // retried alike; reason keeps the last of them for the exception.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        if (attempt > 1) base::clock::sleep(base::clock::Seconds(1));
        try {
            const auto response = http::send(request, options);
            if (response.status == 200) {
                if (auto fetched = parseMetadataCredentials(response.body)) return remember(source, *fetched);
                reason = "the answer holds no credentials";
            } else {
                reason = fmt::format("HTTP status {}", response.status);
            }
        } catch (const http::ConnectionError& e) {
            reason = e.what();
        }
    }
    // The environment asked for this source, so its failure is reported and instance metadata is
    // not tried.
    throw CredentialRetrievalError(
        fmt::format("Error when retrieving credentials from container-role: {}", reason));
}

std::string instanceMetadataUrl(const std::string& path) {
    std::string base = env("AWS_EC2_METADATA_SERVICE_ENDPOINT");
    if (base.empty()) base = kInstanceMetadataBase;
    if (base.back() != '/') base += '/';
    return base + path;
}

// IMDSv2 only: a session token first, then the role and its credentials. Any failure means
// "no instance credentials here", as off EC2.
[[nodiscard]] std::optional<Credentials> fromInstanceMetadata() {
    // Only the word true, in any letter case, switches this source off; a value such as 1 does
    // not.
    if (lower(env("AWS_EC2_METADATA_DISABLED")) == "true") return std::nullopt;
    const std::string source = "imds:" + instanceMetadataUrl("");
    if (auto c = cached(source)) return c;
    http::Options options;
    // Kept short and without retries because off EC2 nothing may answer at this address. The three
    // requests take about 3 seconds at most.
    options.connectTimeoutSeconds = 1;
    options.totalTimeoutSeconds = 1;
    try {
        http::Request tokenRequest;
        tokenRequest.method = "PUT";
        tokenRequest.url = instanceMetadataUrl("latest/api/token");
        // Asks for a token that lasts 21600 seconds, which is 6 hours. It is not kept: each fetch
        // of credentials requests a new one.
        tokenRequest.headers = {{"x-aws-ec2-metadata-token-ttl-seconds", "21600"}};
        const auto token = http::send(tokenRequest, options);
        // The body is sent back as a header value below, so an empty one or one with a line break
        // is unusable.
        if (token.status != 200 || token.body.empty() ||
            token.body.find_first_of("\r\n") != std::string::npos) {
            logger().debug("instance metadata: no session token (HTTP status {})", token.status);
            return std::nullopt;
        }
        http::Request get;
        get.url = instanceMetadataUrl("latest/meta-data/iam/security-credentials/");
        get.headers = {{"x-aws-ec2-metadata-token", token.body}};
        const auto roles = http::send(get, options);
        // Only the first line is taken: "a\nb" gives "a". Without a line break the search returns
        // npos and substr keeps the whole body.
        const std::string role = roles.body.substr(0, roles.body.find_first_of("\r\n"));
        if (roles.status != 200 || role.empty()) return std::nullopt;
        // The same request is used again, so the session token header goes along with the role's
        // URL.
        get.url += role;
        const auto answer = http::send(get, options);
        if (answer.status != 200) return std::nullopt;
        if (auto fetched = parseMetadataCredentials(answer.body)) return remember(source, *fetched);
        logger().debug("instance metadata: the answer holds no credentials");
    } catch (const http::ConnectionError& e) {
        // Logged at debug level only, since a failed connection is the normal case off EC2.
        logger().debug("instance metadata: {}", e.what());
    }
    return std::nullopt;
}

}  // namespace

Credentials resolveCredentials(const Credentials& given) {
    // Given credentials are used as they are or refused when incomplete; a missing half is not
    // filled in from the chain.
    if (!given.empty()) {
        requireComplete(given, "explicit", "aws_access_key_id", "aws_secret_access_key");
        return given;
    }
    if (auto c = fromEnvironment()) return *c;
    if (auto c = fromSharedFiles()) return *c;
    if (auto c = fromContainer()) return *c;
    if (auto c = fromInstanceMetadata()) return *c;
    // Reached only when each source has returned nullopt; one that threw has already ended the
    // search.
    throw NoCredentialsError();
}

// The cache lives as long as the process, so without this a test could be served the credentials
// an earlier one fetched from the same URL.
void resetCredentialCacheForTest() {
    std::lock_guard lock(cache().mutex);
    cache().entries.clear();
}

}  // namespace cloud::aws
