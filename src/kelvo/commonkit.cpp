// The AWS common library: YAML loading, the global options and their accessors. The other
// parts: commonkit_vpc.cpp, commonkit_clients.cpp, commonkit_logs.cpp, commonkit_folders.cpp.
#include "kelvo/commonkit.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log/log.hpp"
#include "base/text.hpp"
#include "kelvo/commonkit_detail.hpp"
#include "kelvo/core/basics.hpp"
#include "kelvo/core/config.hpp"

namespace kelvo {

namespace commonkit_detail {

using base::Dict;
using base::ipnet::Network;

namespace {

// UTF-8 marks every byte after the first of a character as 10xxxxxx, so keeping the top two bits
// gives 0x80 for those bytes only. For "é", stored as C3 A9, C3 gives 0xc0 (a first byte) and A9
// gives 0x80 (a continuation).
bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

}  // namespace

base::log::Logger& logger() { return base::log::getLogger("kelvo.commonkit"); }

// The Python type names, used in the error messages of this library. Whatever has no case of its
// own, integers among them, is reported as "int".
std::string typeName(const Dict& v) {
    switch (v.type()) {
        case Dict::value_t::null: return "NoneType";
        case Dict::value_t::boolean: return "bool";
        case Dict::value_t::string: return "str";
        case Dict::value_t::array: return "list";
        case Dict::value_t::object: return "dict";
        case Dict::value_t::number_float: return "float";
        default: return "int";
    }
}

// A membership test on a mapping; on a null or a scalar it is a TypeError.
bool contains(const Dict& d, std::string_view key) {
    // The meaning of the test follows the container: a key of a map, an equal text element of a
    // list, or a substring of a text. A text "my_label" therefore contains "label", so a true
    // result does not prove that d is a map.
    if (d.is_object()) return d.find(key) != d.end();
    if (d.is_array()) return std::find(d.begin(), d.end(), Dict(key)) != d.end();
    if (d.is_string()) return d.get_ref<const std::string&>().find(key) != std::string::npos;
    throw base::TypeError(fmt::format("argument of type '{}' is not iterable", typeName(d)));
}

// Characters of a text, elements of a list or map; anything else has no length.
std::size_t length(const Dict& v) {
    // Counts characters, not bytes, which keeps the length of a text in step with the indexes that
    // elementAt accepts: "éa" is three bytes but has length 2.
    if (v.is_string()) return base::characterCount(v.get_ref<const std::string&>());
    if (v.is_array() || v.is_object()) return v.size();
    throw base::TypeError(fmt::format("object of type '{}' has no len()", typeName(v)));
}

// Element i of a list, or character i of a text.
Dict elementAt(const Dict& v, std::size_t i) {
    if (v.is_array()) return v.at(i);
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        std::size_t seen = 0;
        // Walks the bytes but counts only first bytes. For "éa" (C3 A9 61) and i = 1, C3 raises
        // seen to 1, A9 is skipped, and 61 is met with seen == 1, so "a" is returned.
        for (std::size_t pos = 0; pos < s.size(); ++pos) {
            if (isContinuationByte(s[pos])) continue;
            if (seen++ == i) {
                std::size_t end = pos + 1;
                while (end < s.size() && isContinuationByte(s[end])) ++end;
                // Returns every byte of the character; a single byte would split a multi-byte one
                // into invalid UTF-8.
                return s.substr(pos, end - pos);
            }
        }
        // Reached when i is at or past the character count, so for any index into an empty text.
        throw std::out_of_range("string index out of range");
    }
    // Maps come here too, along with nulls and scalars: a position is not looked up as a key, and
    // the KeyError carries the index as its text.
    throw base::KeyError(std::to_string(i));
}

// Hands back the argument itself, not a copy, so the result lives only as long as v. Callers wrap
// the value they loop over in it, so that a map or a scalar ends in a TypeError instead of being
// walked as if it were a list.
const Dict& listValue(const Dict& v) {
    if (!v.is_array()) throw base::TypeError(fmt::format("'{}' object is not a list", typeName(v)));
    return v;
}

// Returns a reference into v, with the same lifetime rule as listValue. Numbers and booleans are
// refused, not converted.
const std::string& textValue(const Dict& v) {
    if (!v.is_string()) throw base::TypeError(fmt::format("expected a text, got '{}'", typeName(v)));
    return v.get_ref<const std::string&>();
}

// Not set: absent, or present with a null value.
bool isSet(const Dict& entry, std::string_view key) {
    // The membership test comes first so that item is asked only for a key that is there. An entry
    // that is itself null or a number makes contains throw, so it does not count as "not set".
    return contains(entry, key) && !item(entry, key).is_null();
}

// Keeps order and duplicates. The result is all or nothing: one entry that is not a text or does
// not parse throws, and the networks read before it are lost.
std::vector<Network> toNetworks(const Dict& list) {
    std::vector<Network> out;
    for (const auto& entry : listValue(list)) out.push_back(Network::parse(textValue(entry), true));
    return out;
}

}  // namespace commonkit_detail

