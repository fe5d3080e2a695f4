// The AWS common library: YAML loading, the global, account and VPC option readers, gateway
// names and the gateway address plan.
#include "kelvo/commonkit.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log/log.hpp"
#include "base/text.hpp"
#include "kelvo/core/config.hpp"
#include "kelvo/logsetup.hpp"
#include "kelvo/res/Globals.hpp"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using base::Dict;
using base::ipnet::Network;

base::log::Logger& logger() { return base::log::getLogger("kelvo.commonkit"); }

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

// d[key] as a reader writes it: a missing key is a KeyError, a value that is no mapping a
// TypeError. The "missing key only" policies rely on the two staying apart.
template <class D>
D& item(D& d, std::string_view key) {
    if (!d.is_object()) throw base::TypeError(fmt::format("'{}' object is not subscriptable", typeName(d)));
    auto it = d.find(key);
    if (it == d.end()) throw base::KeyError(std::string(key));
    return *it;
}

// A membership test on a mapping; on a null or a scalar it is a TypeError.
bool contains(const Dict& d, std::string_view key) {
    if (d.is_object()) return d.find(key) != d.end();
    if (d.is_array()) return std::find(d.begin(), d.end(), Dict(key)) != d.end();
    if (d.is_string()) return d.get_ref<const std::string&>().find(key) != std::string::npos;
    throw base::TypeError(fmt::format("argument of type '{}' is not iterable", typeName(d)));
}

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// Characters of a text, elements of a list or map; anything else has no length.
std::size_t length(const Dict& v) {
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
        for (std::size_t pos = 0; pos < s.size(); ++pos) {
            if (isContinuationByte(s[pos])) continue;
            if (seen++ == i) {
                std::size_t end = pos + 1;
                while (end < s.size() && isContinuationByte(s[end])) ++end;
                return s.substr(pos, end - pos);
            }
        }
        throw std::out_of_range("string index out of range");
    }
    throw base::KeyError(std::to_string(i));
}

const Dict& listValue(const Dict& v) {
    if (!v.is_array()) throw base::TypeError(fmt::format("'{}' object is not a list", typeName(v)));
    return v;
}

const std::string& textValue(const Dict& v) {
    if (!v.is_string()) throw base::TypeError(fmt::format("expected a text, got '{}'", typeName(v)));
    return v.get_ref<const std::string&>();
}

// "Absorb any failure": any ordinary error gives the fallback. base::Exit is no std::exception
// and passes.
template <class Read, class Fallback>
auto absorbAnyFailure(Read&& read, Fallback&& fallback) -> decltype(read()) {
    try {
        return read();
    } catch (const std::exception&) {
        return fallback();
    }
}

// "Absorb only a missing key": a missing section or key gives the fallback; every other error
// reaches the caller.
template <class Read, class Fallback>
auto absorbMissingKey(Read&& read, Fallback&& fallback) -> decltype(read()) {
    try {
        return read();
    } catch (const base::KeyError&) {
        return fallback();
    }
}

std::vector<Network> toNetworks(const Dict& list) {
    std::vector<Network> out;
    for (const auto& entry : listValue(list)) out.push_back(Network::parse(textValue(entry), true));
    return out;
}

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
    const std::size_t digitsAt = !number.empty() && (number[0] == '+' || number[0] == '-') ? 1 : 0;
    const char* first = number.data() + digitsAt;
    const char* end = number.data() + number.size();
    std::int64_t n = 0;
    const bool allDigits =
        first != end && std::all_of(first, end, [](char c) { return c >= '0' && c <= '9'; });
    if (!allDigits || std::from_chars(first, end, n).ec != std::errc()) {
        throw base::ValueError(fmt::format("invalid literal for int() with base 10: '{}'", text));
    }
    return number[0] == '-' ? -n : n;
}

// A whole number from an integer, a float (cut toward zero), a boolean or a decimal text.
std::int64_t toWholeNumber(const Dict& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!std::isfinite(d))
            throw base::ValueError(fmt::format("cannot convert float {} to integer", v.dump()));
        return static_cast<std::int64_t>(std::trunc(d));
    }
    if (v.is_string()) return parseWholeNumber(v.get_ref<const std::string&>());
    throw base::TypeError(fmt::format("int() argument must be a string or a number, not '{}'", typeName(v)));
}

// Not set: absent, or present with a null value.
bool isSet(const Dict& entry, std::string_view key) {
    return contains(entry, key) && !item(entry, key).is_null();
}

// The texts of a list joined with ","; null when the value is no list of texts.
Dict joinedTexts(const Dict& list) {
    if (!list.is_array()) return nullptr;
    std::string out;
    bool first = true;
    for (const auto& element : list) {
        if (!element.is_string()) return nullptr;
        if (!first) out += ",";
        first = false;
        out += element.get_ref<const std::string&>();
    }
    return out;
}

bool allTexts(const Dict& list) {
    return std::all_of(list.begin(), list.end(), [](const Dict& e) { return e.is_string(); });
}

// A JSON member name for a tag key, as a JSON writer turns scalar keys into names.
std::optional<std::string> tagKeyName(const Dict& key) {
    if (key.is_string()) return key.get<std::string>();
    if (key.is_array() || key.is_object()) return std::nullopt;
    return key.dump();
}

Network parseNetwork(const Dict& v) {
    if (!v.is_string()) {
        throw base::ValueError(
            fmt::format("{} does not appear to be an IPv4 or IPv6 network", base::textForm(v)));
    }
    return Network::parse(v.get_ref<const std::string&>(), true);
}

std::vector<Network> piecesOf(const Network& range, int extraBits) {
    if (range.prefixLength() == range.maxPrefixLength()) return {range};
    return range.subnets(range.prefixLength() + extraBits);
}

