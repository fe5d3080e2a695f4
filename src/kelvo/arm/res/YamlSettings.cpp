// The process-wide context of the Azure commands.
#include "kelvo/arm/res/YamlSettings.hpp"

#include <cstdlib>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log/log.hpp"

namespace kelvo::arm::res {
namespace {

// Keeps one set of static data that every YamlSettings object shares, so code anywhere can
// construct one and see the same subscription map, dry-run flag and config section. A credential
// request goes through _getCred, which picks the subscription's entry, reads the secret from the
// environment variable the entry names and hands the values to a factory. The map must be set
// before the first credential request, and setGlobalContext must run before getGlobalContext.
base::log::Logger& logger() { return base::log::getLogger("kelvo.arm.res.YamlSettings"); }

[[noreturn]] void stop(const std::string& line) {
    logger().error(line);
    throw base::Exit{1};
}

// A text field of a subscription entry; null reads as absent.
std::optional<std::string> textField(const base::Dict& entry, const char* field) {
    // A missing key is an error here, while a key holding null gives nullopt and is left for the
    // factory to judge.
    const auto& value = base::at(entry, field);
    if (value.is_null()) return std::nullopt;
    if (!value.is_string()) throw base::TypeError(fmt::format("subscription entry field {} is not a text", field));
    return value.get<std::string>();
}

// The subscription's own entry, else the whole default one: nothing is merged between them.
const base::Dict& entryFor(const base::Dict& map, const std::string& subscriptionId) {
    if (base::has(map, subscriptionId)) return base::at(map, subscriptionId);
    if (base::has(map, "norvalis")) return base::at(map, "norvalis");
    // Nothing follows because stop does not return; it must stay [[noreturn]] for this function to
    // need no further return.
    stop("**Error** Missing arm_subscription_id defintion for " + subscriptionId);
}

std::optional<std::string> environmentValue(const std::optional<std::string>& name) {
    if (!name) return std::nullopt;
    const char* value = std::getenv(name->c_str());
    // A variable that is not set gives nullopt, one set to nothing gives an empty text;
    // missingInput words the two differently.
    if (!value) return std::nullopt;
    return std::string(value);
}

// The input of the entry that no credential can be made without, as the line that follows the
// failure; none when all are there (the factory then has said why). The secret's value is never
// in it, only the variable it is read from.
std::optional<std::string> missingInput(const std::optional<std::string>& tenant,
                                        const std::optional<std::string>& client,
                                        const std::optional<std::string>& secretEnv,
                                        const std::optional<std::string>& secret) {
    const auto empty = [](const std::optional<std::string>& value) { return !value || value->empty(); };
    // Has to be the first test: the next two lines dereference secretEnv, and an unnamed variable
    // also leaves secret null, which would otherwise be reported as not set.
    if (empty(secretEnv)) return "  **Error** the entry's secret_env names no variable for the client secret";
    if (!secret) return "  **Error** " + *secretEnv + ", the client secret variable that secret_env names, is not set";
    if (secret->empty()) return "  **Error** " + *secretEnv + ", the client secret variable that secret_env names, is empty";
    if (empty(tenant)) return "  **Error** the entry's dir_id is empty";
    if (empty(client)) return "  **Error** the entry's app_id is empty";
    return std::nullopt;
}

}  // namespace

AzureCredential::AzureCredential(std::string subId, lib::Credential csc, lib::Credential spc)
    : subId_(std::move(subId)), csc_(std::move(csc)), spc_(std::move(spc)) {}

void YamlSettings::setSubscriptionMap(base::Dict subscriptionMap) { subscriptionMap_ = std::move(subscriptionMap); }

lib::Credential YamlSettings::getCSC(const std::string& subscriptionId) const {
    return _getCred(subscriptionId, csFactory_);
}

lib::Credential YamlSettings::getSPC(const std::string& subscriptionId) const {
    return _getCred(subscriptionId, spFactory_);
}

AzureCredential YamlSettings::generateAzureCredential(const std::string& subId) const {
    // A failure here ends the command before the second credential is tried; both are made from
    // the same entry.
    auto csc = getCSC(subId);
    auto spc = getSPC(subId);
    return AzureCredential(subId, std::move(csc), std::move(spc));
}

lib::Credential YamlSettings::_getCred(const std::string& subscriptionId, const CredentialFactory& getCred) const {
    // An empty map is treated like one that was never set.
    if (!base::truthy(subscriptionMap_)) stop("**Error** subscription map not defined");
    const auto& entry = entryFor(subscriptionMap_, subscriptionId);
    const auto tenant = textField(entry, "dir_id");
    const auto client = textField(entry, "app_id");
    const auto secretEnv = textField(entry, "secret_env");
    const auto secret = environmentValue(secretEnv);
    // Called even when some values are absent: the factory decides, and missingInput is consulted
    // only after it has returned null.
    auto credential = getCred(tenant, client, secret);
    if (credential) return credential;
    logger().error("**Error** Failed to get Azure account credential for " + subscriptionId);
    if (const auto missing = missingInput(tenant, client, secretEnv, secret)) logger().error(*missing);
    throw base::Exit{1};
}

// There is no way to switch it off again except resetForTest, and it holds for every YamlSettings
// object at once.
void YamlSettings::setDryRun() { dryRun_ = true; }

bool YamlSettings::isDryRun() const { return dryRun_; }

void YamlSettings::setGlobalContext(const base::Dict& yaml) {
    yaml_ = yaml;
    const auto& config = base::at(*yaml_, "config");
    if (!config.is_object()) throw base::TypeError("the YAML config section is not a mapping");
    // Set last, so a document whose config section is missing or not a mapping leaves the earlier
    // global context in place.
    global_ = config;
}

base::Dict YamlSettings::getGlobalContext(const std::string& key) const {
    if (!global_) throw std::runtime_error("there is no global context: the YAML was not loaded");
    if (!global_->contains(key)) throw std::runtime_error("**Fatal: key " + key + " not found in context**");
    // Returned by value: changing the result does not change the shared context.
    return (*global_)[key];
}

void YamlSettings::setCredentialFactoriesForTest(CredentialFactory cs, CredentialFactory sp) {
    // The factories are static, so they stay replaced for later tests until resetForTest runs.
    csFactory_ = std::move(cs);
    spFactory_ = std::move(sp);
}

void YamlSettings::resetForTest() {
    subscriptionMap_ = nullptr;
    dryRun_ = false;
    yaml_.reset();
    global_.reset();
    // Repeats the initial values given in the class; a static member added there needs its reset
    // here too.
    csFactory_ = lib::get_ad_cs_credential;
    spFactory_ = lib::get_ad_sp_credential;
}

}  // namespace kelvo::arm::res