namespace {

namespace fs = std::filesystem;
using base::Dict;
using base::ipnet::Network;
using commonkit_detail::absorbAnyFailure;
using commonkit_detail::absorbMissingKey;
using commonkit_detail::contains;
using commonkit_detail::item;
using commonkit_detail::length;
using commonkit_detail::listValue;
using commonkit_detail::logger;
using commonkit_detail::toNetworks;
using commonkit_detail::typeName;

// Turns the YAML's lower-case key/value pairs into the Key/Value records that AWS uses for tags.
// Other fields of an entry are dropped, and the values are not converted to text.
Dict toTagRecords(const Dict& list) {
    Dict out = Dict::array();
    for (const auto& entry : listValue(list)) {
        const Dict& key = item(entry, "key");
        const Dict& value = item(entry, "value");
        out.push_back(Dict{{"Key", key}, {"Value", value}});
    }
    return out;
}

// A whole decimal number with an optional sign and surrounding blanks ("  -10 ").
std::int64_t parseWholeNumber(const std::string& text) {
    const std::string number = base::text::trim(text);
    // Steps over one sign only. For "  -10 " the trimmed text is "-10", digitsAt is 1, the digits
    // "10" give n = 10, and the last line returns -10.
    const std::size_t digitsAt = !number.empty() && (number[0] == '+' || number[0] == '-') ? 1 : 0;
    const char* first = number.data() + digitsAt;
    const char* end = number.data() + number.size();
    std::int64_t n = 0;
    // from_chars alone is too lenient here: it would read "5x" as 5 and take the second sign of
    // "+-5". Asking for digits to the very end refuses both, and an empty text or a lone sign as
    // well.
    const bool allDigits =
        first != end && std::all_of(first, end, [](char c) { return c >= '0' && c <= '9'; });
    // With the digits checked, from_chars can fail only on overflow. The sign is applied
    // afterwards, so the largest magnitude taken is 9223372036854775807 for either sign.
    if (!allDigits || std::from_chars(first, end, n).ec != std::errc()) {
        throw base::ValueError(fmt::format("invalid literal for int() with base 10: '{}'", text));
    }
    // number cannot be empty at this point, since an empty one has no digits and was refused
    // above.
    return number[0] == '-' ? -n : n;
}

// A whole number from an integer, a float (cut toward zero), a boolean or a decimal text.
std::int64_t toWholeNumber(const Dict& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // Converting a NaN or an infinity to an integer is undefined in C++, so both are refused
        // before the cast.
        if (!std::isfinite(d))
            throw base::ValueError(fmt::format("cannot convert float {} to integer", v.dump()));
        // 5.9 gives 5 and -5.9 gives -5.
        return static_cast<std::int64_t>(std::trunc(d));
    }
    if (v.is_string()) return parseWholeNumber(v.get_ref<const std::string&>());
    throw base::TypeError(fmt::format("int() argument must be a string or a number, not '{}'", typeName(v)));
}

// The operator began configuring the backup bucket: an aws section that names s3.
bool s3Configured(const Dict& data) {
    // Decides whether a failed read deserves a warning: without an aws.s3 section the backend is
    // simply not in use. The has test on "aws" must stay ahead of data["aws"], which needs the key
    // to exist.
    return data.is_object() && base::has(data, "aws") && base::has(data["aws"], "s3");
}

