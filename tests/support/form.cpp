// URL-encoded forms and queries as test servers receive them.
#include "support/form.hpp"

#include <httplib.h>

namespace testsupport {

// Splits URL-encoded text into decoded pairs that keep their order and duplicates, and looks up a
// value by name. queryOf cuts out of a request target the text that decodeForm takes.
Pairs decodeForm(const std::string& text) {
    Pairs out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(start, end - start);
        if (!item.empty()) {
            const auto eq = item.find('=');
            // Splitting comes before decoding, so %26 and %3D stay inside their name or value.
            // Without '=' the whole item is the name; "a=b=c" gives "a" and "b=c".
            const std::string name = item.substr(0, eq);
            const std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
            out.emplace_back(httplib::detail::decode_url(name, true), httplib::detail::decode_url(value, true));
        }
        start = end + 1;
    }
    return out;
}

std::string queryOf(const std::string& target) {
    const auto q = target.find('?');
    return q == std::string::npos ? std::string() : target.substr(q + 1);
}

std::string firstValue(const Pairs& pairs, const std::string& name) {
    for (const auto& [k, v] : pairs) {
        if (k == name) return v;
    }
    return {};
}

}  // namespace testsupport
