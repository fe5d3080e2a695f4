// The rule tables and checker the configuration loaders share: each key a reader looks up
// without a default is required or filled, and values are checked for their shape.
#pragma once

#include <string>
#include <vector>

#include "base/value.hpp"
#include "kelvo/core/config.hpp"

namespace kelvo::core::rules {

enum class Need {
    Required,      // no default: the file must give it
    ForMigration,  // required unless discovery only; null when a discovery-only run lacks it
    Default,       // filled with the fallback when absent
    Optional,      // left absent when absent; its shape is checked when given
};

enum class Shape {
    Any,
    Text,    // a non-empty text
    Id,      // a non-empty text or a whole number (account ids may be written either way)
    IdText,  // as Id, and a number is kept as the text it was written as
    SubscriptionId,  // as IdText, of letters, digits and '-' only: it goes into request paths
    AccountId,  // an AWS account id, 12 digits, as a text or a whole number: it names a folder
    List,    // a list; null counts as absent
    Bool,    // true or false, nothing that only reads as one
    BoolOrNull,  // as Bool, or null: not set
    // A switch between a report (or dry) run and a real one: true or false, or the numbers 1
    // and 0 that equal them. Anything else (a text, null, 2) could be read either way.
    Switch,
    Seconds,  // a number of seconds, 0 or more: a number, or a text of digits
};

struct KeyRule {
    const char* name;
    Need need;
    Shape shape;
    base::Dict fallback = nullptr;
};

struct SectionRule {
    const char* name;
    bool required;
    const std::vector<KeyRule>* keys;  // null: only checked to be a mapping, never created
    bool keptAbsent = false;           // with keys: checked when given, never created
};

// A non-empty text of ASCII letters, digits and '-' only, as Azure subscription ids are.
bool isPlainId(const std::string& text);
// A name Azure takes for a VNet: 2 to 64 ASCII letters, digits, '_', '.' and '-', beginning
// with a letter or digit and ending with a letter, digit or '_'. Such a name is safe in a path.
bool isVnetName(const std::string& text);

// "<where>.<key>" and "<where>[<index>]": the places error texts name.
std::string child(const std::string& where, const std::string& key);
std::string item(const std::string& where, std::size_t index);

// Checks one parsed file; every failure is a ConfigError "<source>: <where>: <problem>".
class Checker {
public:
    Checker(std::string source, bool discoveryOnly) : source_(std::move(source)), discoveryOnly_(discoveryOnly) {}

    [[noreturn]] void fail(const std::string& where, const std::string& problem) const;
    void checkSection(base::Dict& tree, const SectionRule& rule) const;
    // list must be a list of mappings; each gets the rules.
    void checkEntries(base::Dict& list, const std::string& where, const std::vector<KeyRule>& rules) const;
    void applyRules(base::Dict& map, const std::string& where, const std::vector<KeyRule>& rules) const;

private:
    void applyRule(base::Dict& map, const std::string& where, const KeyRule& rule) const;
    void checkShape(base::Dict& value, const KeyRule& rule, const std::string& where) const;

    std::string source_;
    bool discoveryOnly_;
};

}  // namespace kelvo::core::rules
