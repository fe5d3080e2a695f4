// The process-wide context of the Azure commands: the subscription map and the credentials
// made from it, the dry-run flag and the YAML "config" section.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/value.hpp"
#include "kelvo/arm/lib/arm_utils.hpp"

namespace kelvo::arm::res {

// The credentials of one subscription: a client-secret credential for the management clients
// and a service-principal one whose token goes on direct REST calls.
class AzureCredential {
public:
    AzureCredential(std::string subId, lib::Credential csc, lib::Credential spc);
    const std::string& getSubId() const { return subId_; }
    const lib::Credential& getCSC() const { return csc_; }
    const lib::Credential& getSPC() const { return spc_; }

private:
    std::string subId_;
    lib::Credential csc_, spc_;
};

// Every YamlSettings is a view of the one process-wide context.
class YamlSettings {
public:
    // (tenant, client id, secret) -> credential, or null when it cannot make one.
    using CredentialFactory = std::function<lib::Credential(
        const std::optional<std::string>&, const std::optional<std::string>&, const std::optional<std::string>&)>;

    YamlSettings() = default;

    // Subscription id (or "norvalis", the default entry) -> {dir_id, app_id, secret_env}.
    void setSubscriptionMap(base::Dict subscriptionMap);
    lib::Credential getCSC(const std::string& subscriptionId) const;
    lib::Credential getSPC(const std::string& subscriptionId) const;
    // New handles on every call, from the map and the environment as they are now.
    AzureCredential generateAzureCredential(const std::string& subId) const;
    // The subscription's own entry, else the "norvalis" one, handed to getCred. Ends the
    // command (base::Exit 1, after an error line) when there is no map, no entry or no
    // credential; a missing field of the entry is a base::KeyError naming it.
    lib::Credential _getCred(const std::string& subscriptionId, const CredentialFactory& getCred) const;

    void setDryRun();
    bool isDryRun() const;

    // Keeps a copy of the document's "config" section as it is now.
    void setGlobalContext(const base::Dict& yaml);
    // The option as stored, null included; std::runtime_error when it is absent.
    base::Dict getGlobalContext(const std::string& key) const;

    // Tests only: the factories getCSC and getSPC use.
    static void setCredentialFactoriesForTest(CredentialFactory cs, CredentialFactory sp);
    // Tests only: back to the state at start-up.
    static void resetForTest();

private:
    static inline base::Dict subscriptionMap_;
    static inline bool dryRun_ = false;
    static inline std::optional<base::Dict> yaml_;
    static inline std::optional<base::Dict> global_;
    static inline CredentialFactory csFactory_ = lib::get_ad_cs_credential;
    static inline CredentialFactory spFactory_ = lib::get_ad_sp_credential;
};

}  // namespace kelvo::arm::res