// The operator began configuring the backup bucket: an aws section that names s3.
bool s3Configured(const Dict& data) {
    return data.is_object() && base::has(data, "aws") && base::has(data["aws"], "s3");
}

void copyS3Group(const Dict& data, Dict& YAML) {
    try {
        const Dict& s3 = item(item(data, "aws"), "s3");
        YAML["s3_region"] = item(s3, "region");
        YAML["s3_bucket"] = item(s3, "name");
        YAML["tf_state_key"] = item(s3, "tf_state_key");
        return;
    } catch (const base::KeyError& e) {
        if (s3Configured(data)) {
            logger().warning(
                fmt::format("  **Alert** S3 backup is off: aws.s3.{} is missing in yaml", e.key()));
        }
    } catch (const std::exception&) {
        if (s3Configured(data))
            logger().warning("  **Alert** S3 backup is off: aws.s3 is not a mapping in yaml");
    }
    YAML["s3_region"] = nullptr;
    YAML["s3_bucket"] = nullptr;
    YAML["tf_state_key"] = nullptr;
}

std::string quoted(const Dict& v) { return "\"" + base::textForm(v) + "\""; }

fs::path userInstallBase() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg != '\0')
        return fs::path(xdg) / "kelvo";
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        const passwd* pw = getpwuid(getuid());
        home = pw != nullptr ? pw->pw_dir : "/";
    }
    return fs::path(home) / ".local" / "share" / "kelvo";
}

}  // namespace

std::vector<fs::path> makeBasePaths(const fs::path& userBase, const fs::path& prefix,
                                    const fs::path& ownFile) {
    std::vector<fs::path> out{userBase, prefix};
    std::error_code ec;
    const fs::path resolved = fs::canonical(ownFile, ec);
    if (ec == std::errc::no_such_file_or_directory) return out;
    if (ec) throw fs::filesystem_error("cannot resolve the program's own path", ownFile, ec);
    // The program sits in <base>/bin; the data beside it in <base>/share/kelvo.
    out.push_back(resolved.parent_path().parent_path() / "share" / "kelvo");
    return out;
}

const std::vector<fs::path>& BASE_PATHS() {
    static const std::vector<fs::path> paths =
        makeBasePaths(userInstallBase(), KELVO_DATA_DIR, "/proc/self/exe");
    return paths;
}

const std::vector<std::pair<std::string, std::string>> Common::GLOBAL_ATTRIBUTE_LIST = {
    {"configure_gw_name", "boolean"},
    {"configure_spoke_advertisement", "boolean"},
    {"add_vpc_cidr", "boolean"},
    {"filter_vgw_routes", "boolean"},
    {"filter_tgw_routes", "boolean"},
    {"configure_gw_lb_ep", "boolean"},
    {"configure_transit_gw_egress", "boolean"},
    {"configure_staging_attachment", "boolean"},
    {"configure_spoke_gw_hs", "boolean"},
    {"natgw_replace_eip", "boolean"},
    {"deploy_2_spokes_only", "boolean"},
    {"deploy_dummy_spokes", "boolean"},
    {"natgw_replace_one_spoke_per_az", "boolean"},
};

// ---- YAML loading and global options ----

Dict Common::convert_yaml_to_json(const std::string& file_path, bool discovery_only) {
    return core::dump_to_dict(core::load_from_yaml(fs::path(file_path), discovery_only));
}

void Common::validateBoolean(const Dict& scope, const Dict& name, const Dict& input) {
    if (input.is_boolean()) return;
    logger().error(fmt::format("Invalid {} option {}. Valid input is True or False.", base::textForm(scope),
                               base::textForm(name)));
}

void Common::validateString(const Dict& scope, const Dict& name, const Dict& input) {
    if (input.is_string()) return;
    logger().error(fmt::format("Invalid {} option {}. Valid input is a string", base::textForm(scope),
                               base::textForm(name)));
}

void Common::readGlobalConfigOption(Dict& data, Dict& YAML) {
    Dict& config = item(data, "config");
    for (const auto& [key, type] : GLOBAL_ATTRIBUTE_LIST) {
        if (contains(config, key)) {
            const Dict& value = item(config, key);
            if (type == "boolean") validateBoolean("Global", key, value);
            if (type == "string") validateString("Global", key, value);
            YAML[key] = value;
        } else if (type == "boolean") {
            YAML[key] = false;
        } else if (type == "string") {
            YAML[key] = "";
        }
    }
    YAML["snat_policies"] = getSnatPolicies(config);
    YAML["import_resources"] = item(item(data, "config"), "import_resources");
    YAML["natgw_backups_dir"] = item(item(data, "config"), "natgw_backup_dir");
    YAML["configure_jumbo_frame"] = item(item(data, "config"), "configure_jumbo_frame");
    YAML["tf_controller_access"] = item(item(data, "norvalis"), "tf_controller_access");
    YAML["spoke_access_key_and_secret"] = item(item(data, "norvalis"), "spoke_access_key_and_secret");
    YAML["tf_cloud"] = item(item(data, "terraform"), "tf_cloud");
    copyS3Group(data, YAML);
    YAML["module_name"] = item(item(data, "terraform"), "module_name");
    YAML["terraform_version"] = quoted(item(item(data, "terraform"), "terraform_version"));
    YAML["norvalis_provider"] = quoted(item(item(data, "terraform"), "norvalis_provider"));
    YAML["aws_provider"] = quoted(item(item(data, "terraform"), "aws_provider"));
    YAML["delete_tgw_route_to_vpcs"] = item(item(data, "switch_traffic"), "delete_tgw_route_to_vpcs");
    YAML["cleanup_vpc_cidrs"] = getVpcCidrs(data);
}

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
            if (!policy.is_object()) return nullptr;
            policy["apply_route_entry"] = contains(policy, "apply_route_entry")
                                              ? Dict(base::lowerText(policy["apply_route_entry"]))
                                              : "false";
        }
        return policies;
    } catch (const std::exception&) {
        return nullptr;
    }
}

