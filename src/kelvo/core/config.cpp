// The AWS configuration loader: reads the migration YAML, checks its structure and fills the
// documented defaults, so that the option readers find every key they look up directly.
#include "kelvo/core/config.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.hpp"
#include "base/yaml.hpp"
#include "kelvo/core/config_checker.hpp"

namespace kelvo::core {
namespace {

using base::Dict;
using namespace rules;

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
        {"enable_s3_backend", Need::Default, Shape::BoolOrNull, false},
    };
    return rules;
}

const std::vector<KeyRule>& norvalisRules() {
    static const std::vector<KeyRule> rules = {
        {"tf_controller_access", Need::Default, Shape::BoolOrNull, false},
        {"spoke_access_key_and_secret", Need::Default, Shape::BoolOrNull, false},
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
    // None of the globalSwitches() keys has a row here: YamlSettings::getGlobalContext itself
    // answers false for an absent one.
    static const std::vector<KeyRule> rules = {
        {"import_resources", Need::Default, Shape::BoolOrNull, true},
        {"natgw_backup_dir", Need::Default, Shape::Any},
        {"configure_jumbo_frame", Need::Default, Shape::BoolOrNull, false},
        {"filter_tgw_attachment_subnet", Need::Optional, Shape::BoolOrNull},
        {"allow_vpc_cidrs", Need::Optional, Shape::List},
        {"subnet_tags", Need::Optional, Shape::List},
        {"route_table_tags", Need::Optional, Shape::List},
        {"snat_policies", Need::Optional, Shape::List},
    };
    return rules;
}

const std::vector<KeyRule>& switchTrafficRules() {
    // The empty list lets a reader loop over the key without a null test. The delay gets no
    // default, so a reader can still tell that it was left out.
    static const std::vector<KeyRule> rules = {
        {"delete_tgw_route_to_vpcs", Need::Default, Shape::List, Dict::array()},
        {"delete_tgw_route_delay", Need::Optional, Shape::Seconds},
    };
    return rules;
}

const std::vector<KeyRule>& alertRules() {
    // A file that leaves check_gateway_existence out gets true, so the check has to be turned off
    // explicitly.
    static const std::vector<KeyRule> rules = {
        {"check_gateway_existence", Need::Default, Shape::BoolOrNull, true},
        {"expect_vpc_prefixes", Need::Optional, Shape::List},
        {"expect_dest_cidrs", Need::Optional, Shape::List},
    };
    return rules;
}

const std::vector<KeyRule>& cleanupRules() {
    // The resources key has no row: its keywords are tested by checkCleanupResources, which the
    // loader does not call, so code that acts on them has to call it.
    static const std::vector<KeyRule> rules = {
        {"report_only", Need::Optional, Shape::Switch},
    };
    return rules;
}

const std::vector<KeyRule>& accountRules() {
    // regions must stay a required list, because check() indexes it in each account right after
    // these rules have been applied.
    static const std::vector<KeyRule> rules = {
        {"account_id", Need::Required, Shape::AccountId},
        {"role_name", Need::Default, Shape::Text, "norvalis-role-app"},
        // The route-table pass and the VPC file read it without a default of their own.
        {"enable_spoke_egress", Need::Default, Shape::BoolOrNull, false},
        {"fzm", Need::Default, Shape::BoolOrNull, false},
        {"max_fzm_performance", Need::Default, Shape::BoolOrNull},
        {"spoke_ha", Need::Default, Shape::BoolOrNull, false},
        {"spoke_gw_size", Need::Default, Shape::Any},
        {"onboard_account", Need::Optional, Shape::BoolOrNull},
        {"managed_tgw", Need::Optional, Shape::BoolOrNull},
        {"filter_cidrs", Need::Optional, Shape::List},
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
    // Keys shared with the account table carry no value of their own here. If spoke_ha defaulted
    // to false in this table, YamlSettings::getVpcContext would find that false first and an
    // account's true would never reach the VPC. A false default such as az_affinity's is fine, as
    // the account table has no such key.
    static const std::vector<KeyRule> rules = {
        {"vpc_id", Need::Required, Shape::Text},
        {"transit_gw_egress_name", Need::Default, Shape::Any},
        {"encrypt_key", Need::Default, Shape::Any},
        {"enable_spoke_egress", Need::Default, Shape::BoolOrNull},
        {"spoke_gw_size", Need::Default, Shape::Any},
        {"fzm", Need::Default, Shape::BoolOrNull},
        {"nrvs_cidr", Need::Default, Shape::Any},
        {"nrvs_subnets", Need::Default, Shape::Any},
        {"eips", Need::Default, Shape::Any},
        {"max_fzm_performance", Need::Default, Shape::BoolOrNull},
        {"spoke_ha", Need::Default, Shape::BoolOrNull},
        {"retain_peerings", Need::Default, Shape::List, Dict::array()},
        {"retain_peering_cidrs", Need::Default, Shape::List, Dict::array()},
        {"customized_single_ip_snat", Need::Default, Shape::BoolOrNull, false},
        {"az_affinity", Need::Default, Shape::BoolOrNull, false},
        {"enable_jumbo_frame", Need::Default, Shape::Any},
        {"skip_rts", Need::Default, Shape::List, Dict::array()},
        {"gw_zones", Need::Default, Shape::List, Dict::array()},
        {"number_of_spokes", Need::Default, Shape::Any},
    };
    return rules;
}

const std::vector<SectionRule>& sectionRules() {
    // The rows keep the addresses of the key tables, which works because each table function
    // returns a reference to its own static; a table returned by value would leave a dangling
    // pointer. A null pointer means that the section has no key rules. account_info is missing
    // from the list because it holds a list of entries, which check() walks itself.
    static const std::vector<SectionRule> rules = {
        {"terraform", true, &terraformRules()},
        {"norvalis", false, &norvalisRules()},
        {"config", false, &configRules()},
        {"switch_traffic", false, &switchTrafficRules()},
        {"alert", false, &alertRules()},
        // Left absent when absent: clean-up and the S3 backup tell "not configured" by that.
        {"aws", false, nullptr},
        {"cleanup", false, &cleanupRules(), true},
        {"tgw", false, nullptr},
    };
    return rules;
}

// An account id written as 0x1CBE991A14 would read as the number 123456789012, another account
// than meant: kept as text, the account-id check refuses it.
const std::set<std::string>& decimalKeys() {
    // The set is handed to the YAML reader, before any rule runs, since the original spelling is
    // lost once a value has become a number. Both fromText and load_from_yaml pass it, so text and
    // file treat an id alike.
    static const std::set<std::string> keys = {"account_id"};
    return keys;
}

// The AWS file's layout: sections, then accounts, their regions and their VPCs.
void check(Checker& checker, Dict& tree) {
    // This comes first because everything below looks up keys in the tree.
    if (!tree.is_object()) checker.fail("", "the file must hold a mapping of sections at its top level");
    for (const auto& section : sectionRules()) checker.checkSection(tree, section);
    // Presence is tested before the lookup below, so that a missing list is reported as a missing
    // key.
    if (!base::has(tree, "account_info")) checker.fail("", "missing key 'account_info'");
    // A reference, not a copy: defaults filled in for accounts, regions and VPCs have to land in
    // the caller's tree.
    Dict& accounts = tree["account_info"];
    // Each level is checked before the loop goes down into it, since the loop relies on regions,
    // and further down vpcs, being present and a list. Two accounts with one and three regions
    // take seven checkEntries calls: one for the accounts, two for the region lists and four for
    // the VPC lists.
    checker.checkEntries(accounts, "account_info", accountRules());
    for (std::size_t a = 0; a < accounts.size(); ++a) {
        Dict& regions = accounts[a]["regions"];
        // The path grows with each level, so a fault in a VPC is reported with the positions of
        // its account and region too.
        const std::string regionsWhere = child(item("account_info", a), "regions");
        checker.checkEntries(regions, regionsWhere, regionRules());
        for (std::size_t r = 0; r < regions.size(); ++r) {
            checker.checkEntries(regions[r]["vpcs"], child(item(regionsWhere, r), "vpcs"), vpcRules());
        }
    }
}

}  // namespace

// The tree is taken by value because the check writes defaults into it; it is moved into the
// Configuration only afterwards, so the stored tree is the completed one. The source serves as the
// label for messages and is kept with the result.
Configuration Configuration::fromTree(base::Dict tree, const std::string& source, bool discovery_only) {
    Checker checker(source, discovery_only);
    check(checker, tree);
    return Configuration(std::move(tree), source);
}

Configuration Configuration::fromText(const std::string& text, const std::string& source, bool discovery_only) {
    return fromTree(base::yaml::loadText(text, source, decimalKeys()), source, discovery_only);
}

// Unlike check(), this takes the tree as const and fills in nothing. A missing cleanup section, a
// missing resources key and a null value all pass silently.
void checkCleanupResources(const base::Dict& tree, const std::string& source) {
    static const std::vector<std::string> keywords = {"VGW", "NAT", "TGW_ATTACHMENT", "INTERNAL_LB", "PEERING"};
    if (!base::has(tree, "cleanup") || !base::has(tree["cleanup"], "resources")) return;
    const Dict& resources = tree["cleanup"]["resources"];
    if (resources.is_null()) return;
    const Checker checker(source, false);
    const std::string where = "cleanup.resources";
    if (!resources.is_array()) checker.fail(where, fmt::format("must be a list, not {}", base::jsonCompact(resources)));
    for (std::size_t i = 0; i < resources.size(); ++i) {
        const Dict& keyword = resources[i];
        // The type test guards get_ref, which needs a string; a number or mapping in the list
        // drops through to the failure below.
        if (keyword.is_string()) {
            const auto& text = keyword.get_ref<const std::string&>();
            // Keywords match by exact case, except VGW, which is accepted in any case: "Vgw"
            // passes through the lower-case comparison, while "nat" matches neither test and is
            // refused.
            if (std::find(keywords.begin(), keywords.end(), text) != keywords.end() || base::text::lower(text) == "vgw")
                continue;
        }
        checker.fail(item(where, i),
                     fmt::format("must be one of {}, not {}", fmt::join(keywords, ", "), base::jsonCompact(keyword)));
    }
}

Configuration load_from_yaml(const std::filesystem::path& path, bool discovery_only) {
    // The path doubles as the source label, so messages name the file.
    return Configuration::fromTree(base::yaml::loadFile(path.string(), decimalKeys()), path.string(), discovery_only);
}

// The result includes the defaults filled in while loading, so it can hold more keys than the YAML
// that was read.
base::Dict dump_to_dict(const Configuration& config) { return config.tree(); }

}  // namespace kelvo::core
