// The AWS configuration loader: reads the migration YAML, checks its structure and fills the
// documented defaults, so that the option readers find every key they look up directly.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "base/value.hpp"

namespace kelvo::core {

// A configuration the loader rejects; what() reads "<file>: <where>: <problem>".
class ConfigError : public base::ValueError {
public:
    using base::ValueError::ValueError;
};

// A checked configuration with its defaults filled in. Values keep their YAML types.
class Configuration {
public:
    // Checks tree (the parsed YAML of source) and fills the defaults. Outside discovery-only
    // mode the controller address and the Terraform versions must be given.
    static Configuration fromTree(base::Dict tree, const std::string& source, bool discovery_only);
    // The YAML text of source, read as load_from_yaml reads a file, then fromTree.
    static Configuration fromText(const std::string& text, const std::string& source, bool discovery_only);

    const base::Dict& tree() const { return tree_; }
    const std::string& source() const { return source_; }

private:
    Configuration(base::Dict tree, std::string source) : tree_(std::move(tree)), source_(std::move(source)) {}

    base::Dict tree_;
    std::string source_;
};

// The clean-up's resource keywords (cleanup.resources of a loaded tree): absent, null or a list
// of VGW, NAT, TGW_ATTACHMENT, INTERNAL_LB and PEERING, VGW in any case (another case than
// capitals only detaches the VPN gateway). Anything else is a ConfigError naming source and the
// key. Only the clean-up asks for it: the other commands never read the list.
void checkCleanupResources(const base::Dict& tree, const std::string& source);

// Parse errors are base::yaml::YamlError (file, line, column); structure errors ConfigError.
Configuration load_from_yaml(const std::filesystem::path& path, bool discovery_only = false);
base::Dict dump_to_dict(const Configuration& config);

}  // namespace kelvo::core