Dict Common::getVpcCidrs(const Dict& accounts_data) {
    if (!contains(accounts_data, "cleanup")) return nullptr;
    const Dict& cleanup = item(accounts_data, "cleanup");
    if (!contains(cleanup, "vpc_cidrs")) return nullptr;
    const Dict& cidrs = item(cleanup, "vpc_cidrs");
    return length(cidrs) > 0 ? cidrs : Dict();
}

// ---- Account and VPC options ----

void Common::readAccountOption(const Dict& account, Dict& YAML) {
    YAML["onboard_account"] = false;
    if (contains(account, "onboard_account")) YAML["onboard_account"] = item(account, "onboard_account");

    if (contains(account, "account_name")) {
        const Dict& name = item(account, "account_name");
        YAML["account_name"] = name;
        if (!name.is_string()) {
            logger().error("**Error** account_name must be a string");
        } else {
            const std::string trimmedName = base::text::trim(name.get<std::string>());
            YAML["account_name"] =
                trimmedName.empty() ? "aws-" + base::textForm(item(account, "account_id")) : trimmedName;
        }
    } else {
        logger().error("**Error** missing account_name attribute");
    }

    if (contains(account, "enable_spoke_egress")) {
        validateBoolean("account", "enable_spoke_egress", item(account, "enable_spoke_egress"));
        YAML["enable_spoke_egress"] = item(account, "enable_spoke_egress");
    }
    YAML["fzm"] = base::lowerText(item(account, "fzm"));
    YAML["max_fzm_performance"] = nullptr;
    const Dict& maxPerformance = item(account, "max_fzm_performance");
    if (!maxPerformance.is_null()) YAML["max_fzm_performance"] = base::lowerText(maxPerformance);
    YAML["spoke_ha"] = base::lowerText(item(account, "spoke_ha"));
    YAML["spoke_gw_size"] = item(account, "spoke_gw_size");
}

void Common::readVpcOption(Dict& vpcsInRegionObj, const std::string& vpcId, Dict& YAML) {
    const auto entry = [&](std::string_view key) -> const Dict& {
        return item(item(vpcsInRegionObj, vpcId), key);
    };
    const auto lowerUnlessNull = [&](const char* key) {
        if (!entry(key).is_null()) YAML[key] = base::lowerText(entry(key));
    };

    YAML["spoke_gw_name"] = getSpokeGatewayName(vpcsInRegionObj, vpcId, VPC_NAME_MAX_LENGTH);
    YAML["transit_gw_name"] = getTransitGatewayName(vpcsInRegionObj, vpcId);
    YAML["transit_gw_egress_name"] = entry("transit_gw_egress_name");
    YAML["spoke_advertisement"] = getSpokeAdvertisement(vpcsInRegionObj, vpcId);
    YAML["spoke_routes"] = getSpokeRoutes(vpcsInRegionObj, vpcId);
    YAML["domain"] = getSecurityDomain(vpcsInRegionObj, vpcId);
    YAML["inspection"] = getInspection(vpcsInRegionObj, vpcId);
    YAML["spoke_gw_tags"] = getSpokeGatewayTags(vpcsInRegionObj, vpcId);
    YAML["encrypt"] = get_encrypt(vpcsInRegionObj, vpcId);
    YAML["encrypt_key"] = entry("encrypt_key");
    if (!entry("enable_spoke_egress").is_null()) YAML["enable_spoke_egress"] = entry("enable_spoke_egress");
    if (base::truthy(entry("spoke_gw_size"))) YAML["spoke_gw_size"] = entry("spoke_gw_size");
    lowerUnlessNull("fzm");
    YAML["nrvs_cidr"] = entry("nrvs_cidr");
    YAML["nrvs_subnets"] = entry("nrvs_subnets");
    YAML["eips"] = entry("eips");
    lowerUnlessNull("max_fzm_performance");
    const Dict& fzm = item(YAML, "fzm");
    if (fzm.is_string() && fzm.get_ref<const std::string&>() == "false" &&
        !item(YAML, "max_fzm_performance").is_null()) {
        logger().error("  **Error** max_fzm_performance can only be set when fzm is set to True");
    }
    lowerUnlessNull("spoke_ha");
    for (const char* key : {"retain_peerings", "retain_peering_cidrs", "customized_single_ip_snat",
                            "az_affinity", "enable_jumbo_frame", "skip_rts"}) {
        YAML[key] = entry(key);
    }
}

