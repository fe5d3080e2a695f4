// Loads YAML configuration files into dictionaries, keeping each value's YAML 1.1 type.
#include "base/yaml.hpp"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

namespace base::yaml {

// Reads YAML through yaml-cpp and builds a Dict from its single document, deciding the type of
// each plain scalar with its own word list and patterns. loadFile reads the bytes and passes them
// to loadText, which parses them and hands the nodes to convertDocuments; a Converter then walks
// the tree from the root. Syntax errors and the converter's own complaints leave as YamlError,
// with positions counted from 1 where yaml-cpp counts from 0. The caller's decimalKeys name keys
// whose integers stay text unless written in plain decimal digits.
YamlError::YamlError(const std::string& source, int line, int column, const std::string& reason)
    : ValueError(fmt::format("{}:{}:{}: {}", source, line, column, reason)),
      source_(source),
      line_(line),
      column_(column) {}

// For errors about the source as a whole; line and column 0 mean that there is no position.
YamlError::YamlError(const std::string& source, const std::string& reason)
    : ValueError(fmt::format("{}: {}", source, reason)), source_(source), line_(0), column_(0) {}

namespace {

constexpr int kMaxDepth = 512;  // deeper only through an alias that contains itself

const std::string kTagPrefix = "tag:yaml.org,2002:";

// Walks one document. convert picks a method by node type; sequence and mapping call back into
// convert one level deeper, and scalar ends the descent. It holds nothing that changes during the
// walk, so the result depends just on the node and the two constructor arguments.
class Converter {
public:
    Converter(const std::string& source, const std::set<std::string>& decimalKeys)
        : source_(source), decimalKeys_(decimalKeys) {}

    Dict convert(const YAML::Node& node, int depth) {
        // The root has depth 0, so a value at depth 512 still converts and one at 513 is refused
        // with its position.
        if (depth > kMaxDepth) fail(node, "nesting too deep (an alias that contains itself?)");
        switch (node.Type()) {
            case YAML::NodeType::Undefined:
            // An empty value tagged !!str is an empty text rather than null.
            case YAML::NodeType::Null: return node.Tag() == kTagPrefix + "str" ? Dict("") : Dict(nullptr);
            case YAML::NodeType::Scalar: return scalar(node);
            case YAML::NodeType::Sequence: return sequence(node, depth);
            case YAML::NodeType::Map: return mapping(node, depth);
        }
        return nullptr;
    }

private:
    [[noreturn]] void fail(const YAML::Node& node, const std::string& reason) const {
        const YAML::Mark mark = node.Mark();
        throw YamlError(source_, mark.line + 1, mark.column + 1, reason);
    }

    void requireTag(const YAML::Node& node, const std::string& kind) const {
        const std::string& tag = node.Tag();
        // yaml-cpp reports "?" for a node without a tag and "!" for the non-specific tag, which it
        // also gives quoted scalars. Besides those, just the standard tag of the expected kind is
        // let through; a custom tag is an error rather than being ignored.
        if (tag == "?" || tag == "!" || tag.empty() || tag == kTagPrefix + kind) return;
        fail(node, fmt::format("unsupported tag {} on a {}", tag, kind));
    }

    Dict sequence(const YAML::Node& node, int depth) {
        requireTag(node, "seq");
        Dict out = Dict::array();
        for (const auto& item : node) out.push_back(convert(item, depth + 1));
        return out;
    }

    Dict mapping(const YAML::Node& node, int depth) {
        requireTag(node, "map");
        // Entries in the order a later one overrides an earlier: merged ones first (the
        // first merge source wins among them), then the mapping's own.
        std::vector<std::pair<std::string, Dict>> merged;
        std::vector<std::pair<std::string, Dict>> own;
        std::unordered_map<std::string, int> ownLines;  // key -> the line it is given on
        for (auto it = node.begin(); it != node.end(); ++it) {
            if (isMergeKey(it->first)) {
                collectMerge(it->second, depth, merged);
            } else {
                std::string key = keyText(it->first);
                requireFirstGiven(it->first, key, ownLines);
                // The key is matched by name alone, at whatever depth the mapping sits. The value
                // is converted before key is moved from, as both the test and the lookup need it.
                Dict value = decimalKeys_.count(key) ? decimalOnly(it->second, depth + 1) : convert(it->second, depth + 1);
                own.emplace_back(std::move(key), std::move(value));
            }
        }
        Dict out = Dict::object();
        // Assigning to a key that exists replaces its value but keeps its place. With x: 1 merged
        // in and x: 5, z: 2 given here, the result is x: 5, z: 2, with x still where the merge put
        // it.
        for (auto& [k, v] : merged) out[k] = std::move(v);
        for (auto& [k, v] : own) out[k] = std::move(v);
        return out;
    }

