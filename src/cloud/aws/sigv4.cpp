// AWS Signature Version 4: signs an HTTP request in place.
#include "cloud/aws/sigv4.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <strings.h>

#include "base/text.hpp"
#include "cloud/http/url.hpp"

namespace cloud::aws {
namespace {

// Headers a proxy or the HTTP stack may change on the way: never signed.
constexpr std::array<const char*, 11> kUnsignedHeaders{"connection",
                                                       "expect",
                                                       "keep-alive",
                                                       "proxy-authenticate",
                                                       "proxy-authorization",
                                                       "te",
                                                       "trailer",
                                                       "transfer-encoding",
                                                       "upgrade",
                                                       "user-agent",
                                                       "x-amzn-trace-id"};

// Two digits per byte, high half first: byte 0x4f becomes "4f". The signature needs lower case, as
// the digits table has it.
std::string hex(const unsigned char* data, size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(size * 2, '0');
    for (size_t i = 0; i < size; ++i) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 0x0f];
    }
    return out;
}

using Digest = std::array<unsigned char, 32>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Fetched once: looking SHA-256 up by name, as each one-shot digest or HMAC call does, costs
// more than hashing a request.
const EVP_MD* sha256() {
    // Static initialisation runs once and is thread-safe. A failed fetch is kept as well, so each
    // later call throws again instead of retrying.
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!md) throw std::runtime_error("the crypto library offers no SHA-256");
    return md;
}

// The unique_ptr owns the context, so it is freed on the throwing path too. The caller only has to
// update and finalise it.
DigestContext sha256Context() {
    DigestContext ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256(), nullptr) != 1)
        throw std::runtime_error("cannot start a SHA-256 digest");
    return ctx;
}

// Hashes the parts as if they were joined, with no separator, so hmac can put a key block before a
// message without copying both into one buffer.
Digest sha256Of(std::initializer_list<std::string_view> parts) {
    auto ctx = sha256Context();
    for (auto part : parts) EVP_DigestUpdate(ctx.get(), part.data(), part.size());
    Digest out{};
    EVP_DigestFinal_ex(ctx.get(), out.data(), nullptr);
    return out;
}