void Common::filterVpcInConfig(Dict& config, const std::vector<std::string>& vpcs) {
    std::vector<std::string> wanted;
    for (const auto& names : vpcs) {
        std::size_t start = 0;
        for (std::size_t comma; (comma = names.find(',', start)) != std::string::npos; start = comma + 1) {
            wanted.push_back(names.substr(start, comma - start));
        }
        wanted.push_back(names.substr(start));
    }
    std::vector<std::string> unmatched = wanted;
    const auto isWanted = [&](const std::string& name) {
        return std::find(wanted.begin(), wanted.end(), name) != wanted.end();
    };

    for (Dict& account : item(config, "account_info")) {
        for (Dict& region : item(account, "regions")) {
            Dict selected = Dict::array();
            for (const Dict& vpc : listValue(item(region, "vpcs"))) {
                const Dict& vpcId = item(vpc, "vpc_id");
                const std::string qualified =
                    base::textForm(item(account, "account_id")) + ":" + base::textForm(vpcId);
                const std::string id = vpcId.is_string() ? vpcId.get<std::string>() : std::string();
                if (!(vpcId.is_string() && isWanted(id)) && !isWanted(qualified)) continue;
                selected.push_back(vpc);
                std::erase_if(unmatched, [&](const std::string& n) {
                    return n == qualified || (vpcId.is_string() && n == id);
                });
            }
            region["vpcs"] = std::move(selected);
        }
    }
    if (!unmatched.empty()) {
        logger().error("**Error** Cannot find the following VPC(s) in YAML: " +
                       base::textForm(Dict(unmatched)));
        throw base::Exit{1};
    }
}

Dict Common::getVpcsInRegion(const Dict& regionObj) {
    Dict out = Dict::object();
    for (const Dict& vpc : listValue(item(regionObj, "vpcs"))) out[base::textForm(item(vpc, "vpc_id"))] = vpc;
    return out;
}

Dict Common::getFilterCidrs(const Dict& yamlAccountObj) {
    return absorbAnyFailure([&] { return Dict(item(yamlAccountObj, "filter_cidrs")); },
                            [] { return Dict::array(); });
}

Dict Common::getAccountName(const Dict& vpcsInRegionObj, const std::string& vpcId) {
    const Dict& entry = item(vpcsInRegionObj, vpcId);
    if (!contains(entry, "account_name")) return "";
    const Dict& name = item(entry, "account_name");
    return name.is_null() ? Dict("") : name;
}

Dict Common::getManagedTgwFlag(const Dict& yamlObj) {
    return absorbMissingKey([&] { return Dict(item(yamlObj, "managed_tgw")); }, [] { return Dict(false); });
}

// ---- Global option accessors ----

Dict Common::getCleanupResources(const Dict& accounts_data) {
    return absorbAnyFailure([&] { return Dict(item(item(accounts_data, "cleanup"), "resources")); },
                            [] { return Dict(); });
}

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

std::vector<Network> Common::getExpectVpcPrefixes(const Dict& yamlObj) {
    return absorbAnyFailure([&] { return toNetworks(item(item(yamlObj, "alert"), "expect_vpc_prefixes")); },
                            [] { return std::vector<Network>{}; });
}

Dict Common::getExpectDestCidrs(const Dict& yamlObj) {
    return absorbAnyFailure([&] { return Dict(item(item(yamlObj, "alert"), "expect_dest_cidrs")); },
                            [] { return Dict::array(); });
}

std::string Common::getTemplateFormat(const Dict& /*yamlObj*/) { return "combined"; }

std::vector<Network> Common::getAllowVpcCidr(const Dict& yamlObj) {
    return absorbAnyFailure([&] { return toNetworks(item(item(yamlObj, "config"), "allow_vpc_cidrs")); },
                            [] { return std::vector<Network>{Network::parse("0.0.0.0/0")}; });
}

Dict Common::getSubnetTags(const Dict& yamlObj) {
    return absorbAnyFailure([&] { return toTagRecords(item(item(yamlObj, "config"), "subnet_tags")); },
                            [] { return Dict::array(); });
}

Dict Common::getRoutingTableTags(const Dict& yamlObj) {
    return absorbAnyFailure([&] { return toTagRecords(item(item(yamlObj, "config"), "route_table_tags")); },
                            [] { return Dict::array(); });
}

std::int64_t Common::getTgwDeleteRouteDelay(const Dict& yamlObj) {
    return absorbMissingKey(
        [&] { return toWholeNumber(item(item(yamlObj, "switch_traffic"), "delete_tgw_route_delay")); },
        [] { return std::int64_t{5}; });
}

Dict Common::getEnableS3Backend(const Dict& yamlObj) {
    return absorbMissingKey([&] { return Dict(item(item(yamlObj, "terraform"), "enable_s3_backend")); },
                            [] { return Dict(true); });
}

Dict Common::getLabel(const Dict& accounts_data) {
    return absorbAnyFailure([&] { return Dict(item(accounts_data, "label")); },
                            [] {
                                logger().info("**alert** attribute \"label\" missing");
                                return Dict();
                            });
}

Dict Common::getTerraformModuleSrcAttribute(const Dict& accounts_data) {
    return absorbAnyFailure(
        [&] {
            Dict source = item(item(accounts_data, "terraform"), "module_source");
            logger().info(fmt::format("- Module source \"{}\"", base::textForm(source)));
            return source;
        },
        [] {
            logger().info(fmt::format("- Default module source \"{}\"", DEFAULT_MODULE_SOURCE));
            return Dict(DEFAULT_MODULE_SOURCE);
        });
}

bool Common::getReGenerateCommonTf(const Dict& accounts_data) {
    return absorbAnyFailure(
        [&] {
            const Dict& value = item(item(accounts_data, "terraform"), "regenerate_common_tf");
            if (value.is_boolean()) return value.get<bool>();
            logger().warning(fmt::format(
                "**Alert** expect True or False input for regenerate_common_tf, but got \"{}\" instead.",
                base::textForm(value)));
            return true;
        },
        [] { return true; });
}

// ---- Per-VPC gateway settings ----

Dict Common::getNrvsCidr(const Dict& vpcsInRegionObj, const std::string& vpcId) {
    if (length(vpcsInRegionObj) == 0) return "";
    const Dict& entry = item(vpcsInRegionObj, vpcId);
    return isSet(entry, "nrvs_cidr") ? item(entry, "nrvs_cidr") : Dict("");
}

