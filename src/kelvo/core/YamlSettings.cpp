// The process-wide YAML context of the AWS commands: the loaded file, the account and the VPC
// in work, read by code that gets no option dictionary of its own.
#include "kelvo/core/YamlSettings.hpp"

#include <algorithm>

#include "base/error.hpp"
#include "kelvo/core/basics.hpp"

namespace kelvo::core {
namespace {

bool isGlobalSwitch(const std::string& key) {
    const auto& switches = globalSwitches();
    return std::any_of(switches.begin(), switches.end(),
                       [&](const auto& row) { return row.first == key && row.second == "boolean"; });
}

// The value of key when entry is a mapping that gives one.
std::optional<base::Dict> given(const base::Dict& entry, const std::string& key) {
    const base::Dict value = base::get(entry, key);
    if (value.is_null()) return std::nullopt;
    return value;
}

}  // namespace

void YamlSettings::setGlobalContext(const base::Dict& yaml) { global_ = yaml; }

void YamlSettings::setAccountContext(const base::Dict& account) { account_ = account; }

void YamlSettings::setVpcContext(const base::Dict& vpc) { vpc_ = vpc; }

base::Dict YamlSettings::getGlobalContext(const std::string& key) const {
    if (!global_) throw base::ValueError("the global YAML context is not set");
    const base::Dict config = base::get(*global_, "config");
    if (base::has(config, key)) return config[key];
    return isGlobalSwitch(key) ? base::Dict(false) : base::Dict();
}

base::Dict YamlSettings::getVpcContext(const std::string& key) const {
    if (auto v = given(vpc_, key)) return *v;
    if (auto a = given(account_, key)) return *a;
    return global_ ? getGlobalContext(key) : base::Dict();
}

void YamlSettings::resetForTest() {
    global_.reset();
    account_ = nullptr;
    vpc_ = nullptr;
}

}  // namespace kelvo::core
