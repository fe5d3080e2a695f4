// The rule checker the configuration loaders share.
#include "kelvo/core/config_checker.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "base/text.hpp"

namespace kelvo::core::rules {

using base::Dict;

namespace {

// A number is judged by its decimal text, so an id that begins with 0 has to be given as text: the
// number 12345678901 has 11 digits and fails, while the text "012345678901" passes.
bool isAccountId(const Dict& value) {
    if (!value.is_string() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0)) return false;
    const std::string text = base::textForm(value);
    return text.size() == 12 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What the delay reader turns into a whole number of seconds without a sign: a number, or
// digits with blanks around them.
bool isSeconds(const Dict& value) {
    // Unsigned values are settled before the signed test, because a number above the int64 range
    // would come out wrong from the int64 conversion on the next line.
    if (value.is_number_unsigned()) return true;
    if (value.is_number_integer()) return value.get<std::int64_t>() >= 0;
    // isfinite turns away infinity and NaN, which have no whole number of seconds; a fraction such
    // as 0.5 passes.
    if (value.is_number_float()) return std::isfinite(value.get<double>()) && value.get<double>() >= 0;
    if (!value.is_string()) return false;
    // Digits only leaves no room for a sign or a decimal point: " 30 " passes, "-5" and "1.5"
    // fail. Blanks alone trim to nothing and fail too.
    const std::string digits = base::text::trim(value.get<std::string>());
    return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool isPlainId(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

bool isVnetName(const std::string& text) {
    const auto alnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    // The length test has to come first, since front() and back() need a non-empty text. "a" fails
    // on its length, "a_" passes and "a-" fails on its last character.
    return text.size() >= 2 && text.size() <= 64 && alnum(text.front()) && (alnum(text.back()) || text.back() == '_') &&
           std::all_of(text.begin(), text.end(), [&](char c) { return alnum(c) || c == '_' || c == '.' || c == '-'; });
}

std::string child(const std::string& where, const std::string& key) {
    return where.empty() ? key : where + "." + key;
}

std::string item(const std::string& where, std::size_t index) { return fmt::format("{}[{}]", where, index); }

// Throws on both paths. The switches below depend on that: a case that ends in fail() has no break
// or return and would otherwise run on into the next case.
void Checker::fail(const std::string& where, const std::string& problem) const {
    if (where.empty()) throw ConfigError(fmt::format("{}: {}", source_, problem));
    throw ConfigError(fmt::format("{}: {}: {}", source_, where, problem));
}

void Checker::checkSection(Dict& tree, const SectionRule& rule) const {
    if (!base::has(tree, rule.name)) {
        if (rule.required) fail("", fmt::format("missing section '{}'", rule.name));
        // A section with neither rules nor a wish to exist stays absent. Any other optional
        // section is created empty below, so that applyRules can put its defaults in.
        if (rule.keys == nullptr || rule.keptAbsent) return;
        tree[rule.name] = Dict::object();
    }
    Dict& section = tree[rule.name];
    // A section written without entries ("cleanup:") is an empty one.
    if (section.is_null()) section = Dict::object();
    if (!section.is_object()) fail(rule.name, "must be a mapping");
    if (rule.keys != nullptr) applyRules(section, rule.name, *rule.keys);
}

void Checker::checkEntries(Dict& list, const std::string& where, const std::vector<KeyRule>& rules) const {
    if (!list.is_array()) fail(where, "must be a list");
    for (std::size_t i = 0; i < list.size(); ++i) {
        // The index counts from 0, so a bad second entry of "vpcs" is reported as "vpcs[1]".
        if (!list[i].is_object()) fail(item(where, i), "must be a mapping");
        applyRules(list[i], item(where, i), rules);
    }
}

void Checker::applyRules(Dict& map, const std::string& where, const std::vector<KeyRule>& rules) const {
    for (const auto& rule : rules) applyRule(map, where, rule);
}

void Checker::applyRule(Dict& map, const std::string& where, const KeyRule& rule) const {
    // A null counts as absent for lists alone. For the other shapes a null is a given value and
    // goes to checkShape, where for example Text refuses it and Any lets it pass.
    const bool present = base::has(map, rule.name) && !(rule.shape == Shape::List && map[rule.name].is_null());
    if (!present) {
        switch (rule.need) {
            case Need::Required: fail(where, fmt::format("missing key '{}'", rule.name));
            case Need::ForMigration:
                if (!discoveryOnly_) {
                    fail(where,
                         fmt::format("missing key '{}' (only a discovery-only run may leave it out)", rule.name));
                }
                // The key is written as null instead of being left out, so that a direct lookup
                // still finds it in a discovery-only run.
                map[rule.name] = nullptr;
                return;
            // The fallback goes in as it stands and returns before checkShape, so a rule table
            // must hold fallbacks that already fit their shape.
            case Need::Default: map[rule.name] = rule.fallback; return;
            case Need::Optional: return;
        }
    }
    // The value is passed by reference into the map, because checkShape may rewrite it.
    checkShape(map[rule.name], rule, child(where, rule.name));
}

void Checker::checkShape(Dict& value, const KeyRule& rule, const std::string& where) const {
    switch (rule.shape) {
        case Shape::Any: return;
        case Shape::Text:
            if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
                fail(where, fmt::format("must be a non-empty text, not {}", base::jsonCompact(value)));
            }
            return;
        case Shape::Id:
        case Shape::IdText:
        case Shape::SubscriptionId:
            // A whole number becomes text for IdText and SubscriptionId, 42 turning into "42", and
            // stays a number for Id. Returning here skips the isPlainId test, which bare digits
            // would pass anyway.
            if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
                // Without a leading zero the digits read back exactly as written.
                if (rule.shape != Shape::Id) value = std::to_string(value.get<std::int64_t>());
                return;
            }
            if (!value.is_string() || value.get_ref<const std::string&>().empty())
                fail(where, fmt::format("must be an id (text or whole number), not {}", base::jsonCompact(value)));
            if (rule.shape == Shape::SubscriptionId && !isPlainId(value.get<std::string>())) {
                fail(where, fmt::format("must be a subscription id (letters, digits and '-'), not {}",
                                        base::jsonCompact(value)));
            }
            return;
        case Shape::AccountId:
            if (isAccountId(value)) return;
            fail(where, fmt::format("must be an AWS account id (12 digits), not {}", base::jsonCompact(value)));
        case Shape::List:
            if (!value.is_array()) fail(where, fmt::format("must be a list, not {}", base::jsonCompact(value)));
            return;
        case Shape::Switch:
            // Values that equal true or false are accepted but not converted, so a 1 stays a 1 in
            // the tree and readers must compare by value, not by type.
            if (base::equalsTrue(value) || base::equalsFalse(value)) return;
            fail(where, fmt::format("must be true or false, not {}", base::jsonCompact(value)));
        case Shape::Seconds:
            if (isSeconds(value)) return;
            fail(where, fmt::format("must be a number of seconds, 0 or more, not {}", base::jsonCompact(value)));
        case Shape::BoolOrNull:
            if (value.is_null()) return;
            [[fallthrough]];
        case Shape::Bool:
            if (!value.is_boolean()) fail(where, fmt::format("must be true or false, not {}", base::jsonCompact(value)));
            return;
    }
}

}  // namespace kelvo::core::rules
