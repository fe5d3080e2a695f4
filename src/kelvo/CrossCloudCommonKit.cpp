// The common library of the Azure side.
#include "kelvo/CrossCloudCommonKit.hpp"

#include "kelvo/commonkit.hpp"

namespace kelvo::crosscloud {

std::filesystem::path Common::get_data_path() { return kelvo::Common::get_data_path(); }

std::filesystem::path Common::get_data_path(const std::vector<std::filesystem::path>& basePaths) {
    return kelvo::Common::get_data_path(basePaths);
}

}  // namespace kelvo::crosscloud
