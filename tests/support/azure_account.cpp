// The Azure account folder as Azure discovery leaves it, made by the writer itself.
#include "support/azure_account.hpp"

#include <algorithm>
#include <ostream>
#include <vector>

#include "base/value.hpp"
#include "cloud/azure/models.hpp"
#include "kelvo/arm/commonkit.hpp"
#include "kelvo/arm/res/Globals.hpp"
#include "kelvo/arm/res/YamlSettings.hpp"
#include "kelvo/arm/route.hpp"
#include "kelvo/arm/routingtable.hpp"
#include "kelvo/arm/routingtables.hpp"
#include "kelvo/arm/subnet.hpp"
#include "kelvo/arm/terraform.hpp"

namespace testsupport::azure_account {
namespace {

using kelvo::arm::Terraform;

// The subnet collection of one VNet, as the discovery side hands it to the writer.
class SubnetList : public kelvo::arm::SubnetCollection {
public:
    void toHcl(std::ostream& out) const override {
        for (const auto& s : subnets) s.toHcl(out);
    }
    void toTfImport(std::ostream& out) const override {
        for (const auto& s : subnets) s.toTfImport(out);
    }
    void toUndoTfimport(std::ostream& out) const override {
        for (const auto& s : subnets) s.toUndoTfimport(out);
    }
    std::vector<kelvo::arm::Subnet> subnets;
};

std::vector<base::Dict> listAll(fakes::azure::ArmWorld& arm, const std::string& path) {
    std::vector<base::Dict> out;
    bool more = true;
    while (more) {
        for (auto& item : arm.list(path, out.size(), 100, more)) out.push_back(std::move(item));
    }
    return out;
}

std::string segment(const std::string& id, int position) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : id + "/") {
        if (c == '/') {
            parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    return parts.at(static_cast<std::size_t>(position));
}

// ["10.0.0.0/16", "10.1.0.0/16"]
std::string hclList(const base::Dict& texts) {
    std::string out;
    for (const auto& t : texts) out += (out.empty() ? "\"" : ", \"") + t.get<std::string>() + "\"";
    return "[" + out + "]";
}

base::Dict vnetData(const base::Dict& doc, const base::Dict& options) {
    const std::string name = doc.at("name");
    const base::Dict& props = doc.at("properties");
    base::Dict data = {{"vnet_name", name},
                       {"vnet_id", doc.at("id")},
                       {"region", doc.at("location")},
                       {"resource_group", segment(doc.at("id"), kelvo::arm::Common::RG_I)},
                       {"vnet_cidr", hclList(props.at("addressSpace").at("addressPrefixes"))},
                       {"tags", base::get(doc, "tags", base::Dict::object())},
                       {"dns_servers", base::get(base::get(props, "dhcpOptions", base::Dict::object()), "dnsServers",
                                                 base::Dict::array())},
                       {"provider", options.at("alias")},
                       {"module_name", options.at("module_name")}};
    const base::Dict gateways = base::get(base::get(options, "spoke_gateways", base::Dict::object()), name,
                                          base::Dict::object());
    for (const auto& [key, value] : gateways.items()) data[key] = value;
    return data;
}

// The VNet's route tables with the routes each keeps and the subnets that use it.
kelvo::arm::RoutingTables routeTables(fakes::azure::ArmWorld& arm, const std::string& vnetName,
                                      const std::vector<base::Dict>& subnetDocs, const base::Dict& options) {
    kelvo::arm::RoutingTables tables(vnetName);
    const base::Dict gws = base::get(options, "subnet_gw", base::Dict::object());
    for (const base::Dict& doc : subnetDocs) {
        const cloud::azure::Subnet subnet(doc);
        const auto rtbId = subnet.route_table_id();
        if (!rtbId) continue;
        if (!tables.get(*rtbId)) {
            const cloud::azure::RouteTable table(arm.get(*rtbId));
            kelvo::arm::RoutingTable rt(table, vnetName);
            for (const auto& route : table.routes()) rt.add(kelvo::arm::Route(route));
            tables.add(std::move(rt));
        }
        const std::string subnetName = *subnet.name();
        tables.get(*rtbId)->addSubnet(subnetName, base::get(gws, vnetName + "/" + subnetName, "0").get<std::string>());
    }
    return tables;
}

}  // namespace

base::Dict writeAccountFolder(fakes::azure::ArmWorld& arm, const std::string& subscriptionId, const base::Dict& options) {
    const std::string output = options.at("terraform_output");
    const std::string alias = options.at("alias");
    kelvo::arm::res::Globals::setupAccountPath(output + "/" + subscriptionId, std::nullopt);
    const int mode = base::get(options, "configure_shared_route_table_replication", 0).get<int>();
    kelvo::arm::res::YamlSettings().setGlobalContext(
        {{"config", {{"configure_shared_route_table_replication", mode}, {kelvo::arm::Common::CONFIG_RTB_NAME, false}}}});
    Terraform::setDiscoveryTargetFolder();
    if (base::has(options, "yaml_path")) Terraform::copyYaml(Terraform::getBase(), options.at("yaml_path"));
    Terraform::generateModuleFolder(output, options);
    Terraform::generateModuleVersionsTf(output, options);
    Terraform::initAccountFolder(options);
    Terraform::generateProviderTf(options);
    Terraform::generateVersionTf(options);
    Terraform::generateTfVars(options);
    Terraform::deleteTfImport();
    Terraform::deleteUndoSubnetsTfImport();

    base::Dict record = {{"rtbSubnetGwGroupInfos", base::Dict::object()}};
    std::vector<base::Dict> vnets = listAll(arm, "/subscriptions/" + subscriptionId +
                                                     "/providers/Microsoft.Network/virtualNetworks");
    std::sort(vnets.begin(), vnets.end(), [](const base::Dict& a, const base::Dict& b) { return a["name"] < b["name"]; });
    for (const base::Dict& doc : vnets) {
        const std::string name = doc.at("name");
        const cloud::azure::VirtualNetwork vnet(doc);
        Terraform::generateVnetTf(vnetData(doc, options));
        Terraform::generateVnetResourceTf(vnetData(doc, options));

        std::vector<base::Dict> subnetDocs;
        SubnetList subnets;
        for (const base::Dict& s : listAll(arm, doc.at("id").get<std::string>() + "/subnets")) {
            if (kelvo::arm::Common::AZURE_SUBNET.count(s.at("name").get<std::string>())) continue;
            subnetDocs.push_back(s);
            kelvo::arm::Subnet subnet{cloud::azure::Subnet(s)};
            subnet.setProvider(alias);
            subnets.subnets.push_back(std::move(subnet));
        }
        Terraform::subnetsToHcl(name, subnets);
        Terraform::subnetsToTfImport(vnet, subnets);
        Terraform::undoSubnetsToTfImport(vnet, subnets);

        kelvo::arm::RoutingTables tables = routeTables(arm, name, subnetDocs, options);
        Terraform::updateVariablesTf("route_tables_" + name);
        if (mode > 0) {
            Terraform::routingTablesReplicationToHcl(name, tables);
            base::Dict groups = base::Dict::object();
            for (const auto& [id, table] : tables.rTables) {
                base::Dict infos = base::Dict::array();
                for (const auto& info : table.getSubnetGwGroupInfos()) infos.push_back(info.toDict());
                groups[table.orgName] = infos;
            }
            record["rtbSubnetGwGroupInfos"][doc.at("id").get<std::string>()] = groups;
        } else {
            Terraform::routingTablesToHcl(name, tables);
        }
    }
    Terraform::storeDiscoveryInfo(record);
    return record;
}

}  // namespace testsupport::azure_account