    // Gives back the text as written when a plain integer is not in simple form: 0x10, 1_000, +5
    // and -5 stay text, while 0 and 42 become numbers. Converting first means that an out-of-range
    // integer still fails. Floats, quoted texts and tagged values are left as convert made them.
    Dict decimalOnly(const YAML::Node& node, int depth) {
        Dict value = convert(node, depth);
        static const std::regex digits("0|[1-9][0-9]*");
        if (value.is_number_integer() && node.IsScalar() && node.Tag() == "?" && !std::regex_match(node.Scalar(), digits))
            return node.Scalar();
        return value;
    }

    // YAML forbids a key twice in one mapping; taking the last would drop a section unseen.
    // A key that a merge brings in and the mapping gives again is an override, not a repeat.
    void requireFirstGiven(const YAML::Node& keyNode, const std::string& key,
                           std::unordered_map<std::string, int>& ownLines) const {
        const int line = keyNode.Mark().line + 1;
        // emplace leaves an existing entry alone, so on a repeat first still holds the earlier
        // line for the message.
        const auto [first, fresh] = ownLines.emplace(key, line);
        if (!fresh)
            fail(keyNode, fmt::format("key '{}' is given twice in one mapping, on line {} and on line {}", key,
                                      first->second, line));
    }

    static bool isMergeKey(const YAML::Node& key) {
        // A quoted "<<" has another tag and is an ordinary key.
        return key.IsScalar() && key.Tag() == "?" && key.Scalar() == "<<";
    }

    void collectMerge(const YAML::Node& value, int depth, std::vector<std::pair<std::string, Dict>>& merged) {
        std::vector<YAML::Node> sources;
        if (value.IsMap()) {
            sources.push_back(value);
        } else if (value.IsSequence()) {
            for (const auto& item : value) {
                if (!item.IsMap()) fail(item, "a merge key takes a mapping or a list of mappings");
                sources.push_back(item);
            }
        } else {
            fail(value, "a merge key takes a mapping or a list of mappings");
        }
        // Backwards, because mapping lets later entries override earlier ones. For the sources
        // [{x: 1}, {x: 2, y: 3}] merged receives x: 2, y: 3, x: 1, so x ends as 1. Each source
        // goes through mapping, which resolves its own merges and applies decimalKeys first.
        for (auto src = sources.rbegin(); src != sources.rend(); ++src) {
            Dict part = mapping(*src, depth + 1);
            for (auto& [k, v] : part.items()) merged.emplace_back(k, v);
        }
    }

    // Scalar keys as written; a null key as JSON writes one.
    std::string keyText(const YAML::Node& key) const {
        if (key.IsNull()) return "null";
        if (!key.IsScalar()) fail(key, "a mapping key must be a scalar");
        // Keys get no type: yes stays "yes" and 0x10 stays "0x10". The quoted and the unquoted
        // spelling of a key are therefore the same key and count as a repeat.
        return key.Scalar();
    }

    Dict scalar(const YAML::Node& node) const {
        const std::string& tag = node.Tag();
        const std::string& text = node.Scalar();
        // Quoted scalars end here, so "yes" or "12" in quotes stays text.
        if (tag == "!" || tag == kTagPrefix + "str") return text;
        if (tag == "?") return plainScalar(node, text);
        // An explicit tag does not force a conversion: the text is typed as if untagged, then
        // checked against the tag.
        if (tag == kTagPrefix + "int") return requireKind(node, plainScalar(node, text), "int");
        if (tag == kTagPrefix + "float") return requireKind(node, plainScalar(node, text), "float");
        if (tag == kTagPrefix + "bool") return requireKind(node, plainScalar(node, text), "bool");
        if (tag == kTagPrefix + "null") return requireKind(node, plainScalar(node, text), "null");
        fail(node, fmt::format("unsupported tag {}", tag));
    }

