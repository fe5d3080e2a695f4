// One Azure subnet brought under Terraform.
#include "kelvo/arm/subnet.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/hcl.hpp"
#include "base/shell.hpp"

namespace kelvo::arm {
namespace {

using base::Dict;

// Null and every other non-text value become nullopt, while an empty text stays a present value.
std::optional<std::string> textOf(const Dict& value) {
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

std::optional<std::string> textAttribute(const cloud::azure::Subnet& subnet, std::string_view attribute) {
    const auto value = subnet.get(attribute);
    return value ? textOf(*value) : std::nullopt;
}

// A value that is present but not a text counts as missing and raises the same KeyError. An empty
// text is accepted.
std::string requiredText(const cloud::azure::Subnet& subnet, const char* attribute) {
    auto value = textAttribute(subnet, attribute);
    if (!value) throw base::KeyError(attribute);
    return *value;
}

// The texts of a list member; nullopt when the member is absent or null.
std::optional<std::vector<std::string>> texts(const std::optional<Dict>& list) {
    // Absent and empty are kept apart: nullopt makes prefixesLine throw, while an empty list is
    // written as "[]".
    if (!list || !list->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : *list) out.push_back(base::textForm(item));
    return out;
}

std::vector<Subnet::Delegation> delegationsOf(const cloud::azure::Subnet& subnet) {
    std::vector<Subnet::Delegation> out;
    const auto list = subnet.get("delegations");
    if (!list || !list->is_array()) return out;
    for (const auto& d : *list) {
        // The delegation's name sits on the entry itself, but its service name and actions sit one
        // level down under "properties". The empty object as default lets the lookups below run
        // for an entry without that level.
        const Dict properties = base::get(d, "properties", Dict::object());
        // The values fill Delegation in the order of its fields, so reordering name and
        // service_name there would swap them silently, both being optional texts. Missing actions
        // become an empty list, which toHcl writes as "actions = []".
        out.push_back({textOf(base::get(d, "name")), textOf(base::get(properties, "serviceName")),
                       texts(base::get(properties, "actions")).value_or(std::vector<std::string>{})});
    }
    return out;
}

std::vector<std::string> serviceEndpointsOf(const cloud::azure::Subnet& subnet) {
    std::vector<std::string> out;
    const auto list = subnet.get("service_endpoints");
    if (!list || !list->is_array()) return out;
    for (const auto& endpoint : *list) out.push_back(base::textForm(base::get(endpoint, "service")));
    return out;
}

// Terraform resource names may not contain a dot, while Azure names may: VNet "hub.west" and
// subnet "app.1" give "hub_west_app_1". Other characters are left as they are.
std::string resourceNameOf(const std::string& vnetName, const std::string& subnetName) {
    std::string name = vnetName + "_" + subnetName;
    std::replace(name.begin(), name.end(), '.', '_');
    return name;
}

// A missing value is written as the quoted text "None", so the attribute line is still there.
std::string hclText(const std::optional<std::string>& value) { return base::hcl::quote(value.value_or("None")); }

// The quoted items of a list, one per line, a comma after all but the last.
std::string itemLines(const std::string& space, const std::vector<std::string>& items,
                      const Subnet::SymbolTable& table) {
    std::string lines;
    // Each item is put in the table's letter case before it is quoted, since the table's keys are
    // unquoted. For two items the first line ends in a comma and the second does not.
    for (std::size_t i = 0; i < items.size(); ++i)
        lines += fmt::format("{}{}{}\n", space, base::hcl::quote(Subnet::getTfSymbol(table, items[i])),
                             i + 1 < items.size() ? "," : "");
    return lines;
}

}  // namespace

// Keys must be entirely lower case, because that is the form getTfSymbol is meant to translate;
// the values go into the Terraform text exactly as typed here. Like the two tables below, this one
// is built during static initialisation, so toHcl should not run from another file's static
// initialiser, where it might find the table still empty.
const Subnet::SymbolTable Subnet::SERVICE_NAME = {
    {"microsoft.apimanagement/service", "Microsoft.ApiManagement/service"},
    {"microsoft.azurecosmosdb/clusters", "Microsoft.AzureCosmosDB/clusters"},
    {"microsoft.baremetal/azurevmware", "Microsoft.BareMetal/AzureVMware"},
    {"microsoft.baremetal/crayservers", "Microsoft.BareMetal/CrayServers"},
    {"microsoft.batch/batchaccounts", "Microsoft.Batch/batchAccounts"},
    {"microsoft.containerinstance/containergroups", "Microsoft.ContainerInstance/containerGroups"},
    {"microsoft.containerservice/managedclusters", "Microsoft.ContainerService/managedClusters"},
    {"microsoft.databricks/workspaces", "Microsoft.Databricks/workspaces"},
    {"microsoft.dbformysql/flexibleservers", "Microsoft.DBforMySQL/flexibleServers"},
    {"microsoft.dbformysql/serversv2", "Microsoft.DBforMySQL/serversv2"},
    {"microsoft.dbforpostgresql/flexibleservers", "Microsoft.DBforPostgreSQL/flexibleServers"},
    {"microsoft.dbforpostgresql/serversv2", "Microsoft.DBforPostgreSQL/serversv2"},
    {"microsoft.dbforpostgresql/singleservers", "Microsoft.DBforPostgreSQL/singleServers"},
    {"microsoft.hardwaresecuritymodules/dedicatedhsms", "Microsoft.HardwareSecurityModules/dedicatedHSMs"},
    {"microsoft.kusto/clusters", "Microsoft.kusto/clusters"},
    {"microsoft.logic/integrationserviceenvironments", "Microsoft.Logic/integrationServiceEnvironments"},
    {"microsoft.machinelearningservices/workspaces", "Microsoft.MachineLearningServices/workspaces"},
    {"microsoft.netapp/volumes", "Microsoft.Netapp/volumes"},
    {"microsoft.network/managedresolvers", "Microsoft.Network/managedResolvers"},
    {"microsoft.powerplatform/vnetaccesslinks", "Microsoft.PowerPlatform/vnetaccesslinks"},
    {"microsoft.servicefabricmesh/networks", "Microsoft.ServiceFabricMesh/networks"},
    {"microsoft.sql/managedinstances", "Microsoft.Sql/managedInstances"},
    {"microsoft.sql/servers", "Microsoft.Sql/servers"},
    {"microsoft.streamanalytics/streamingjobs", "Microsoft.StreamAnalytics/streamingJobs"},
    {"microsoft.synapse/workspaces", "Microsoft.Synapse/workspaces"},
    {"microsoft.web/hostingenvironments", "Microsoft.Web/hostingEnvironments"},
    {"microsoft.web/serverfarms", "Microsoft.Web/serverFarms"},
};

// The "*" in the first entry is an ordinary character of the key: the lookup compares whole texts
// and matches no patterns.
const Subnet::SymbolTable Subnet::SERVICE_ACTION = {
    {"microsoft.network/networkinterfaces/*", "Microsoft.Network/networkinterfaces/*"},
    {"microsoft.network/virtualnetworks/subnets/action", "Microsoft.Network/virtualNetworks/subnets/action"},
    {"microsoft.network/virtualnetworks/subnets/join/action", "Microsoft.Network/virtualNetworks/subnets/join/action"},
    {"microsoft.network/virtualnetworks/subnets/preparenetworkpolicies/action",
     "Microsoft.Network/virtualNetworks/subnets/prepareNetworkPolicies/action"},
    {"microsoft.network/virtualnetworks/subnets/unpreparenetworkpolicies/action",
     "Microsoft.Network/virtualNetworks/subnets/unprepareNetworkPolicies/action"},
};

// Endpoints are named by provider alone, without the part after the slash, so they need their own
// table: "microsoft.sql" is found here, but SERVICE_NAME only has longer forms such as
// "microsoft.sql/servers".
const Subnet::SymbolTable Subnet::SERVICE_ENDPOINT = {
    {"microsoft.azureactivedirectory", "Microsoft.AzureActiveDirectory"},
    {"microsoft.azurecosmosdb", "Microsoft.AzureCosmosDB"},
    {"microsoft.containerregistry", "Microsoft.ContainerRegistry"},
    {"microsoft.eventhub", "Microsoft.EventHub"},
    {"microsoft.keyvault", "Microsoft.KeyVault"},
    {"microsoft.servicebus", "Microsoft.ServiceBus"},
    {"microsoft.sql", "Microsoft.Sql"},
    {"microsoft.storage", "Microsoft.Storage"},
    {"microsoft.web", "Microsoft.Web"},
};

Subnet::Subnet(const cloud::azure::Subnet& subnet) {
    const cloud::azure::ResourceId id(requiredText(subnet, "id"));
    // The id starts with a slash, so piece 0 is empty. In
    // /subscriptions/S/resourceGroups/R/providers/Microsoft.Network/virtualNetworks/V/subnets/N,
    // piece 4 is R and piece 8 is V.
    rgName = id.at(RG_I);
    vnetName = id.at(VNET_I);
    subnet_id = id.text();
    // Both the single prefix and the list are kept as Azure reports them, and either may be
    // missing. The choice between them, and the error when neither exists, is left to
    // prefixesLine, so such a subnet can still be constructed.
    cidr_block = textAttribute(subnet, "address_prefix");
    cidr_blocks = texts(subnet.get("address_prefixes"));
    subnetName = requiredText(subnet, "name");
    delegations = delegationsOf(subnet);
    serviceEndpoints = serviceEndpointsOf(subnet);
    // Has to follow vnetName and subnetName, which it joins. The result is a default that
    // setResourceName can replace.
    resourceName = resourceNameOf(vnetName, subnetName);
    private_endpoint_network_policies = textAttribute(subnet, "private_endpoint_network_policies");
}

void Subnet::setPublic() { isPublic = true; }

// Call this before writing any output: the resource block, the import line and the state-removal
// line all use this name and must agree on it.
void Subnet::setResourceName(const std::string& name) { resourceName = name; }

// The alias is stored unchecked; toHcl is where an unusable one is refused.
void Subnet::setProvider(const std::string& name) { provider = name; }

const std::string& Subnet::getId() const { return subnet_id; }

void Subnet::addAdditonalTags(const Dict& entries) {
    for (const auto& entry : entries) {
        const std::string key = base::textForm(base::at(entry, "Key"));
        // Protected keys are skipped before Value is read, so such an entry raises no error when
        // it has no Value.
        if (std::find(tagKeyList.begin(), tagKeyList.end(), key) != tagKeyList.end()) continue;
        // Assignment by key makes the last entry win. If a later entry lacks Key or Value, the
        // tags set before it remain.
        tags[key] = base::at(entry, "Value");
    }
}

std::string Subnet::getTfSymbol(const SymbolTable& dict, const std::string& symbol) {
    // The lookup is exact and does not lower the case of symbol. "microsoft.storage" becomes
    // "Microsoft.Storage"; a text already in the expected case is not a key and comes back
    // unchanged, as does a service the table does not know.
    const auto found = dict.find(symbol);
    return found == dict.end() ? symbol : found->second;
}

std::string Subnet::address() const { return "azurerm_subnet." + resourceName; }

std::string Subnet::prefixesLine() const {
    // The single prefix takes precedence, and the list is then not looked at, even if it has more
    // entries.
    if (cidr_block) return fmt::format("[{}]", base::hcl::quote(*cidr_block));
    if (!cidr_blocks) throw base::ValueError(fmt::format("subnet {} has no address prefix", subnet_id));
    std::string list;
    for (const auto& prefix : *cidr_blocks) list += (list.empty() ? "" : ", ") + base::hcl::quote(prefix);
    return "[" + list + "]";
}

void Subnet::toHcl(std::ostream& outfile, int ident) const {
    // An alias is written bare after "azurerm."; anything but a name would change the file.
    if (!provider.empty() && !base::hcl::isIdentifier(provider))
        throw base::ValueError(fmt::format("not a usable provider alias: {}", base::jsonCompact(provider)));
    // A negative ident counts as 0; cast without the max it would ask for an enormous string.
    const std::string s(static_cast<std::size_t>(std::max(ident, 0)), ' ');
    outfile << fmt::format("{}resource \"azurerm_subnet\" {} {{\n", s, base::hcl::quote(resourceName));
    outfile << fmt::format("{}  name = {}\n", s, base::hcl::quote(subnetName));
    outfile << fmt::format("{}  resource_group_name = {}\n", s, base::hcl::quote(rgName));
    outfile << fmt::format("{}  virtual_network_name = {}\n", s, base::hcl::quote(vnetName));
    outfile << fmt::format("{}  address_prefixes = {}\n", s, prefixesLine());
    // Azure reports no policy for some subnets; "None" is not a value Terraform accepts.
    if (private_endpoint_network_policies)
        outfile << fmt::format("{}  private_endpoint_network_policies = {}\n", s,
                               base::hcl::quote(*private_endpoint_network_policies));
    // Without endpoints the whole attribute is left out, unlike a delegation's actions, which are
    // written even when empty.
    if (!serviceEndpoints.empty())
        outfile << fmt::format("{}  service_endpoints = [\n", s) << itemLines(s + "    ", serviceEndpoints, SERVICE_ENDPOINT)
                << fmt::format("{}  ]\n", s);
    // Terraform expects a repeated nested block rather than a list here, so each delegation gets
    // its own, in Azure's order.
    for (const auto& delegation : delegations) {
        outfile << fmt::format("{}  delegation {{\n", s);
        outfile << fmt::format("{}    name = {}\n", s, hclText(delegation.name));
        outfile << fmt::format("{}    service_delegation {{\n", s);
        // The service name is translated only when there is one; a missing name stays nullopt so
        // that hclText can write its "None".
        const auto service = delegation.service_name ? std::optional(getTfSymbol(SERVICE_NAME, *delegation.service_name))
                                                     : std::nullopt;
        outfile << fmt::format("{}      name = {}\n", s, hclText(service));
        if (delegation.actions.empty())
            outfile << fmt::format("{}      actions = []\n", s);
        else
            outfile << fmt::format("{}      actions = [\n", s) << itemLines(s + "        ", delegation.actions, SERVICE_ACTION)
                    << fmt::format("{}      ]\n", s);
        outfile << fmt::format("{}    }}\n", s);
        outfile << fmt::format("{}  }}\n", s);
    }
    outfile << fmt::format("{}  provider = azurerm.{}\n", s, provider);
    outfile << fmt::format("{}}}\n\n", s);
}

void Subnet::toTfImport(std::ostream& outfile, int /*ident*/) const {
    // Both values are quoted for the shell because an id can hold characters with a meaning there,
    // such as the parentheses Azure allows in resource group names. The address must match the
    // block toHcl writes, since terraform import needs that resource in the configuration.
    outfile << fmt::format("terraform import {} {}\n", base::shell::quote(address()), base::shell::quote(subnet_id));
}

void Subnet::toUndoTfimport(std::ostream& outfile, int /*ident*/) const {
    // Reverses the import by address alone: Terraform forgets the subnet, while the subnet in
    // Azure stays as it is.
    outfile << fmt::format("terraform state rm {}\n", base::shell::quote(address()));
}

}  // namespace kelvo::arm
