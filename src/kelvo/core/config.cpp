// The AWS configuration loader: reads the migration YAML, checks its structure and fills the
// documented defaults, so that the option readers find every key they look up directly.
#include "kelvo/core/config.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "base/yaml.hpp"

namespace kelvo::core {
namespace {

using base::Dict;

enum class Need {
    Required,      // no default: the file must give it
    ForMigration,  // required unless discovery only; null when a discovery-only run lacks it
    Default,       // filled with the fallback when absent
};

enum class Shape {
    Any,
    Text,  // a non-empty text
    Id,    // a non-empty text or a whole number (account ids may be written either way)
    AccountId,  // an AWS account id, 12 digits, as a text or a whole number: it names a folder
    List,  // a list; null counts as absent
};

struct KeyRule {
    const char* name;
    Need need;
    Shape shape;
    Dict fallback = nullptr;
};

// Every key here is one that a reader looks up without a default of its own. Keys that the
// readers test for presence (switches, account_name, spoke_gw_name, ...) are left as written,
// so that their absence keeps its meaning.
const std::vector<KeyRule>& terraformRules() {
    static const std::vector<KeyRule> rules = {
        {"terraform_output", Need::Required, Shape::Text},
        {"tf_cloud", Need::Default, Shape::Any},
        {"module_name", Need::Default, Shape::Text, "module_aws_brownfield_spoke_vpc"},
        {"terraform_version", Need::ForMigration, Shape::Any},
        {"norvalis_provider", Need::ForMigration, Shape::Any},
        {"aws_provider", Need::ForMigration, Shape::Any},
        {"tmp_folder_id", Need::Default, Shape::Any},
        {"enable_s3_backend", Need::Default, Shape::Any, false},
    };
    return rules;
}

const std::vector<KeyRule>& norvalisRules() {
    static const std::vector<KeyRule> rules = {
        {"tf_controller_access", Need::Default, Shape::Any, false},
        {"spoke_access_key_and_secret", Need::Default, Shape::Any, false},
        {"controller_ip", Need::ForMigration, Shape::Text},
        {"controller_account", Need::ForMigration, Shape::Id},
        {"ctrl_role_app", Need::Default, Shape::Text, "norvalis-role-app"},
        {"ctrl_role_ec2", Need::Default, Shape::Text, "norvalis-role-ec2"},
        {"gateway_role_app", Need::Default, Shape::Text, "norvalis-role-app"},
        {"gateway_role_ec2", Need::Default, Shape::Text, "norvalis-role-ec2"},
    };
    return rules;
}

const std::vector<KeyRule>& configRules() {
    static const std::vector<KeyRule> rules = {
        {"import_resources", Need::Default, Shape::Any, true},
        {"natgw_backup_dir", Need::Default, Shape::Any},
        {"configure_jumbo_frame", Need::Default, Shape::Any, false},
    };
    return rules;
}

const std::vector<KeyRule>& switchTrafficRules() {
    static const std::vector<KeyRule> rules = {
        {"delete_tgw_route_to_vpcs", Need::Default, Shape::List, Dict::array()},
    };
    return rules;
}

const std::vector<KeyRule>& alertRules() {
    static const std::vector<KeyRule> rules = {
        {"check_gateway_existence", Need::Default, Shape::Any, true},
    };
    return rules;
}

const std::vector<KeyRule>& accountRules() {
    static const std::vector<KeyRule> rules = {
        {"account_id", Need::Required, Shape::AccountId},
        {"role_name", Need::Default, Shape::Text, "norvalis-role-app"},
        // The route-table pass and the VPC file read it without a default of their own.
        {"enable_spoke_egress", Need::Default, Shape::Any, false},
        {"fzm", Need::Default, Shape::Any, false},
        {"max_fzm_performance", Need::Default, Shape::Any},
        {"spoke_ha", Need::Default, Shape::Any, false},
        {"spoke_gw_size", Need::Default, Shape::Any},
        {"regions", Need::Required, Shape::List},
    };
    return rules;
}

const std::vector<KeyRule>& regionRules() {
    static const std::vector<KeyRule> rules = {
        {"region", Need::Required, Shape::Text},
        {"vpcs", Need::Required, Shape::List},
    };
    return rules;
}

// Null at VPC level means "take the account's value" for the keys that exist at both levels.
const std::vector<KeyRule>& vpcRules() {
    static const std::vector<KeyRule> rules = {
        {"vpc_id", Need::Required, Shape::Text},
        {"transit_gw_egress_name", Need::Default, Shape::Any},
        {"encrypt_key", Need::Default, Shape::Any},
        {"enable_spoke_egress", Need::Default, Shape::Any},
        {"spoke_gw_size", Need::Default, Shape::Any},
        {"fzm", Need::Default, Shape::Any},
        {"nrvs_cidr", Need::Default, Shape::Any},
        {"nrvs_subnets", Need::Default, Shape::Any},
        {"eips", Need::Default, Shape::Any},
        {"max_fzm_performance", Need::Default, Shape::Any},
        {"spoke_ha", Need::Default, Shape::Any},
        {"retain_peerings", Need::Default, Shape::List, Dict::array()},
        {"retain_peering_cidrs", Need::Default, Shape::List, Dict::array()},
        {"customized_single_ip_snat", Need::Default, Shape::Any, false},
        {"az_affinity", Need::Default, Shape::Any, false},
        {"enable_jumbo_frame", Need::Default, Shape::Any},
        {"skip_rts", Need::Default, Shape::List, Dict::array()},
        {"gw_zones", Need::Default, Shape::List, Dict::array()},
        {"number_of_spokes", Need::Default, Shape::Any},
    };
    return rules;
}

struct SectionRule {
    const char* name;
    bool required;
    const std::vector<KeyRule>* keys;  // null: only checked to be a mapping, never created
};

const std::vector<SectionRule>& sectionRules() {
    static const std::vector<SectionRule> rules = {
        {"terraform", true, &terraformRules()},
        {"norvalis", false, &norvalisRules()},
        {"config", false, &configRules()},
        {"switch_traffic", false, &switchTrafficRules()},
        {"alert", false, &alertRules()},
        // Left absent when absent: clean-up and the S3 backup tell "not configured" by that.
        {"aws", false, nullptr},
        {"cleanup", false, nullptr},
        {"tgw", false, nullptr},
    };
    return rules;
}

bool isAccountId(const Dict& value) {
    if (!value.is_string() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0)) return false;
    const std::string text = base::textForm(value);
    return text.size() == 12 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string child(const std::string& where, const std::string& key) {
    return where.empty() ? key : where + "." + key;
}

std::string item(const std::string& where, std::size_t index) { return fmt::format("{}[{}]", where, index); }

class Checker {
public:
    Checker(std::string source, bool discoveryOnly)
        : source_(std::move(source)), discoveryOnly_(discoveryOnly) {}

