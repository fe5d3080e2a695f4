// The process-wide YAML context of the AWS commands: the loaded file, the account and the VPC
// in work, read by code that gets no option dictionary of its own.
#pragma once

#include <optional>
#include <string>

#include "base/value.hpp"

namespace kelvo::core {

// Every YamlSettings is a view of the one process-wide context.
class YamlSettings {
public:
    YamlSettings() = default;

    // The whole configuration dictionary; its config section serves getGlobalContext.
    void setGlobalContext(const base::Dict& yaml);
    void setAccountContext(const base::Dict& account);
    void setVpcContext(const base::Dict& vpc);

    // A global option of the config section; an absent switch is false, any other absent
    // option null. Throws base::ValueError before setGlobalContext.
    base::Dict getGlobalContext(const std::string& key) const;
    // The VPC's own value, else the account's, else the global one; null counts as not given
    // at VPC and account level, as the option readers treat it.
    base::Dict getVpcContext(const std::string& key) const;

    // Tests only: no context set.
    static void resetForTest();

private:
    static inline std::optional<base::Dict> global_;
    static inline base::Dict account_;
    static inline base::Dict vpc_;
};

}  // namespace kelvo::core
