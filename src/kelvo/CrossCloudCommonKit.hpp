// The common library of the Azure side: so far the data folder, found exactly as the AWS
// common library finds it.
#pragma once

#include <filesystem>
#include <vector>

namespace kelvo::crosscloud {

// The module's `Common`; a namespace of its own beside kelvo::Common, whose logic it shares.
class Common {
public:
    Common() = delete;

    // The first data folder that exists under the installation bases (kelvo::BASE_PATHS);
    // kelvo::FileNotFoundError "Kelvo data directory could not be found." when none does.
    static std::filesystem::path get_data_path();
    static std::filesystem::path get_data_path(const std::vector<std::filesystem::path>& basePaths);
};

}  // namespace kelvo::crosscloud