// Fills the three state backend options together or not at all. Each of them is present in YAML
// afterwards, null when the group could not be read, and no failure of the read reaches the
// caller.
void copyS3Group(const Dict& data, Dict& YAML) {
    try {
        const Dict& s3 = item(item(data, "aws"), "s3");
        YAML["s3_region"] = item(s3, "region");
        YAML["s3_bucket"] = item(s3, "name");
        YAML["tf_state_key"] = item(s3, "tf_state_key");
        // Leaves before the nulls at the end, which belong to the failure paths alone.
        return;
    } catch (const base::KeyError& e) {
        // These keys feed only the state backend of main.tf; the --s3backup copy reads aws.s3 itself.
        if (s3Configured(data)) {
            // Names only the first key that stopped the read: with both name and tf_state_key
            // absent, the alert speaks of aws.s3.name.
            logger().warning(fmt::format(
                "  **Alert** no Terraform S3 state backend in main.tf: aws.s3.{} is missing in yaml", e.key()));
        }
    } catch (const std::exception&) {
        // Any failure other than a missing key, such as an s3 that holds a plain text.
        if (s3Configured(data))
            logger().warning("  **Alert** no Terraform S3 state backend in main.tf: aws.s3 is not a mapping in yaml");
    }
    // Clears what was copied before the failure. If region was read and name was missing,
    // s3_region already holds the region and goes back to null here, so no half-filled group is
    // left.
    YAML["s3_region"] = nullptr;
    YAML["s3_bucket"] = nullptr;
    YAML["tf_state_key"] = nullptr;
}

// The quote characters become part of the stored value: 1.5 is kept as "1.5", quotes included.
std::string quoted(const Dict& v) { return "\"" + base::textForm(v) + "\""; }

}  // namespace

// Filled by a call during static initialisation, so static initialisers in other source files must
// not rely on it: it may still be empty when they run.
const std::vector<std::pair<std::string, std::string>> Common::GLOBAL_ATTRIBUTE_LIST = core::globalSwitches();

// ---- YAML loading and global options ----

Dict Common::convert_yaml_to_json(const std::string& file_path, bool discovery_only) {
    return core::dump_to_dict(core::load_from_yaml(fs::path(file_path), discovery_only));
}

// Reports and nothing more: the value is neither changed nor refused, and the command goes on. A
// quoted "true" is a text and is reported. The logger is a parameter, so the caller decides under
// which name the line appears.
void commonkit_detail::validateBoolean(base::log::Logger& log, const Dict& scope, const Dict& name,
                                       const Dict& input) {
    if (input.is_boolean()) return;
    log.error(fmt::format("Invalid {} option {}. Valid input is True or False.", base::textForm(scope),
                          base::textForm(name)));
}

// Reports only, like validateBoolean. A key written without a value is null and is reported too.
void commonkit_detail::validateString(base::log::Logger& log, const Dict& scope, const Dict& name,
                                      const Dict& input) {
    if (input.is_string()) return;
    log.error(fmt::format("Invalid {} option {}. Valid input is a string", base::textForm(scope),
                          base::textForm(name)));
}

void Common::validateBoolean(const Dict& scope, const Dict& name, const Dict& input) {
    commonkit_detail::validateBoolean(logger(), scope, name, input);
}

void Common::validateString(const Dict& scope, const Dict& name, const Dict& input) {
    commonkit_detail::validateString(logger(), scope, name, input);
}

// Flattens the global sections of data into the option dictionary YAML. The keys read directly
// from config, norvalis, terraform and switch_traffic have no default here, while the switches,
// the SNAT policies, the S3 group and the cleanup CIDRs may be absent. A failure part way leaves
// the options copied so far in YAML.
void Common::readGlobalConfigOption(Dict& data, Dict& YAML) {
    Dict& config = item(data, "config");
    for (const auto& [key, type] : GLOBAL_ATTRIBUTE_LIST) {
        if (contains(config, key)) {
            const Dict& value = item(config, key);
            if (type == "boolean") validateBoolean("Global", key, value);
            if (type == "string") validateString("Global", key, value);
            // Copied even when the check above has just logged an error, so a reader of YAML may
            // meet a value of the wrong type.
            YAML[key] = value;
        } else if (type == "boolean") {
            // An absent boolean or string switch still gets an entry, so readers need not test for
            // the key. A switch with any other type word is left out when absent.
            YAML[key] = false;
        } else if (type == "string") {
            YAML[key] = "";
        }
    }
    // config refers into data, so the normalised policies show up in data as well as in YAML.
    YAML["snat_policies"] = getSnatPolicies(config);
    YAML["import_resources"] = item(item(data, "config"), "import_resources");
    YAML["natgw_backups_dir"] = item(item(data, "config"), "natgw_backup_dir");
    YAML["configure_jumbo_frame"] = item(item(data, "config"), "configure_jumbo_frame");
    YAML["tf_controller_access"] = item(item(data, "norvalis"), "tf_controller_access");
    YAML["spoke_access_key_and_secret"] = item(item(data, "norvalis"), "spoke_access_key_and_secret");
    YAML["tf_cloud"] = item(item(data, "terraform"), "tf_cloud");
    copyS3Group(data, YAML);
    YAML["module_name"] = item(item(data, "terraform"), "module_name");
    // The three version texts are stored with their quotes, unlike module_name just above.
    YAML["terraform_version"] = quoted(item(item(data, "terraform"), "terraform_version"));
    YAML["norvalis_provider"] = quoted(item(item(data, "terraform"), "norvalis_provider"));
    YAML["aws_provider"] = quoted(item(item(data, "terraform"), "aws_provider"));
    YAML["delete_tgw_route_to_vpcs"] = item(item(data, "switch_traffic"), "delete_tgw_route_to_vpcs");
    YAML["cleanup_vpc_cidrs"] = getVpcCidrs(data);
}

