// Text forms shared by the AWS wire protocols: timestamps, form encoding, base64.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/value.hpp"

namespace cloud::aws::wire {

struct Timestamp {
    std::int64_t seconds = 0;  // since the epoch, UTC
    int micros = 0;
};

// ISO-8601 text (date only, minutes, seconds, fractions, Z or an offset), RFC 822 text, or
// epoch seconds as a number or numeric text; nullopt when it is none of these.
std::optional<Timestamp> parseTimestamp(const base::Dict& value);
std::optional<Timestamp> parseTimestampText(std::string_view text);

// The form results carry: "2024-01-02T03:04:05+00:00", with ".123000" when there are
// fractions.
std::string isoText(const Timestamp& t);
// The request forms: "2024-01-02T03:04:05Z" (".123456Z" with fractions), epoch seconds,
// and "Tue, 02 Jan 2024 03:04:05 GMT".
std::string iso8601Z(const Timestamp& t);
std::int64_t unixSeconds(const Timestamp& t);
std::string rfc822(const Timestamp& t);

// application/x-www-form-urlencoded: unreserved characters kept, space as '+', the rest %XX.
std::string formEncode(std::string_view text);

// %XX sequences back to bytes ('+' stays '+').
std::string urlDecode(std::string_view text);

std::string base64Encode(std::string_view bytes);
// ValueError on text that is not base64.
std::string base64Decode(std::string_view text);

}  // namespace cloud::aws::wire