Dict Common::getFrenzoAz(const Dict& vpcsInRegionObj, const std::string& vpcId) {
    Dict zones = Dict::array();
    if (length(vpcsInRegionObj) == 0) return zones;
    const Dict& entry = item(vpcsInRegionObj, vpcId);
    if (!isSet(entry, "spoke_gw_az1") || !isSet(entry, "spoke_gw_az2")) return zones;
    const Dict& az1 = item(entry, "spoke_gw_az1");
    const Dict& az2 = item(entry, "spoke_gw_az2");
    if (length(az1) != 2 || length(az2) != 2) return zones;
    zones.push_back(elementAt(az1, 1));
    zones.push_back(elementAt(az2, 1));
    return zones;
}

Dict Common::getSpokeAdvertisement(Dict& vpcsInRegionObj, const std::string& vpcId) {
    Dict& entry = item(vpcsInRegionObj, vpcId);
    if (!isSet(entry, "spoke_advertisement")) return nullptr;
    Dict& list = item(entry, "spoke_advertisement");
    if (!list.is_array() || !allTexts(list)) return nullptr;
    // Sorted in the entry itself: later readers of the entry see this order.
    std::sort(list.begin(), list.end(), [](const Dict& a, const Dict& b) {
        return a.get_ref<const std::string&>() < b.get_ref<const std::string&>();
    });
    return joinedTexts(list);
}

Dict Common::getSpokeRoutes(const Dict& vpcsInRegionObj, const std::string& vpcId) {
    const Dict& entry = item(vpcsInRegionObj, vpcId);
    return isSet(entry, "spoke_routes") ? joinedTexts(item(entry, "spoke_routes")) : Dict();
}

Dict Common::getSecurityDomain(const Dict& vpcsInRegionObj, const std::string& vpcId) {
    const Dict& entry = item(vpcsInRegionObj, vpcId);
    return isSet(entry, "domain") ? item(entry, "domain") : Dict();
}

Dict Common::getInspection(const Dict& vpcsInRegionObj, const std::string& vpcId) {
    const Dict& entry = item(vpcsInRegionObj, vpcId);
    return isSet(entry, "inspection") ? Dict(base::lowerText(item(entry, "inspection"))) : Dict();
}

Dict Common::get_encrypt(const Dict& vpcs_in_region, const std::string& vpc_id) {
    const Dict& entry = item(vpcs_in_region, vpc_id);
    const Dict encrypt = contains(entry, "encrypt") ? item(entry, "encrypt") : Dict();
    return encrypt.is_null() ? Dict() : Dict(base::lowerText(encrypt));
}

Dict Common::getSpokeGatewayTags(const Dict& vpcsInRegionObj, const std::string& vpcId) {
    const Dict& entry = item(vpcsInRegionObj, vpcId);
    if (!isSet(entry, "spoke_gw_tags")) return Dict::object();
    const Dict& list = item(entry, "spoke_gw_tags");
    if (!list.is_array()) return Dict::object();
    Dict tags = Dict::object();
    for (const Dict& tag : list) {
        if (!base::has(tag, "key") || !base::has(tag, "value")) return Dict::object();
        const auto name = tagKeyName(tag["key"]);
        if (!name) return Dict::object();
        tags[*name] = tag["value"];
    }
    return base::jsonCompact(tags);
}

// ---- Gateway names and address plan ----

Dict Common::getSpokeGatewayName(const Dict& vpcsInRegionObj, const std::string& vpcId, int maxLength) {
    const Dict& entry = item(vpcsInRegionObj, vpcId);
    if (!isSet(entry, "spoke_gw_name")) return nullptr;
    const Dict& name = item(entry, "spoke_gw_name");
    if (length(name) > static_cast<std::size_t>(maxLength)) {
        logger().warning(
            fmt::format("  **Alert** Please modify the provided spoke gateway name in discovery.yaml. Spoke "
                        "gateway name has to "
                        "be shorter than {} characters.",
                        maxLength + 1));
        return nullptr;
    }
    return name;
}

Dict Common::getTransitGatewayName(const Dict& vpcsInRegionObj, const std::string& vpcId) {
    const Dict& entry = item(vpcsInRegionObj, vpcId);
    return isSet(entry, "transit_gw_name") ? item(entry, "transit_gw_name") : Dict();
}

std::vector<std::string> Common::getCidrSplitLst(const Dict& vpcCidr) {
    return absorbAnyFailure(
        [&] {
            std::vector<Network> pieces;
            for (const Network& cidr : toNetworks(vpcCidr)) {
                for (const Network& half : piecesOf(cidr, 1)) pieces.push_back(half);
            }
            std::vector<std::string> texts;
            for (const Network& piece : pieces) texts.push_back(piece.text());
            return texts;
        },
        [] { return std::vector<std::string>{}; });
}

