// The Azure configuration loader: the rules of the "AZURE" and "MGMT_VNET_CIDR" files.
#include "kelvo/arm/core/config.hpp"

#include <vector>

#include <fmt/format.h>

#include "base/yaml.hpp"
#include "kelvo/core/config_checker.hpp"

namespace kelvo::arm::core {
namespace {

using base::Dict;
using namespace kelvo::core::rules;

// ---- "AZURE" ----------------------------------------------------------------------------

const std::vector<KeyRule>& norvalisRules() {
    // The function-local static is built on first use and lives until the program ends.
    // azureSections keeps the address of this list, so it must not become a temporary or a copy;
    // the same holds for the other section rule lists.
    static const std::vector<KeyRule> keys = {
        {"controller_ip", Need::Required, Shape::Text},
        {"ctrl_private_ip", Need::Default, Shape::Any},
    };
    return keys;
}

const std::vector<KeyRule>& terraformRules() {
    // Any shape is accepted for tmp_folder_id, so a misspelt "YAML_ID" passes the loader, and
    // getTmpFolderId then returns none for it.
    static const std::vector<KeyRule> keys = {
        {"terraform_output", Need::Required, Shape::Text},
        {"tmp_folder_id", Need::Default, Shape::Any},
    };
    return keys;
}

const std::vector<KeyRule>& switchTrafficRules() {
    static const std::vector<KeyRule> keys = {
        // "yes" or "no" (see normaliseDeletePeering); kept unless asked, a revert cannot
        // bring back what the operator did not mean to delete.
        {"delete_peering", Need::Default, Shape::Any, "no"},
        {"manage_terraform_import", Need::Default, Shape::Bool, false},
        {"delete_vnet_lock", Need::Default, Shape::Bool, false},
    };
    return keys;
}

const std::vector<KeyRule>& configRules() {
    // The option readers in commonkit.cpp look these keys up without a default of their own, so
    // the values given here are the ones a run gets when the file is silent. Removing or renaming
    // a key means changing its reader as well.
    static const std::vector<KeyRule> keys = {
        {"allow_vnet_cidrs", Need::Default, Shape::List, Dict::array({"0.0.0.0/0"})},
        {"configure_shared_route_table_replication", Need::Default, Shape::Any, 0},
        {"configure_route_table_name", Need::Default, Shape::Bool, false},
        {"manage_propagate_gateway_routes", Need::Default, Shape::Bool, false},
        {"import_resources", Need::Default, Shape::Bool, true},
        {"default_route_table", Need::Default, Shape::Text, "default"},
        {"transit_peering", Need::Default, Shape::Any, Dict::object()},
    };
    return keys;
}

const std::vector<KeyRule>& alertRules() {
    static const std::vector<KeyRule> keys = {
        {"check_gateway_existence", Need::Default, Shape::Bool, true},
    };
    return keys;
}

const std::vector<SectionRule>& azureSections() {
    // checkAzure goes through the sections in this order. "aws" is listed without key rules.
    static const std::vector<SectionRule> sections = {
        {"norvalis", true, &norvalisRules()},
        {"terraform", true, &terraformRules()},
        {"switch_traffic", false, &switchTrafficRules()},
        {"config", false, &configRules()},
        {"alert", false, &alertRules()},
        {"aws", false, nullptr},
    };
    return sections;
}

// One service principal; "norvalis" labels the default one.
const std::vector<KeyRule>& applicationRules() {
    // The apps text is the key that ties an account to its application in
    // getAzureSubscriptionInfo, so the two spellings must match exactly, including case.
    static const std::vector<KeyRule> keys = {
        {"apps", Need::Required, Shape::Text},
        {"dir_id", Need::Required, Shape::Text},
        {"app_id", Need::Required, Shape::Text},
        {"secret_env", Need::Required, Shape::Text},
        {"secret_data_src", Need::Default, Shape::Any},
    };
    return keys;
}

const std::vector<KeyRule>& subscriptionRules() {
    // An account that does not name an application is given "norvalis" and so runs under the
    // default service principal. vwan is open to any shape here because checkVwanSubscription
    // looks inside it afterwards.
    static const std::vector<KeyRule> keys = {
        {"subscription_id", Need::Required, Shape::SubscriptionId},
        {"apps", Need::Default, Shape::Text, "norvalis"},
        {"alias", Need::Default, Shape::Any},
        {"vwan", Need::Default, Shape::Any},
        {"fzm", Need::Default, Shape::Any, false},
        {"max_fzm_performance", Need::Default, Shape::Any},
        {"vnets", Need::Required, Shape::List},
    };
    return keys;
}

// The switches are booleans here, so that no reader's truth test can take a text or a null
// for the other answer.
const std::vector<KeyRule>& vnetRules() {
    // delete_vnet_lock must stay Optional. readVnetOption tests whether the entry has the key, so
    // a default filled in here would look like the VNet's own choice and the switch_traffic value
    // would never apply.
    static const std::vector<KeyRule> keys = {
        {"vnet_name", Need::Required, Shape::Text},
        {"resource_group", Need::Default, Shape::Any},
        {"nrvs_cidr", Need::Default, Shape::Any, ""},
        {"configure_gw_name", Need::Default, Shape::Bool, false},
        {"skip_transit_attachment", Need::Default, Shape::Bool, false},
        {"enable_spoke_egress", Need::Default, Shape::Bool, false},
        {"delete_vnet_lock", Need::Optional, Shape::Bool},  // absent: the switch_traffic one
        {"configure_subnet_grouping", Need::Default, Shape::Bool, false},
        {"configure_staging_attachment", Need::Default, Shape::Bool, false},
        {"migrate_non_associated_subnet", Need::Default, Shape::Bool, false},
        {"domain", Need::Default, Shape::Any},
        {"spoke_advertisement", Need::Default, Shape::Any},
        {"subnet_grouping", Need::Default, Shape::List, Dict::array()},
        {"subnet_grouping_inspected", Need::Default, Shape::Any},
        {"retain_rts", Need::Default, Shape::List, Dict::array()},
    };
    return keys;
}

// YAML reads an unquoted no as false: both spellings mean the same to the operator.
void normaliseDeletePeering(const Checker& checker, Dict& switchTraffic) {
    Dict& value = switchTraffic["delete_peering"];
    // An unquoted no arrives as false and is stored as "no"; an unquoted yes arrives as true and
    // is stored as "yes". Readers then have two texts to compare with and no boolean.
    if (value.is_boolean()) value = value.get<bool>() ? "yes" : "no";
    // The comparison regards case, so a quoted "No" is refused, as are null and numbers.
    if (value != "yes" && value != "no")
        checker.fail("switch_traffic.delete_peering", fmt::format("must be yes or no, not {}", base::jsonCompact(value)));
}

// The hub's subscription of a "vwan" mapping (other forms are the reader's to refuse).
void checkVwanSubscription(const Checker& checker, Dict& account, const std::string& where) {
    // The id is Optional, so a mapping without one passes; when present, it must have the form of
    // a subscription id.
    static const std::vector<KeyRule> keys = {{"subscription_id", Need::Optional, Shape::SubscriptionId}};
    Dict& vwan = account["vwan"];
    if (vwan.is_object()) checker.applyRules(vwan, child(where, "vwan"), keys);
}

// The order matters: sections first, so that switch_traffic is there to be normalised, then the
// applications, then the accounts, and only then the VNets inside each account.
void checkAzure(const Checker& checker, Dict& tree) {
    for (const auto& section : azureSections()) checker.checkSection(tree, section);
    normaliseDeletePeering(checker, tree["switch_traffic"]);
    // Leaving applications out, or leaving it empty, is allowed and becomes an empty list, so the
    // entry check here and the loop in getAzureSubscriptionInfo have a list to walk.
    if (!base::has(tree, "applications") || tree["applications"].is_null()) tree["applications"] = Dict::array();
    checker.checkEntries(tree["applications"], "applications", applicationRules());
    // The test must come before the line below, because operator[] on a tree that can be changed
    // would insert a null account_info and hide that it was missing.
    if (!base::has(tree, "account_info")) checker.fail("", "missing key 'account_info'");
    Dict& subscriptions = tree["account_info"];
    checker.checkEntries(subscriptions, "account_info", subscriptionRules());
    // The account entries have passed their own rules by now, so each one has a vnets list to
    // descend into. The index s is also put into the place named in error messages.
    for (std::size_t s = 0; s < subscriptions.size(); ++s) {
        checkVwanSubscription(checker, subscriptions[s], item("account_info", s));
        checker.checkEntries(subscriptions[s]["vnets"], child(item("account_info", s), "vnets"), vnetRules());
    }
}

// ---- "MGMT_VNET_CIDR" -------------------------------------------------------------------

const std::vector<KeyRule>& logRules() {
    static const std::vector<KeyRule> keys = {
        {"terraform_output", Need::Default, Shape::Text, "."},
    };
    return keys;
}

const std::vector<KeyRule>& vnetCidrAccountRules() {
    // These are the keys getVnetCidrSubscriptionInfo reads. vnets defaults to an empty list, so an
    // account without VNets goes through the VNet checks with nothing to visit.
    static const std::vector<KeyRule> keys = {
        {"arm_subscription_id", Need::Required, Shape::SubscriptionId},
        {"arm_directory_id", Need::Required, Shape::Text},
        {"arm_application_id", Need::Required, Shape::Text},
        {"arm_application_secret_env", Need::Required, Shape::Text},
        {"vwan", Need::Default, Shape::Any},
        {"vnets", Need::Default, Shape::List, Dict::array()},
    };
    return keys;
}

const std::vector<KeyRule>& vnetCidrRules() {
    // nrvs_cidr is required and must be a text here, unlike in the "AZURE" rules, where it may be
    // left out.
    static const std::vector<KeyRule> keys = {
        {"vnet_name", Need::Required, Shape::Text},
        {"vnet_rg", Need::Default, Shape::Any},
        {"nrvs_cidr", Need::Required, Shape::Text},
    };
    return keys;
}

// A VNet is {vnet_name, vnet_rg, nrvs_cidr} or, short, {<name>: "<cidr>,<cidr>"}.
void checkVnetCidrEntries(const Checker& checker, Dict& vnets, const std::string& where) {
    for (std::size_t v = 0; v < vnets.size(); ++v) {
        Dict& vnet = vnets[v];
        // An entry whose only key is vnet_name is an incomplete long form, not a VNet called
        // "vnet_name". It is left as it is, for the rules below to refuse over the missing
        // nrvs_cidr.
        if (vnet.is_object() && vnet.size() == 1 && !base::has(vnet, "vnet_name")) {
            const auto entry = vnet.begin();
            // The type test comes first because get_ref throws when the value is not a string.
            if (!entry.value().is_string() || entry.value().get_ref<const std::string&>().empty())
                checker.fail(child(item(where, v), entry.key()), "must be a text of CIDRs");
            // The new object is built in full, with its own copies of the key and value, before
            // the assignment destroys the one that entry points into.
            vnet = Dict{{"vnet_name", entry.key()}, {"vnet_rg", nullptr}, {"nrvs_cidr", entry.value()}};
        }
    }
    checker.checkEntries(vnets, where, vnetCidrRules());
}

void checkMgmtVnetCidr(const Checker& checker, Dict& tree) {
    checker.checkSection(tree, {"terraform", false, &logRules()});
    // As in checkAzure, the key is tested before operator[] could create it.
    if (!base::has(tree, "vnet_cidr")) checker.fail("", "missing key 'vnet_cidr'");
    Dict& accounts = tree["vnet_cidr"];
    checker.checkEntries(accounts, "vnet_cidr", vnetCidrAccountRules());
    for (std::size_t a = 0; a < accounts.size(); ++a) {
        // The hub id is checked for each account, as for the accounts of an "AZURE" file, and the
        // VNets follow in their own pass because of their short form.
        checkVwanSubscription(checker, accounts[a], item("vnet_cidr", a));
        checkVnetCidrEntries(checker, accounts[a]["vnets"], child(item("vnet_cidr", a), "vnets"));
    }
}

}  // namespace

Configuration Configuration::fromTree(base::Dict tree, const std::string& source) {
    const Checker checker(source, false);
    // The lookups by key that follow need a mapping, so a file that is empty or holds a list is
    // stopped here.
    if (!tree.is_object()) checker.fail("", "the file must hold a mapping of sections at its top level");
    // A tree without a label gets no checks and no defaults, so code that reads one cannot count
    // on any key being present.
    if (!base::has(tree, "label")) return Configuration(std::move(tree));
    // A label that is present but null does not count as missing: it matches neither kind and ends
    // in the failure below.
    const auto& label = tree["label"];
    if (label == "AZURE")
        checkAzure(checker, tree);
    else if (label == "MGMT_VNET_CIDR")
        checkMgmtVnetCidr(checker, tree);
    else
        checker.fail("label", fmt::format("must be AZURE or MGMT_VNET_CIDR, not {}", base::jsonCompact(label)));
    return Configuration(std::move(tree));
}

Configuration load_from_yaml(const std::filesystem::path& path) {
    // The path is passed twice: once to open the file, and once as the source name that structure
    // errors report.
    return Configuration::fromTree(base::yaml::loadFile(path.string()), path.string());
}

// Returns a copy, which Common::convert_yaml_to_json relies on: it passes a temporary
// Configuration, and a reference into that would dangle after the call.
base::Dict dump_to_dict(const Configuration& config) { return config.tree(); }

}  // namespace kelvo::arm::core
