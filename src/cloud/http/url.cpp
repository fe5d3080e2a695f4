// A URL split into its parts as written.
#include "cloud/http/url.hpp"

#include "base/text.hpp"

namespace cloud::http {

Url Url::parse(std::string_view text) {
    Url url;
    url.text_ = text;
    const std::string& t = url.text_;
    const auto schemeEnd = t.find("://");
    if (schemeEnd != std::string::npos && t.find_first_of("/?#") > schemeEnd) {
        url.schemeEnd_ = schemeEnd;
        url.userStart_ = schemeEnd + 3;
    }
    url.authorityEnd_ = std::min(t.find_first_of("/?#", url.userStart_), t.size());
    const std::string_view authority =
        std::string_view(t).substr(url.userStart_, url.authorityEnd_ - url.userStart_);
    const auto at = authority.rfind('@');
    url.hostStart_ = url.userStart_ + (at == std::string_view::npos ? 0 : at + 1);
    const auto colon = authority.rfind(':');
    // A colon before the host belongs to the user info ("u:p@h"), one with ']' after it to an IPv6
    // literal.
    const bool hasPort = colon != std::string_view::npos && url.userStart_ + colon >= url.hostStart_ &&
                         authority.find(']', colon) == std::string_view::npos;
    url.hostEnd_ = hasPort ? url.userStart_ + colon : url.authorityEnd_;
    url.portStart_ = hasPort ? url.hostEnd_ + 1 : url.authorityEnd_;
    const auto fragment = std::min(t.find('#', url.authorityEnd_), t.size());
    const auto question = t.find('?', url.authorityEnd_);
    // A '?' after '#' is fragment text; npos fails this test too.
    const bool hasQuery = question < fragment;
    url.pathEnd_ = hasQuery ? question : fragment;
    url.queryStart_ = hasQuery ? question + 1 : fragment;
    url.queryEnd_ = fragment;
    return url;
}

std::string Url::hostHeader() const {
    const std::string portText = port();
    const std::string lowerScheme = base::text::lower(scheme());
    const bool defaultPort = portText.empty() || (lowerScheme == "https" && portText == "443") ||
                             (lowerScheme == "http" && portText == "80");
    return base::text::lower(host()) + (defaultPort ? "" : ":" + portText);
}

std::string Url::hostName() const {
    const std::string name = host();
    // For "[::1]" the ']' is at 4, giving 3 characters from 1.
    if (!name.empty() && name[0] == '[') return name.substr(1, name.find(']') - 1);
    return name;
}

std::string Url::redacted() const { return part(0, userStart_) + part(hostStart_, pathEnd_); }

std::string Url::withHostLabel(std::string_view label) const {
    return part(0, hostStart_) + std::string(label) + "." + text_.substr(hostStart_);
}

}  // namespace cloud::http