    // Integers pass as floats, so !!float 3 gives 3.0, but !!int 3.0 is an error.
    Dict requireKind(const YAML::Node& node, Dict value, const std::string& kind) const {
        const bool ok = (kind == "int" && value.is_number_integer()) ||
                        (kind == "float" && value.is_number()) || (kind == "bool" && value.is_boolean()) ||
                        (kind == "null" && value.is_null());
        if (!ok) fail(node, fmt::format("'{}' is not a valid {}", node.Scalar(), kind));
        if (kind == "float") return value.get<double>();
        return value;
    }

    Dict plainScalar(const YAML::Node& node, const std::string& text) const {
        constexpr double inf = std::numeric_limits<double>::infinity();
        constexpr double nan = std::numeric_limits<double>::quiet_NaN();
        // clang-format off
        static const std::unordered_map<std::string, Dict> words = {
            {"true", true},   {"True", true},   {"TRUE", true},   {"yes", true}, {"Yes", true}, {"YES", true},
            {"on", true},     {"On", true},     {"ON", true},
            {"false", false}, {"False", false}, {"FALSE", false}, {"no", false}, {"No", false}, {"NO", false},
            {"off", false},   {"Off", false},   {"OFF", false},
            {"~", nullptr},   {"null", nullptr}, {"Null", nullptr}, {"NULL", nullptr}, {"", nullptr},
            {".inf", inf},    {".Inf", inf},    {".INF", inf},    {"+.inf", inf}, {"+.Inf", inf}, {"+.INF", inf},
            {"-.inf", -inf},  {"-.Inf", -inf},  {"-.INF", -inf},
            {".nan", nan},    {".NaN", nan},    {".NAN", nan},
        };
        // clang-format on
        static const std::regex decimal("[-+]?(0|[1-9][0-9_]*)");
        static const std::regex hex("[-+]?0x[0-9a-fA-F_]+");
        static const std::regex octal("[-+]?0o[0-7_]+");
        static const std::regex binary("[-+]?0b[01_]+");
        // The point is required, and an exponent needs its sign: 1.5e+3 is 1500.0, while 1e5 and
        // 1.5e3 stay text. A number that starts with the point takes no sign, so -.5 is text too.
        static const std::regex fraction(
            "[-+]?[0-9][0-9_]*\\.[0-9_]*([eE][-+][0-9]+)?|\\.[0-9][0-9_]*([eE][-+][0-9]+)?");

        // Exact spellings only: yEs is in no entry and stays text. The empty text is an entry, so
        // text has a first character from here on.
        if (const auto word = words.find(text); word != words.end()) return word->second;
        // Every number starts so; the cheap test spares the patterns most texts.
        if (std::string_view("+-.0123456789").find(text[0]) == std::string_view::npos) return text;
        // decimal allows no leading zero, so 010 matches none of these patterns and stays text
        // instead of being read as octal.
        if (std::regex_match(text, decimal)) return integer(node, text, 10);
        if (std::regex_match(text, hex)) return integer(node, text, 16);
        if (std::regex_match(text, octal)) return integer(node, text, 8);
        if (std::regex_match(text, binary)) return integer(node, text, 2);
        if (std::regex_match(text, fraction)) return floating(text);
        return text;
    }

    static std::string withoutUnderscores(const std::string& text) {
        std::string out;
        for (char c : text) {
            if (c != '_') out += c;
        }
        return out;
    }

    // Strips the text down to bare digits before parsing: -0x1_F becomes -0x1F, then 0x1F, then
    // 1F, which in base 16 is 31, and the result is -31.
    Dict integer(const YAML::Node& node, const std::string& text, int base) const {
        std::string digits = withoutUnderscores(text);
        bool negative = false;
        if (digits[0] == '+' || digits[0] == '-') {
            negative = digits[0] == '-';
            digits.erase(0, 1);
        }
        if (base != 10) digits.erase(0, 2);  // the 0x / 0o / 0b prefix
        if (digits.empty()) return text;     // "0x_" and the like: no digits, so not a number
        std::uint64_t magnitude = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
        // The largest signed value, 9223372036854775807. A negative number may have a magnitude
        // one higher, as the signed range reaches one further below zero.
        const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (ec != std::errc() || end != digits.data() + digits.size() ||
            (negative && magnitude > limit + 1)) {
            fail(node, fmt::format("integer {} is out of range", text));
        }
        if (!negative) {
            // Signed whenever it fits; just the values from 9223372036854775808 to
            // 18446744073709551615 are stored as unsigned.
            if (magnitude <= limit) return static_cast<std::int64_t>(magnitude);
            return magnitude;
        }
        // The magnitude limit + 1 does not fit a signed integer, so the lowest value is returned
        // directly instead of being negated.
        return magnitude == limit + 1 ? std::numeric_limits<std::int64_t>::min()
                                      : -static_cast<std::int64_t>(magnitude);
    }