// Gives null when there are no usable policies, and does not throw. For a list, each policy gets
// an apply_route_entry, written into data itself.
Dict Common::getSnatPolicies(Dict& data) {
    try {
        if (!contains(data, "snat_policies")) return nullptr;
        Dict& policies = item(data, "snat_policies");
        if (policies.is_null()) return nullptr;
        if (!policies.is_array()) {
            logger().error("**Error** snat_policies is NOT a list of dictionary");
            // Walking a mapping or a text yields no policy map: only an empty one survives.
            return (policies.is_object() || policies.is_string()) && length(policies) == 0 ? policies
                                                                                           : Dict();
        }
        for (Dict& policy : policies) {
            // One entry that is no map discards the whole result, but policies before it have
            // already been normalised in data.
            if (!policy.is_object()) return nullptr;
            // Readers can compare with the texts "true" and "false" alone: a given "TRUE" becomes
            // "true", and a missing option counts as "false".
            policy["apply_route_entry"] = contains(policy, "apply_route_entry")
                                              ? Dict(base::lowerText(policy["apply_route_entry"]))
                                              : "false";
        }
        return policies;
    } catch (const std::exception&) {
        return nullptr;
    }
}

// An absent section or key gives null. A cleanup or vpc_cidrs that is present but null throws a
// TypeError from contains or length, which is not absorbed here.
Dict Common::getVpcCidrs(const Dict& accounts_data) {
    if (!contains(accounts_data, "cleanup")) return nullptr;
    const Dict& cleanup = item(accounts_data, "cleanup");
    if (!contains(cleanup, "vpc_cidrs")) return nullptr;
    const Dict& cidrs = item(cleanup, "vpc_cidrs");
    // An empty list becomes null, so "nothing listed" and "not given" look the same to readers.
    return length(cidrs) > 0 ? cidrs : Dict();
}

// ---- Global option accessors ----

Dict Common::getCleanupResources(const Dict& accounts_data) {
    return absorbAnyFailure([&] { return Dict(item(item(accounts_data, "cleanup"), "resources")); },
                            [] { return Dict(); });
}

// Unlike copyS3Group, this keeps what was read before a failure. With only role_name missing,
// region is set while role_name and account stay null, because account comes after it.
S3BucketInfo Common::getS3BucketInfo(const Dict& yamlObj) {
    S3BucketInfo info;
    try {
        info.region = item(item(item(yamlObj, "aws"), "s3"), "region");
        info.role_name = item(item(item(yamlObj, "aws"), "s3"), "role_name");
        info.account = item(item(item(yamlObj, "aws"), "s3"), "account");
    } catch (const std::exception&) {
        logger().warning("  **Alert** Failed to read S3 attribute(s) in yaml");
    }
    return info;
}

// Logs its own alert and gives null, so a caller must test the name before using it.
Dict Common::getS3BucketName(const Dict& yamlObj) {
    return absorbAnyFailure([&] { return Dict(item(item(item(yamlObj, "aws"), "s3"), "name")); },
                            [] {
                                logger().warning("  **Alert** Failed to read S3 name attribute in yaml");
                                return Dict();
                            });
}

Dict Common::getFilterAttachmentSubnetFlag(const Dict& yamlObj) {
    return absorbMissingKey(
        [&] { return Dict(item(item(yamlObj, "config"), "filter_tgw_attachment_subnet")); },
        [] { return Dict(false); });
}

