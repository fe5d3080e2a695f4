// A URL split into its parts as written: "scheme://user@host:port/path?query#fragment".
#pragma once

#include <string>
#include <string_view>

namespace cloud::http {

class Url {
public:
    // Never fails: a part the text does not hold is empty. "://" counts as the end of the scheme
    // only before any '/', '?' or '#'; the authority ends at the first of those, the user info
    // at its last '@', and the port starts after the last ':' that is not inside an IPv6
    // literal's brackets.
    [[nodiscard]] static Url parse(std::string_view text);

    [[nodiscard]] std::string scheme() const { return part(0, schemeEnd_); }
    // As written, an IPv6 literal in its brackets.
    [[nodiscard]] std::string host() const { return part(hostStart_, hostEnd_); }
    [[nodiscard]] std::string port() const { return part(portStart_, authorityEnd_); }
    // From the authority up to '?' or '#'; empty when the URL ends with its authority.
    [[nodiscard]] std::string path() const { return part(authorityEnd_, pathEnd_); }
    // Without the '?'.
    [[nodiscard]] std::string query() const { return part(queryStart_, queryEnd_); }

    // The Host header (and the signed "host"): the host in lower case, with ":port" unless the
    // port is empty or the scheme's default.
    [[nodiscard]] std::string hostHeader() const;
    // The host without the brackets of an IPv6 literal ("::1"), as written.
    [[nodiscard]] std::string hostName() const;
    // The URL without user info, query string or fragment: the form fit for logs and errors.
    [[nodiscard]] std::string redacted() const;
    // The whole URL with "<label>." in front of the host (a virtual-hosted S3 bucket).
    [[nodiscard]] std::string withHostLabel(std::string_view label) const;

private:
    std::string part(std::size_t begin, std::size_t end) const { return text_.substr(begin, end - begin); }

    std::string text_;
    // Offsets into text_; each part runs from its start up to the next offset.
    std::size_t schemeEnd_ = 0, userStart_ = 0, hostStart_ = 0, hostEnd_ = 0, portStart_ = 0;
    std::size_t authorityEnd_ = 0, pathEnd_ = 0, queryStart_ = 0, queryEnd_ = 0;
};

}  // namespace cloud::http
