// JSON state files, each written whole and atomically in the one layout they share.
#include "base/statefile.hpp"

#include <cmath>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/textfile.hpp"

namespace base {
namespace {

// Turns a value into JSON text and hands it to the file writer. jsonStateText walks the whole
// value through this recursive check before it renders anything, so a refused value never gets as
// far as textfile::replace.
void requireJsonValue(const Dict& v, const std::string& path) {
    if (v.is_number_float() && !std::isfinite(v.get<double>()))
        throw ValueError(fmt::format("cannot write {}: {} is no JSON number", path, v.get<double>()));
    if (v.is_binary()) throw ValueError(fmt::format("cannot write {}: binary data is no JSON value", path));
    // Iterating an object yields its values, not its keys; path goes down unchanged, so an error
    // names the file and not the spot inside the value.
    if (v.is_structured())
        for (const Dict& item : v) requireJsonValue(item, path);
}

}  // namespace

void writeJsonFileAtomically(const std::string& path, const Dict& value, FinalNewline end) {
    textfile::replace(path, jsonStateText(path, value, end));
}

std::string jsonStateText(const std::string& path, const Dict& value, FinalNewline end) {
    requireJsonValue(value, path);
    return jsonIndented(value) + (end == FinalNewline::Yes ? "\n" : "");
}

}  // namespace base