    // from_chars, not strtod: the process locale must not turn "2.5" into 2.
    static Dict floating(const std::string& text) {
        const std::string digits = withoutUnderscores(text);
        // from_chars accepts a leading minus but no plus.
        const std::size_t start = digits[0] == '+' ? 1 : 0;
        double value = 0;
        const auto [end, ec] = std::from_chars(digits.data() + start, digits.data() + digits.size(), value);
        if (ec == std::errc::result_out_of_range) {  // beyond a double: as strtod gives it
            // from_chars leaves value unchanged when out of range, so the result is chosen here:
            // 1.0e-400 gives 0.0 and 1.0e+400 infinity, with the sign put back below.
            const bool tiny =
                digits.find("e-") != std::string::npos || digits.find("E-") != std::string::npos;
            value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
            if (digits[0] == '-') value = -value;
        }
        return value;
    }

    // References, not copies: both arguments must outlive the converter, which convertDocuments
    // ensures by using it within one expression.
    const std::string& source_;
    const std::set<std::string>& decimalKeys_;
};

Dict convertDocuments(const std::vector<YAML::Node>& docs, const std::string& source,
                      const std::set<std::string>& decimalKeys) {
    // A text without a document is null, not an empty map, so callers that expect a map must allow
    // for it.
    if (docs.empty()) return nullptr;
    if (docs.size() > 1) {
        // The position reported is where the second document starts.
        const YAML::Mark mark = docs[1].Mark();
        throw YamlError(source, mark.line + 1, mark.column + 1, "expected a single document, found more");
    }
    return Converter(source, decimalKeys).convert(docs[0], 0);
}

// Whether the blanks that start line (counted from 0) of text hold a tab.
bool indentedWithTab(const std::string& text, int line) {
    std::size_t start = 0;
    for (int i = 0; i < line && start != std::string::npos; ++i) {
        start = text.find('\n', start);
        if (start != std::string::npos) ++start;
    }
    // The text has fewer lines than asked for, or the error carries no real position.
    if (start == std::string::npos || line < 0) return false;
    const std::size_t end = text.find_first_not_of(" \t", start);
    // When blanks run to the end of the text, end is npos and substr takes the rest.
    return text.substr(start, end == std::string::npos ? end : end - start).find('\t') != std::string::npos;
}

}  // namespace

Dict loadText(const std::string& text, const std::string& source, const std::set<std::string>& decimalKeys) {
    std::vector<YAML::Node> docs;
    try {
        // LoadAll rather than Load, which would return the first document and hide that others
        // follow.
        docs = YAML::LoadAll(text);
    } catch (const YAML::ParserException& e) {
        // The parser's own words do not say that a tab is what it stumbled on.
        const std::string reason =
            indentedWithTab(text, e.mark.line) && e.msg.find("tab") == std::string::npos
                ? fmt::format("{} (tabs cannot indent YAML: line {} is indented with one)", e.msg, e.mark.line + 1)
                : e.msg;
        throw YamlError(source, e.mark.line + 1, e.mark.column + 1, reason);
    }
    return convertDocuments(docs, source, decimalKeys);
}

Dict loadFile(const std::string& path, const std::set<std::string>& decimalKeys) {
    std::ifstream in(path, std::ios::binary);
    // The stream does not keep the reason, so errno is read at once, before another call can
    // change it.
    if (!in) throw YamlError(path, fmt::format("cannot open file: {}", std::strerror(errno)));
    // A folder opens like a file here and reads as nothing: an empty document.
    if (std::filesystem::is_directory(path)) throw YamlError(path, "cannot open file: Is a directory");
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw YamlError(path, fmt::format("cannot read file: {}", std::strerror(errno)));
    // The path serves as the source name, so errors in the content start with the file they come
    // from.
    return loadText(text.str(), path, decimalKeys);
}

}  // namespace base::yaml