// A single unreadable entry empties the whole list, just as an absent one does.
std::vector<Network> Common::getExpectVpcPrefixes(const Dict& yamlObj) {
    return absorbAnyFailure([&] { return toNetworks(item(item(yamlObj, "alert"), "expect_vpc_prefixes")); },
                            [] { return std::vector<Network>{}; });
}

// Returned as written, without the parsing that expect_vpc_prefixes gets.
Dict Common::getExpectDestCidrs(const Dict& yamlObj) {
    return absorbAnyFailure([&] { return Dict(item(item(yamlObj, "alert"), "expect_dest_cidrs")); },
                            [] { return Dict::array(); });
}

std::string Common::getTemplateFormat(const Dict& /*yamlObj*/) { return "combined"; }

std::vector<Network> Common::getAllowVpcCidr(const Dict& yamlObj) {
    return absorbAnyFailure([&] { return toNetworks(item(item(yamlObj, "config"), "allow_vpc_cidrs")); },
                            [] { return std::vector<Network>{Network::parse("0.0.0.0/0")}; });
}

// The fallback is an empty list, not null, so callers can loop over the result either way. One
// entry without key or value drops all the tags.
Dict Common::getSubnetTags(const Dict& yamlObj) {
    return absorbAnyFailure([&] { return toTagRecords(item(item(yamlObj, "config"), "subnet_tags")); },
                            [] { return Dict::array(); });
}

Dict Common::getRoutingTableTags(const Dict& yamlObj) {
    return absorbAnyFailure([&] { return toTagRecords(item(item(yamlObj, "config"), "route_table_tags")); },
                            [] { return Dict::array(); });
}

// Defaults to 5 when the key is missing. A given value goes through toWholeNumber, so 7, 7.9 and
// "7" all give 7.
std::int64_t Common::getTgwDeleteRouteDelay(const Dict& yamlObj) {
    return absorbMissingKey(
        [&] { return toWholeNumber(item(item(yamlObj, "switch_traffic"), "delete_tgw_route_delay")); },
        [] { return std::int64_t{5}; });
}

// On unless the YAML says otherwise; a given value is returned without a type check.
Dict Common::getEnableS3Backend(const Dict& yamlObj) {
    return absorbMissingKey([&] { return Dict(item(item(yamlObj, "terraform"), "enable_s3_backend")); },
                            [] { return Dict(true); });
}

Dict commonkit_detail::getLabel(base::log::Logger& log, const Dict& accounts_data) {
    return absorbAnyFailure([&] { return Dict(item(accounts_data, "label")); },
                            [&] {
                                log.info("**alert** attribute \"label\" missing");
                                return Dict();
                            });
}

Dict commonkit_detail::getTerraformModuleSrcAttribute(base::log::Logger& log, const Dict& accounts_data) {
    return absorbAnyFailure(
        [&] {
            // A module_source that is present but null is returned as null; the default is for a
            // read that fails.
            Dict source = item(item(accounts_data, "terraform"), "module_source");
            log.info(fmt::format("- Module source \"{}\"", base::textForm(source)));
            return source;
        },
        [&] {
            log.info(fmt::format("- Default module source \"{}\"", Common::DEFAULT_MODULE_SOURCE));
            return Dict(Common::DEFAULT_MODULE_SOURCE);
        });
}

// Only a real boolean false turns regeneration off. A quoted "false" is a text, so it logs the
// alert and counts as true, as does a missing option.
bool commonkit_detail::getReGenerateCommonTf(base::log::Logger& log, const Dict& accounts_data) {
    return absorbAnyFailure(
        [&] {
            const Dict& value = item(item(accounts_data, "terraform"), "regenerate_common_tf");
            if (value.is_boolean()) return value.get<bool>();
            log.warning(fmt::format(
                "**Alert** expect True or False input for regenerate_common_tf, but got \"{}\" instead.",
                base::textForm(value)));
            return true;
        },
        [] { return true; });
}

Dict Common::getLabel(const Dict& accounts_data) { return commonkit_detail::getLabel(logger(), accounts_data); }

Dict Common::getTerraformModuleSrcAttribute(const Dict& accounts_data) {
    return commonkit_detail::getTerraformModuleSrcAttribute(logger(), accounts_data);
}

bool Common::getReGenerateCommonTf(const Dict& accounts_data) {
    return commonkit_detail::getReGenerateCommonTf(logger(), accounts_data);
}

}  // namespace kelvo
