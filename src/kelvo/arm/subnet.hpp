// One Azure subnet brought under Terraform: its azurerm_subnet block with the canonical
// letter case of Azure service names, and its import and state-removal lines.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/value.hpp"
#include "cloud/azure/models.hpp"

namespace kelvo::arm {

class Subnet {
public:
    // Lower-case form -> the letter case Azure expects back.
    using SymbolTable = std::map<std::string, std::string, std::less<>>;

    struct Delegation {
        std::optional<std::string> name;
        std::optional<std::string> service_name;
        std::vector<std::string> actions;
    };

    // Positions of the resource group and the VNet in the subnet id split on "/".
    static constexpr int RG_I = 4;
    static constexpr int VNET_I = 8;
    static const SymbolTable SERVICE_NAME;
    static const SymbolTable SERVICE_ACTION;
    static const SymbolTable SERVICE_ENDPOINT;

    // base::ValueError for an id of fewer than nine pieces; base::KeyError naming id or name
    // when the subnet lacks it. Absent delegations, actions or service endpoints are empty.
    explicit Subnet(const cloud::azure::Subnet& subnet);

    void setPublic();
    void setResourceName(const std::string& name);
    void setProvider(const std::string& name);
    const std::string& getId() const;
    // tags: {"Key", "Value"} entries; a later entry of the same key wins, keys in tagKeyList
    // are left alone. base::KeyError at an entry without Key or Value.
    void addAdditonalTags(const base::Dict& tags);

    // The table's form of symbol when symbol is one of its (lower-case) keys, else symbol.
    static std::string getTfSymbol(const SymbolTable& dict, const std::string& symbol);

    // The resource block, every line after ident blanks, then an empty line. Every value is an
    // HCL string with its quotes and template marks escaped; a null private-endpoint policy
    // leaves its line out. base::ValueError for a provider alias that cannot be a Terraform
    // name, or a subnet without any address prefix.
    void toHcl(std::ostream& outfile, int ident = 0) const;
    // "terraform import <address> <id>" and "terraform state rm <address>", each value one
    // quoted shell word; ident has no effect on them.
    void toTfImport(std::ostream& outfile, int ident = 0) const;
    void toUndoTfimport(std::ostream& outfile, int ident = 0) const;

    std::string rgName;
    std::string vnetName;
    std::string subnet_id;
    std::optional<std::string> cidr_block;
    std::optional<std::vector<std::string>> cidr_blocks;
    std::string subnetName;
    base::Dict tags = base::Dict::object();
    std::vector<std::string> tagKeyList;
    std::vector<Delegation> delegations;
    std::vector<std::string> serviceEndpoints;
    bool isPublic = true;
    std::string resourceName;  // <vnet>_<subnet>, "." as "_"
    std::string provider;      // alias of the azurerm provider configuration
    std::optional<std::string> private_endpoint_network_policies;

private:
    std::string address() const;  // azurerm_subnet.<resourceName>
    std::string prefixesLine() const;
};

}  // namespace kelvo::arm
