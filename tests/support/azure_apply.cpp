// The route-table copies of an Azure account folder made as terraform apply would make them.
#include "support/azure_apply.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "base/text.hpp"
#include "base/value.hpp"
#include "cloud/azure/errors.hpp"
#include "support/apply.hpp"
#include "support/process.hpp"
#include "test_paths.hpp"

namespace testsupport::azure_apply {
namespace {

namespace fs = std::filesystem;
using base::Dict;
using apply::ApplyError;

Dict declaredVariables(const fs::path& file) {
    const ProcessResult result = runProcess({KELVO_TFMODULE, "vars", file.string()});
    if (result.status != 0) throw ApplyError(result.out + result.err);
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

bool exists(const cloud::azure::NetworkManagementClient& network, const std::string& group, const std::string& name) {
    try {
        network.route_tables().get(group, name);
        return true;
    } catch (const cloud::azure::ResourceNotFoundError&) {
        return false;
    }
}

}  // namespace

std::vector<std::string> applyRouteTableCopies(const std::string& accountFolder,
                                               const cloud::azure::NetworkManagementClient& network) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(accountFolder))
        if (entry.path().string().ends_with(".auto.tfvars")) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    // Everything is read and checked before the first copy is made, as Terraform plans first:
    // a table declared twice, or one that exists already (it is in no state to be managed
    // from), refuses the whole folder.
    std::vector<Dict> copies;
    std::set<std::string> seen;  // resource group and name, as Azure compares them
    for (const fs::path& file : files) {
        const Dict variables = declaredVariables(file);
        for (const auto& [variable, declared] : variables.items()) {
            for (const auto& [key, copy] : declared.items()) {
                const std::string group = copy.at("resource_group_name");
                const std::string name = copy.at("name");
                if (!seen.insert(base::text::lower(group + "/" + name)).second)
                    throw ApplyError("route table " + name + " of " + group + " is declared twice (again in " +
                                     file.filename().string() + ")");
                if (exists(network, group, name))
                    throw ApplyError("a route table " + name + " exists already in " + group +
                                     ": it would have to be imported into the Terraform state first");
                copies.push_back(copy);
            }
        }
    }
    std::vector<std::string> made;
    for (const Dict& copy : copies) {
        const std::string name = copy.at("name");
        network.route_tables()
            .begin_create_or_update(copy.at("resource_group_name").get<std::string>(), name, tableOf(copy))
            .result();
        made.push_back(name);
    }
    return made;
}

}  // namespace testsupport::azure_apply
