// The Azure account folder as Azure discovery leaves it: the discovery road itself, reading a
// seeded world directly.
#include "support/azure_account.hpp"

#include <algorithm>
#include <vector>

#include "kelvo/arm/_discovery.hpp"
#include "kelvo/arm/commonkit.hpp"
#include "kelvo/arm/res/Globals.hpp"
#include "kelvo/arm/res/YamlSettings.hpp"

namespace testsupport::azure_account {
namespace {

// The subscription's network as the world holds it.
class WorldReader : public kelvo::arm::_discovery::NetworkReader {
public:
    // Keeps a reference to the world, which must outlive the reader.
    WorldReader(fakes::azure::ArmWorld& arm, std::string subscriptionId)
        : arm_(arm), subscriptionId_(std::move(subscriptionId)) {}
    std::vector<cloud::azure::VirtualNetwork> vnets() override {
        return listAll<cloud::azure::VirtualNetwork>("/subscriptions/" + subscriptionId_ +
                                                     "/providers/Microsoft.Network/virtualNetworks");
    }
    std::vector<cloud::azure::Subnet> subnets(const cloud::azure::VirtualNetwork& vnet) override {
        // Subnets are listed below the VNet's own resource id, so the VNet has to come from
        // vnets() or otherwise carry its id.
        return listAll<cloud::azure::Subnet>(vnet.id().value_or("") + "/subnets");
    }
    cloud::azure::RouteTable routeTable(const std::string& id) override { return cloud::azure::RouteTable(arm_.get(id)); }

private:
    // Reads a collection page by page. The number of items gathered so far is the next offset, so
    // 250 items are asked for at 0, 100 and 200. The loop relies on list() to clear more on the
    // last page.
    template <typename Item>
    std::vector<Item> listAll(const std::string& path) {
        std::vector<Item> out;
        bool more = true;
        while (more) {
            for (auto& item : arm_.list(path, out.size(), 100, more)) out.emplace_back(std::move(item));
        }
        return out;
    }

    fakes::azure::ArmWorld& arm_;
    std::string subscriptionId_;
};

}  // namespace

base::Dict writeAccountFolder(fakes::azure::ArmWorld& arm, const std::string& subscriptionId, const base::Dict& options) {
    // The one option required here: at() throws when it is missing, while the others read below
    // have defaults.
    const std::string output = options.at("terraform_output");
    kelvo::arm::res::Globals::setupAccountPath(output + "/" + subscriptionId, std::nullopt);
    const int mode = base::get(options, "configure_shared_route_table_replication", 0).get<int>();
    // Set before discovery runs. The replication mode comes from the options, 0 by default, but
    // the CONFIG_RTB_NAME setting is false whatever the options say.
    kelvo::arm::res::YamlSettings().setGlobalContext(
        {{"config", {{"configure_shared_route_table_replication", mode}, {kelvo::arm::Common::CONFIG_RTB_NAME, false}}}});

    WorldReader reader(arm, subscriptionId);
    kelvo::arm::_discovery::AccountPlan plan;
    plan.options = options;
    plan.output = output;
    plan.yamlFile = base::textForm(base::get(options, "yaml_path", ""));
    plan.subnetGw = base::get(options, "subnet_gw", base::Dict::object());
    const base::Dict gateways = base::get(options, "spoke_gateways", base::Dict::object());
    std::vector<std::string> names;
    for (const auto& vnet : reader.vnets()) names.push_back(vnet.name().value_or(""));
    // Sorting makes the plan independent of the order in which the world lists its VNets. The
    // comparison is by character code, so Zeta comes before alpha.
    std::sort(names.begin(), names.end());
    // The VNets of the world decide what is planned: one without an entry in spoke_gateways gets
    // an empty gateway object, and an entry that names no existing VNet is ignored.
    for (const std::string& name : names)
        plan.vnets.push_back({{"vnet_name", name}, {"gateway", base::get(gateways, name, base::Dict::object())}});
    return kelvo::arm::_discovery::writeAccountFolder(reader, plan);
}

}  // namespace testsupport::azure_account