    void check(Dict& tree) const {
        if (!tree.is_object()) fail("", "the file must hold a mapping of sections at its top level");
        for (const auto& section : sectionRules()) checkSection(tree, section);
        if (!base::has(tree, "account_info")) fail("", "missing key 'account_info'");
        Dict& accounts = tree["account_info"];
        checkEntries(accounts, "account_info", accountRules());
        for (std::size_t a = 0; a < accounts.size(); ++a) {
            Dict& regions = accounts[a]["regions"];
            const std::string regionsWhere = child(item("account_info", a), "regions");
            checkEntries(regions, regionsWhere, regionRules());
            for (std::size_t r = 0; r < regions.size(); ++r) {
                checkEntries(regions[r]["vpcs"], child(item(regionsWhere, r), "vpcs"), vpcRules());
            }
        }
    }

private:
    [[noreturn]] void fail(const std::string& where, const std::string& problem) const {
        if (where.empty()) throw ConfigError(fmt::format("{}: {}", source_, problem));
        throw ConfigError(fmt::format("{}: {}: {}", source_, where, problem));
    }

    void checkSection(Dict& tree, const SectionRule& rule) const {
        if (!base::has(tree, rule.name)) {
            if (rule.required) fail("", fmt::format("missing section '{}'", rule.name));
            if (rule.keys == nullptr) return;
            tree[rule.name] = Dict::object();
        }
        Dict& section = tree[rule.name];
        // A section written without entries ("cleanup:") is an empty one.
        if (section.is_null()) section = Dict::object();
        if (!section.is_object()) fail(rule.name, "must be a mapping");
        if (rule.keys != nullptr) applyRules(section, rule.name, *rule.keys);
    }

    // list must be a list of mappings; each gets the rules.
    void checkEntries(Dict& list, const std::string& where, const std::vector<KeyRule>& rules) const {
        if (!list.is_array()) fail(where, "must be a list");
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (!list[i].is_object()) fail(item(where, i), "must be a mapping");
            applyRules(list[i], item(where, i), rules);
        }
    }

    void applyRules(Dict& map, const std::string& where, const std::vector<KeyRule>& rules) const {
        for (const auto& rule : rules) applyRule(map, where, rule);
    }

    void applyRule(Dict& map, const std::string& where, const KeyRule& rule) const {
        const bool present =
            base::has(map, rule.name) && !(rule.shape == Shape::List && map[rule.name].is_null());
        if (!present) {
            switch (rule.need) {
                case Need::Required: fail(where, fmt::format("missing key '{}'", rule.name));
                case Need::ForMigration:
                    if (!discoveryOnly_) {
                        fail(where,
                             fmt::format("missing key '{}' (only a discovery-only run may leave it out)",
                                         rule.name));
                    }
                    map[rule.name] = nullptr;
                    return;
                case Need::Default: map[rule.name] = rule.fallback; return;
            }
        }
        checkShape(map[rule.name], rule, child(where, rule.name));
    }

    void checkShape(const Dict& value, const KeyRule& rule, const std::string& where) const {
        switch (rule.shape) {
            case Shape::Any: return;
            case Shape::Text:
                if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
                    fail(where, fmt::format("must be a non-empty text, not {}", base::jsonCompact(value)));
                }
                return;
            case Shape::Id:
                if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return;
                if (value.is_string() && !value.get_ref<const std::string&>().empty()) return;
                fail(where,
                     fmt::format("must be an id (text or whole number), not {}", base::jsonCompact(value)));
            case Shape::AccountId:
                if (isAccountId(value)) return;
                fail(where, fmt::format("must be an AWS account id (12 digits), not {}", base::jsonCompact(value)));
            case Shape::List:
                if (!value.is_array())
                    fail(where, fmt::format("must be a list, not {}", base::jsonCompact(value)));
                return;
        }
    }

    std::string source_;
    bool discoveryOnly_;
};

}  // namespace

Configuration Configuration::fromTree(base::Dict tree, const std::string& source, bool discovery_only) {
    Checker(source, discovery_only).check(tree);
    return Configuration(std::move(tree), source);
}

Configuration load_from_yaml(const std::filesystem::path& path, bool discovery_only) {
    return Configuration::fromTree(base::yaml::loadFile(path.string()), path.string(), discovery_only);
}

base::Dict dump_to_dict(const Configuration& config) { return config.tree(); }

}  // namespace kelvo::core
