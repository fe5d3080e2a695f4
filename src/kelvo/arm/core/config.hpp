// The Azure configuration loader: reads an Azure YAML file of either kind ("AZURE", the
// migration file; "MGMT_VNET_CIDR", the VNet-CIDR file), checks its structure and fills the
// documented defaults, so that the option readers find every key they look up directly.
#pragma once

#include <filesystem>
#include <string>

#include "base/value.hpp"
#include "kelvo/core/config.hpp"

namespace kelvo::arm::core {

using kelvo::core::ConfigError;

class Configuration {
public:
    // Checks tree (the parsed YAML of source) by its label; a tree without a label (the stage
    // file) is taken as parsed. ConfigError names the file, the place and the key.
    static Configuration fromTree(base::Dict tree, const std::string& source);

    const base::Dict& tree() const { return tree_; }

private:
    explicit Configuration(base::Dict tree) : tree_(std::move(tree)) {}
    base::Dict tree_;
};

// Parse errors are base::yaml::YamlError (file, line, column); structure errors ConfigError.
Configuration load_from_yaml(const std::filesystem::path& path);
base::Dict dump_to_dict(const Configuration& config);

}  // namespace kelvo::arm::core