// Borrows the digest's bytes without copying: the Digest must outlive the view, so never pass a
// temporary whose view is kept beyond the full expression.
std::string_view view(const Digest& d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

// HMAC-SHA256 (RFC 2104).
Digest hmac(std::string_view key, std::string_view message) {
    constexpr std::size_t kBlock = 64;
    // Declared outside the branch because key may be pointed at it and is read in the loop further
    // down.
    Digest hashedKey{};
    if (key.size() > kBlock) {
        hashedKey = sha256Of({key});
        key = view(hashedKey);
    }
    std::array<char, kBlock> inner{}, outer{};
    for (std::size_t i = 0; i < kBlock; ++i) {
        // A key shorter than the block is padded with zero bytes. The 32-byte digests of the
        // signing chain thus fill half the block and leave 32 zeros.
        const auto k = static_cast<unsigned char>(i < key.size() ? key[i] : 0);
        inner[i] = static_cast<char>(k ^ 0x36U);
        outer[i] = static_cast<char>(k ^ 0x5cU);
    }
    const Digest innerDigest = sha256Of({{inner.data(), kBlock}, message});
    return sha256Of({{outer.data(), kBlock}, view(innerDigest)});
}

// Expects a name already in lower case, since the comparison with the list is exact.
bool isUnsigned(const std::string& lowerName) {
    return std::find(kUnsignedHeaders.begin(), kUnsignedHeaders.end(), lowerName) != kUnsignedHeaders.end();
}

// Removes every header of that name whatever its letter case, so duplicates left by a caller
// cannot end up in the signature beside the new value.
void removeHeader(http::Headers& headers, const char* name) {
    std::erase_if(headers, [name](const auto& h) { return strcasecmp(h.first.c_str(), name) == 0; });
}

// Returns the first match or null. The pointer leads into the header list, so copy the value
// before adding or removing headers.
const std::string* findHeader(const http::Headers& headers, const char* name) {
    for (const auto& [key, value] : headers)
        if (strcasecmp(key.c_str(), name) == 0) return &value;
    return nullptr;
}

// Dot segments resolved and empty segments dropped, the trailing slash kept.
std::string normalizePath(const std::string& path) {
    if (path.empty()) return "/";
    std::vector<std::string> segments;
    size_t start = 0;
    // The bound is inclusive so that the piece after the last slash is visited too; when no slash
    // is left, end is the path size and start moves past it. "/a/./b//../c/" keeps a, pushes and
    // pops b, keeps c and yields "/a/c/".
    while (start <= path.size()) {
        const auto end = std::min(path.find('/', start), path.size());
        const std::string segment = path.substr(start, end - start);
        if (segment == "..") {
            // A ".." at the root has nothing to remove and is dropped, so "/../a" becomes "/a".
            if (!segments.empty()) segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        start = end + 1;
    }
    std::string out = path[0] == '/' ? "/" : "";
    for (size_t i = 0; i < segments.size(); ++i) out += (i ? "/" : "") + segments[i];
    // With no segments left the result is already "/" for an absolute path, and a second slash
    // would be wrong.
    if (path.back() == '/' && !segments.empty()) out += '/';
    return out;
}

// Percent-encodes all but unreserved characters and '/'.
std::string encodePath(const std::string& path) {
    std::string out;
    for (unsigned char c : path) {
        // '%' is not in the kept set, so an escape already in the URL is encoded again: "%20"
        // becomes "%2520". signV4 relies on this for services other than S3.
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

// Sorts the parameters by name, then by value for repeated names, and gives each an equals sign:
// "b=2&a" becomes "a=&b=2". Nothing is encoded here, so the names and values must arrive encoded.
std::string canonicalQuery(const std::string& query) {
    if (query.empty()) return {};
    std::vector<std::pair<std::string, std::string>> pairs;
    size_t start = 0;
    while (start <= query.size()) {
        const auto end = std::min(query.find('&', start), query.size());
        const std::string pair = query.substr(start, end - start);
        const auto equals = pair.find('=');
        pairs.emplace_back(pair.substr(0, equals),
                           equals == std::string::npos ? "" : pair.substr(equals + 1));
        start = end + 1;
    }
    std::sort(pairs.begin(), pairs.end());
    std::string out;
    for (const auto& [key, value] : pairs) out += (out.empty() ? "" : "&") + key + "=" + value;
    return out;
}

// Surrounding white space dropped and inner runs folded to one space.
std::string foldSpaces(const std::string& value) {
    std::string out;
    bool pending = false;
    for (unsigned char c : value) {
        if (std::isspace(c)) {
            // White space is only noted here and written when another character follows. Leading
            // space finds out empty and trailing space is never written, so "  a   b " becomes "a
            // b".
            pending = !out.empty();
        } else {
            if (pending) out += ' ';
            pending = false;
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Both strings are built from the same sorted map, so the names listed in the Authorization header
// match the canonical lines in content and order.
struct SignedHeaders {
    std::string canonical;  // "name:value\n" lines
    std::string names;      // "a;b;c"
};

SignedHeaders signedHeaders(const http::Headers& headers) {
    // The map gives the order by lower-case name that the canonical form requires.
    std::map<std::string, std::string> byName;
    for (const auto& [name, value] : headers) {
        const std::string key = base::text::lower(name);
        if (isUnsigned(key)) continue;
        auto [it, fresh] = byName.try_emplace(key, foldSpaces(value));
        // Repeated headers share one line, with their values joined by commas in the order they
        // were added.
        if (!fresh) it->second += "," + foldSpaces(value);
    }
    SignedHeaders out;
    for (const auto& [name, value] : byName) {
        out.canonical += name + ":" + value + "\n";
        out.names += (out.names.empty() ? "" : ";") + name;
    }
    return out;
}

std::string timestamp(base::clock::TimePoint when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    // The stamp ends in Z, so the time must be broken down as UTC; gmtime_r also fills the
    // caller's struct rather than a shared one.
    gmtime_r(&seconds, &utc);
    // Sixteen characters, eight for the date, T, six for the time and Z, plus the terminating
    // zero.
    char text[17];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

// A body file takes precedence over the in-memory body. It is read in full here, so its content
// must stay unchanged until it is sent or the hash will no longer match.
std::string payloadHash(const http::Request& request) {
    return request.bodyFile ? sha256FileHex(*request.bodyFile) : sha256Hex(request.body);
}

}  // namespace

std::string sha256Hex(std::string_view bytes) {
    const Digest digest = sha256Of({bytes});
    return hex(digest.data(), digest.size());
}

std::string sha256FileHex(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
    auto ctx = sha256Context();
    // Reads in pieces of 1 MiB, so memory use does not grow with the file.
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read normally comes up short and ends the loop, so gcount, not the buffer size,
        // tells how much to hash. An empty file adds 0 bytes and gets the hash of empty input.
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(in.gcount()));
    }
    // Reaching the end also stops the loop; only bad() tells a real read error from that.
    if (in.bad()) throw std::runtime_error(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
    Digest digest{};
    EVP_DigestFinal_ex(ctx.get(), digest.data(), nullptr);
    return hex(digest.data(), digest.size());
}

// Settles the headers first, then builds the canonical request, the string to sign and the
// signature. Any change to a signed header, the URL, the method or the body afterwards makes the
// signature invalid.
void signV4(http::Request& request, const Credentials& credentials, const std::string& region,
            const std::string& signingName, base::clock::TimePoint when) {
    const bool s3 = signingName == "s3";
    const std::string stamp = timestamp(when);
    const auto url = http::Url::parse(request.url);

    // Values from an earlier signing must go before the headers are collected, or a stale
    // Authorization or token would be signed along with the new ones.
    for (const char* name : {"Authorization", "X-Amz-Date", "X-Amz-Security-Token"})
        removeHeader(request.headers, name);
    request.headers.emplace_back("X-Amz-Date", stamp);
    if (!credentials.sessionToken.empty())
        request.headers.emplace_back("X-Amz-Security-Token", credentials.sessionToken);
    std::string bodyHash;
    if (s3) {
        removeHeader(request.headers, "X-Amz-Content-SHA256");
        bodyHash = payloadHash(request);
        request.headers.emplace_back("X-Amz-Content-SHA256", bodyHash);
    } else if (const std::string* given = findHeader(request.headers, "X-Amz-Content-SHA256")) {
        bodyHash = *given;
    } else {
        bodyHash = payloadHash(request);
    }
    // Always from the URL: a request moved to another host (a region redirect) is signed for where it goes.
    removeHeader(request.headers, "Host");
    request.headers.emplace_back("Host", url.hostHeader());

    // Taken after Host, date, token and hash are in place so that they are covered, and before
    // Authorization exists, which cannot sign itself.
    const SignedHeaders headers = signedHeaders(request.headers);
    std::string method = request.method;
    for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string urlPath = url.path();
    // S3 keys are literal, so "a//b" and "a/../b" name objects of their own and the path must not
    // be normalised or encoded again.
    const std::string path = s3 ? (urlPath.empty() ? "/" : urlPath) : encodePath(normalizePath(urlPath));
    // headers.canonical already ends in a newline, and the one in the format adds the blank line
    // required before the list of names.
    const std::string canonicalRequest =
        fmt::format("{}\n{}\n{}\n{}\n{}\n{}", method, path, canonicalQuery(url.query()), headers.canonical,
                    headers.names, bodyHash);

    // The date, region and service here must be the same as those in the key chain below, since
    // the receiver derives its key from this scope.
    const std::string scope = fmt::format("{}/{}/{}/aws4_request", stamp.substr(0, 8), region, signingName);
    const std::string stringToSign =
        fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", stamp, scope, sha256Hex(canonicalRequest));
    // Each HMAC result keys the next one, which ties the signing key to one day, region and
    // service. The secret itself is used only in this first step.
    const Digest dateKey = hmac("AWS4" + credentials.secretAccessKey, stamp.substr(0, 8));
    const Digest regionKey = hmac(view(dateKey), region);
    const Digest serviceKey = hmac(view(regionKey), signingName);
    const Digest signingKey = hmac(view(serviceKey), "aws4_request");
    const Digest signature = hmac(view(signingKey), stringToSign);

    request.headers.emplace_back(
        "Authorization",
        fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                    credentials.accessKeyId, scope, headers.names, hex(signature.data(), signature.size())));
}

}  // namespace cloud::aws
