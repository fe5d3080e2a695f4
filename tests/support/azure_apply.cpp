// The route-table copies of an Azure account folder made as terraform apply would make them.
#include "support/azure_apply.hpp"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "base/value.hpp"
#include "support/process.hpp"
#include "test_paths.hpp"

namespace testsupport::azure_apply {
namespace {

namespace fs = std::filesystem;
using base::Dict;

Dict declaredVariables(const fs::path& file) {
    const ProcessResult result = runProcess({KELVO_TFMODULE, "vars", file.string()});
    if (result.status != 0) throw std::runtime_error(result.out + result.err);
    return Dict::parse(result.out);
}

// One copy as the module's azurerm_route_table.norvalis_managed makes it.
cloud::azure::RouteTable tableOf(const Dict& copy) {
    Dict routes = Dict::array();
    const Dict declared = base::get(copy, "routes", Dict::object());
    for (const auto& [key, route] : declared.items()) {
        Dict properties = {{"addressPrefix", route.at("destination")}, {"nextHopType", route.at("type")}};
        if (route.at("type") == "VirtualAppliance") properties["nextHopIpAddress"] = route.at("target");
        routes.push_back({{"name", route.at("name")}, {"properties", properties}});
    }
    return cloud::azure::RouteTable(Dict{{"location", copy.at("location")},
                                         {"tags", base::get(copy, "tags", Dict::object())},
                                         {"properties", {{"routes", routes}}}});
}

}  // namespace

std::vector<std::string> applyRouteTableCopies(const std::string& accountFolder,
                                               const cloud::azure::NetworkManagementClient& network) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(accountFolder))
        if (entry.path().string().ends_with(".auto.tfvars")) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::vector<std::string> made;
    for (const fs::path& file : files) {
        const Dict declared = declaredVariables(file);
        for (const auto& [variable, copies] : declared.items()) {
            for (const auto& [key, copy] : copies.items()) {
                const std::string name = copy.at("name");
                network.route_tables()
                    .begin_create_or_update(copy.at("resource_group_name").get<std::string>(), name, tableOf(copy))
                    .result();
                made.push_back(name);
            }
        }
    }
    return made;
}

}  // namespace testsupport::azure_apply