void Common::deduceNrvsSubnetCidrs(const Dict& yaml, Dict& spoke_gw_infos) {
    const std::size_t n = length(spoke_gw_infos);
    if (n == 0) return;
    const Dict& nrvsCidr = item(yaml, "nrvs_cidr");
    const Dict& nrvsSubnets = item(yaml, "nrvs_subnets");
    const Dict& gwZones = item(yaml, "gw_zones");
    const Dict& spokeGwSize = item(yaml, "spoke_gw_size");
    const Dict& eips = item(yaml, "eips");

    Dict subnets = Dict::array();
    if (nrvsSubnets.is_null() || (nrvsSubnets.is_array() && nrvsSubnets.empty())) {
        // More pieces than gateways, always: n = 4 gives 8 pieces.
        const int bits = static_cast<int>(std::bit_width(n));
        for (const Network& piece : piecesOf(parseNetwork(nrvsCidr), bits)) subnets.push_back(piece.text());
    } else {
        for (const Dict& subnet : listValue(nrvsSubnets)) subnets.push_back(base::textForm(subnet));
    }

    for (std::size_t i = 0; i < n; ++i) {
        Dict& record = spoke_gw_infos[i];
        if (!record.is_object()) throw base::TypeError("a spoke gateway record must be a mapping");
        if (subnets.size() > i) record["nrvs_cidr"] = subnets[i];
        if (!eips.is_null() && length(eips) > i) record["eip"] = base::textForm(elementAt(eips, i));
        if (!gwZones.is_null() && length(gwZones) > i) record["gw_zone"] = elementAt(gwZones, i);
        if (!spokeGwSize.is_null() && length(spokeGwSize) > 0) record["nrvs_gw_size"] = spokeGwSize;
    }
}

// ---- AWS credentials and clients ----

namespace {

std::string roleArn(const Dict& accountId, const Dict& roleName) {
    return fmt::format("arn:aws:iam::{}:role/{}", base::textForm(accountId), base::textForm(roleName));
}

// Empty fields stay empty, which the client reads as "use the default chain".
cloud::aws::Credentials credentialsOf(const Dict& creds) {
    return {textValue(item(creds, "AccessKeyId")), textValue(item(creds, "SecretAccessKey")),
            textValue(item(creds, "SessionToken"))};
}

// A pair of keys naming the owner of a transit gateway: both present and neither null.
bool namesOwner(const Dict& entry, std::string_view accountKey, std::string_view roleKey) {
    return entry.is_object() && isSet(entry, accountKey) && isSet(entry, roleKey);
}

cloud::aws::Client ownerEc2Client(const Dict& account, const Dict& role, const Dict& regionObj) {
    const Dict creds = Common::get_temp_creds_for_account(roleArn(account, role));
    return Common::get_ec2_resource_handler(textValue(item(regionObj, "region")), creds).client();
}

}  // namespace

std::string Common::get_role_arn(const Dict& account_info) {
    const Dict& accountId = item(account_info, "account_id");
    return roleArn(accountId, item(account_info, "role_name"));
}

std::string Common::get_default_role_arn(const Dict& account_id) {
    return roleArn(account_id, DEFAULT_ROLE_NAME);
}

Dict Common::get_temp_creds_for_account(const std::string& role_arn, const std::string& region_name,
                                        const std::optional<Dict>& creds) {
    Dict reply;
    try {
        cloud::aws::Client sts("sts", region_name, creds ? credentialsOf(*creds) : cloud::aws::Credentials{});
        reply = sts.call("AssumeRole", {{"RoleArn", role_arn}, {"RoleSessionName", ROLE_SESSION_NAME}});
    } catch (const std::exception& e) {
        logger().error(fmt::format("**Error** {}", e.what()));
        throw;
    }
    return item(reply, "Credentials");
}

cloud::aws::resources::Ec2Resource Common::get_ec2_resource_handler(const std::string& aws_region,
                                                                    const Dict& creds) {
    return cloud::aws::resources::Ec2Resource(aws_region, credentialsOf(creds));
}

cloud::aws::resources::S3Resource Common::get_s3_resource_handler(const std::string& aws_region,
                                                                  const Dict& creds) {
    return cloud::aws::resources::S3Resource(aws_region, credentialsOf(creds));
}

cloud::aws::Client Common::get_dc_client_handler(const std::string& aws_region, const Dict& creds) {
    return cloud::aws::Client("directconnect", aws_region, credentialsOf(creds));
}

cloud::aws::Client Common::get_sq_client_handler(const std::string& aws_region, const Dict& creds) {
    return cloud::aws::Client("service-quotas", aws_region, credentialsOf(creds));
}

cloud::aws::Client Common::get_elbv2_client(const std::string& aws_region, const Dict& creds) {
    return cloud::aws::Client("elbv2", aws_region, credentialsOf(creds));
}

cloud::aws::Client Common::get_iam_client(const Dict& creds) {
    // IAM is global: its client has no region.
    return cloud::aws::Client("iam", "", credentialsOf(creds));
}

Dict Common::getTgwByRegion(const Dict& accounts_data) {
    const Dict tgw = base::get(accounts_data, "tgw");
    if (!tgw.is_object() || !isSet(tgw, "tgw_by_region")) return Dict::object();
    return tgw["tgw_by_region"];
}

Dict Common::getTgwInGivenRegion(const Dict& regionObj, const Dict& accounts_data, const Dict& accountId) {
    const Dict mapping = getTgwByRegion(accounts_data);
    Dict tgwId;
    const Dict& region = item(regionObj, "region");
    if (contains(mapping, textValue(region))) tgwId = item(mapping, textValue(region));
    if (contains(regionObj, "diy_tgw_id")) tgwId = regionObj["diy_tgw_id"];
    if (tgwId.is_null()) {
        logger().warning(fmt::format("**Alert** missing tgw info for {} in {}", base::textForm(accountId),
                                     base::textForm(region)));
    }
    return tgwId;
}

cloud::aws::Client Common::getDiyEc2Client(const cloud::aws::Client& ec2_client, const Dict& regionObj,
                                           const Dict& accounts_data) {
    cloud::aws::Client result = ec2_client;
    const Dict tgw = base::get(accounts_data, "tgw");
    if (namesOwner(tgw, "tgw_account", "tgw_role"))
        result = ownerEc2Client(tgw["tgw_account"], tgw["tgw_role"], regionObj);
    if (namesOwner(regionObj, "diy_tgw_account", "diy_tgw_role"))
        result = ownerEc2Client(regionObj["diy_tgw_account"], regionObj["diy_tgw_role"], regionObj);
    return result;
}

// ---- Controller credentials ----

namespace {

std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// Echo off on the terminal while the password is typed, back on however reading ends.
class EchoOff {
public:
    explicit EchoOff(int fd) : fd_(fd) {
        if (tcgetattr(fd_, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        active_ = tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
    }
    ~EchoOff() {
        if (active_) tcsetattr(fd_, TCSAFLUSH, &saved_);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

// One line from fd, without its line end; nullopt at end of input before a line end.
std::optional<std::string> readLine(int fd) {
    std::string line;
    char c = 0;
    for (;;) {
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "reading the password");
        if (n == 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
        if (c == '\n') return line;
        line += c;
    }
}

}  // namespace

std::string Common::readPasswordFromTerminal(const std::string& prompt) {
    // The controlling terminal when there is one, so a redirected stdin or stdout cannot
    // see the password; without one, standard input and error.
    const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    const int in = tty >= 0 ? tty : STDIN_FILENO;
    const int out = tty >= 0 ? tty : STDERR_FILENO;
    std::optional<std::string> line;
    {
        EchoOff echoOff(in);
        [[maybe_unused]] const ssize_t shown = write(out, prompt.data(), prompt.size());
        line = readLine(in);
    }
    if (tty >= 0) close(tty);
    if (!line) throw std::runtime_error("end of input at the password prompt");
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return *line;
}

void Common::setPasswordPromptForTest(PasswordPrompt prompt) { passwordPrompt_ = std::move(prompt); }

std::pair<std::string, std::string> Common::getCtrlCredential(const Dict& args) {
    const auto user = environmentValue("norvalis_controller_user");
    const auto password = environmentValue("norvalis_controller_password");
    const Dict ctrlUser = base::get(args, "ctrl_user");
    if (ctrlUser.is_string() && !ctrlUser.get_ref<const std::string&>().empty()) {
        const std::string prompt = "Norvalis Controller Password:";
        return {ctrlUser.get<std::string>(),
                passwordPrompt_ ? passwordPrompt_(prompt) : readPasswordFromTerminal(prompt)};
    }
    if (!user || !password) {
        logger().error("Missing Norvalis controller username: --ctrl_user <user>");
        throw base::Exit{1};
    }
    return {*user, *password};
}

// ---- Logging set-up ----

void Common::addLoggingLevel(const std::string& levelName, int levelNum, const std::string& methodName) {
    const std::string method = methodName.empty() ? base::lowerText(levelName) : methodName;
    // Every check before any change, so a refused name leaves the facility as it was.
    if (base::log::facilityHas(levelName))
        throw base::ValueError(fmt::format("{} already defined in logging module", levelName));
    if (base::log::facilityHas(method))
        throw base::ValueError(fmt::format("{} already defined in logging module", method));
    if (base::log::loggerHas(method))
        throw base::ValueError(fmt::format("{} already defined in logger class", method));
    base::log::addLevelName(levelNum, levelName);
    base::log::addLevelConstant(levelName, levelNum);
    base::log::addLevelOperation(method, levelNum);
}

Dict& Common::initLogLocation(const Dict& accounts_data) {
    addLoggingLevel("DETAIL", base::log::INFO - 5);
    const std::string logFolder =
        base::textForm(item(item(accounts_data, "terraform"), "terraform_output")) + "/log";
    if (!fs::exists(fs::symlink_status(logFolder))) fs::create_directories(logFolder);
    Dict& table = logsetup::logging_config();
    Dict& handlers = table["handlers"];
    handlers["logConsoleHandler"]["filename"] = logFolder + "/kelvo.log";
    handlers["alertHandler"]["filename"] = logFolder + "/kelvo.alert.log";
    handlers["logConsoleHandler"]["level"] = base::log::INFO - 5;
    return table;
}

base::log::Logger& Common::initResourceLogger(const Dict& /*accounts_data*/, const Dict& /*accountId*/,
                                              const std::string& vpcId, const std::string& mode) {
    res::Globals::checkPlainName("VPC id", vpcId);
    // Opened first: a file that cannot be opened leaves res with its earlier handler.
    auto handler =
        std::make_shared<base::log::FileHandler>(res::Globals::getTmpPath() + "/" + vpcId + ".res", mode);
    handler->formatter = std::make_shared<base::log::Formatter>("%(asctime)s - %(message)s");
    base::log::Logger& res = base::log::getLogger("res");
    res.setLevel(base::log::INFO);
    res.clearHandlers();
    res.addHandler(std::move(handler));
    res.setPropagate(false);
    // A logging table applied after an earlier run made this logger switched it off.
    res.setDisabled(false);
    return res;
}

// ---- Section headers and banners ----

namespace {

// A block: empty line, ruler, empty line, the content lines, empty line, ruler, empty line.
// Lines are written as they come, so a content line that fails leaves those before it.
class HeaderBlock {
public:
    HeaderBlock(int level, char rulerChar) : level_(level), ruler_(45, rulerChar) {
        write("");
        write(ruler_);
        write("");
    }
    void write(const std::string& line) { logger().log(level_, line); }
    void close() {
        write("");
        write(ruler_);
        write("");
    }

private:
    int level_;
    std::string ruler_;
};

void logBlock(int level, char rulerChar, const std::vector<std::string>& lines) {
    HeaderBlock block(level, rulerChar);
    for (const auto& line : lines) block.write(line);
    block.close();
}

std::string vpcNameOf(const Dict& vpc) {
    const Dict tags = base::get(vpc, "Tags");
    if (!base::truthy(tags)) return "";
    std::vector<std::string> names;
    for (const Dict& tag : listValue(tags)) {
        if (item(tag, "Key") == "Name") names.push_back(base::textForm(item(tag, "Value")));
    }
    return names.empty() ? "" : names.front();
}

Dict associatedCidrs(const Dict& vpc) {
    Dict cidrs = Dict::array();
    const Dict associations = base::get(vpc, "CidrBlockAssociationSet", Dict::array());
    for (const Dict& association : listValue(associations)) {
        if (item(item(association, "CidrBlockState"), "State") == "associated")
            cidrs.push_back(item(association, "CidrBlock"));
    }
    return cidrs;
}

}  // namespace

void Common::logCommandOptions(const std::string& command) { logBlock(base::log::WARNING, '#', {command}); }

void Common::logAccountHeader(const Dict& account) {
    HeaderBlock block(base::log::WARNING, '+');
    block.write("    Account ID :  " + base::textForm(item(account, "account_id")));
    block.write("    Role       :  " + base::textForm(item(account, "role_name")));
    block.close();
}

void Common::logRegionHeader(const Dict& regionObj) {
    HeaderBlock block(base::log::INFO, '=');
    block.write("    Region     :  " + base::textForm(item(regionObj, "region")));
    block.close();
}

std::string Common::logVpcHeader(const Dict& vpc) {
    // Both values first: a malformed VPC writes no line at all.
    const std::string vpcName = vpcNameOf(vpc);
    const Dict cidrs = associatedCidrs(vpc);
    const std::string vpcId = base::textForm(item(vpc, "VpcId"));
    logBlock(base::log::INFO, '-',
             {vpcName.empty() ? "    Vpc Name :" : "    Vpc Name : " + vpcName, "    Vpc ID   : " + vpcId,
              "    CIDRs    : " + base::textForm(cidrs)});
    return vpcName;
}

void Common::logVgwRemovalHeader() { logBlock(base::log::INFO, '-', {"    Delete VGWs"}); }

void Common::logOperation(const std::string& command) { logBlock(base::log::WARNING, '-', {command}); }

// ---- Account folders, data path and switch-traffic marker ----

namespace {

// "^[ ]*switch_traffic[ ]*=[ ]*false", no end anchor.
bool marksNotSwitched(const std::string& line) {
    std::size_t pos = line.find_first_not_of(' ');
    const std::string_view rest =
        pos == std::string::npos ? std::string_view{} : std::string_view(line).substr(pos);
    if (!rest.starts_with("switch_traffic")) return false;
    pos = line.find_first_not_of(' ', pos + std::string_view("switch_traffic").size());
    if (pos == std::string::npos || line[pos] != '=') return false;
    pos = line.find_first_not_of(' ', pos + 1);
    return pos != std::string::npos && std::string_view(line).substr(pos).starts_with("false");
}

}  // namespace

fs::path _data_path_from_base(const fs::path& base_path) { return base_path / "migration" / "kelvo"; }

void Common::setupTargetFolder(const Dict& accounts_data, const std::string& input_file,
                               const std::string& target_location) {
    res::Globals::setupAccountPath(target_location, getTmpFolderId(accounts_data, input_file));
}

std::optional<std::string> Common::getTmpFolderId(const Dict& data, const std::string& yamlFileName) {
    const Dict& id = item(item(data, "terraform"), "tmp_folder_id");
    if (id == "VPC_ID") {
        const Dict& account = elementAt(item(data, "account_info"), 0);
        const Dict& region = elementAt(item(account, "regions"), 0);
        const Dict& vpc = elementAt(item(region, "vpcs"), 0);
        return base::textForm(item(vpc, "vpc_id"));
    }
    if (id == "YAML_ID") {
        std::string name = yamlFileName.substr(yamlFileName.rfind('/') + 1);
        std::replace(name.begin(), name.end(), '.', '-');
        return name;
    }
    return std::nullopt;
}

bool Common::isMainTfRequired(const Dict& accounts_data, const Dict& accountId) {
    bool onboard = false;
    for (const Dict& account : listValue(item(accounts_data, "account_info"))) {
        if (item(account, "account_id") == accountId && contains(account, "onboard_account"))
            onboard = onboard || base::isTrue(account["onboard_account"]);
    }
    const bool s3 = base::isTrue(item(item(accounts_data, "terraform"), "enable_s3_backend"));
    return onboard || s3;
}

bool Common::isBeforeSwitchTraffic(const std::string& fname) {
    std::error_code ec;
    if (fs::is_directory(fname, ec))
        throw fs::filesystem_error("cannot read", fname, std::make_error_code(std::errc::is_a_directory));
    std::ifstream in(fname);
    if (!in)
        throw fs::filesystem_error("cannot open", fname, std::error_code(errno, std::generic_category()));
    std::string line;
    while (std::getline(in, line)) {
        if (base::text::trim(line).starts_with("switch_traffic")) return marksNotSwitched(line);
    }
    if (in.bad()) throw fs::filesystem_error("cannot read", fname, std::make_error_code(std::errc::io_error));
    base::log::getLogger("kelvo").error("  **Error** switch_traffic attribute is missing in " + fname);
    return false;
}

fs::path Common::get_data_path() { return get_data_path(BASE_PATHS()); }

fs::path Common::get_data_path(const std::vector<fs::path>& basePaths) {
    for (const fs::path& base : basePaths) {
        fs::path candidate = _data_path_from_base(base);
        std::error_code ec;
        if (fs::exists(candidate, ec)) return candidate;
    }
    throw FileNotFoundError("Kelvo data directory could not be found.");
}

void Common::resetForTest() { passwordPrompt_ = nullptr; }

}  // namespace kelvo
