// The command kelvo.arm.discovery: start-up, then per subscription its credential, its account
// folder and common files, per VNet of the YAML its files, and the discovery record.
#include "kelvo/arm/_discovery.hpp"

#include <map>
#include <optional>
#include <ostream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/error.hpp"
#include "base/hcl.hpp"
#include "base/log/log.hpp"
#include "base/text.hpp"
#include "cloud/azure/network.hpp"
#include "kelvo/arm/commonkit.hpp"
#include "kelvo/arm/discoverykit.hpp"
#include "kelvo/arm/res/CaseBlindHelper.hpp"
#include "kelvo/arm/res/RoutingTableGwGroup.hpp"
#include "kelvo/arm/res/YamlSettings.hpp"
#include "kelvo/arm/route.hpp"
#include "kelvo/arm/routingtable.hpp"
#include "kelvo/arm/routingtables.hpp"
#include "kelvo/arm/subnet.hpp"
#include "kelvo/arm/terraform.hpp"
#include "kelvo/commandstart.hpp"
#include "kelvo/core/AppExitCode.hpp"

namespace kelvo::arm::_discovery {
namespace {

using base::Dict;
using cloud::azure::VirtualNetwork;

// Goes through accountOptions into the plan's options, and vnetData copies it from there into the
// data of each VNet it describes.
const char* const kModuleName = "module_arm_brownfield_spoke_vnet";

base::log::Logger& logger() { return base::log::getLogger("kelvo"); }

// The subnet collection of one VNet, as the writer asks for it.
class SubnetList : public SubnetCollection {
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
    // Filled by writeVnet with the subnets it keeps, in the order Azure listed them; the three
    // writers above go through it in that order.
    std::vector<Subnet> subnets;
};

// The part of a resource id at a position, counted over its pieces between slashes. An id with too
// few pieces gives an empty string instead of a read past the end, and so does a negative
// position, which the cast turns into a huge index.
std::string idPart(const std::string& id, int position) {
    const auto parts = base::text::split(id, '/');
    const auto at = static_cast<std::size_t>(position);
    return at < parts.size() ? std::string(parts[at]) : std::string();
}

// ["10.0.0.0/16", "10.1.0.0/16"]
std::string hclList(const Dict& texts) {
    // The values come from Azure address prefixes and are quoted one by one; an empty array gives
    // [], which is still a valid HCL list.
    std::vector<std::string> quoted;
    for (const auto& t : texts) quoted.push_back("\"" + base::textForm(t) + "\"");
    return "[" + fmt::to_string(fmt::join(quoted, ", ")) + "]";
}

// Collects what generateVnetTf and generateVnetResourceTf need for one VNet. What Azure may leave
// out (properties, address space, tags, DNS servers) falls back to an empty object or array, so a
// sparse VNet document still gives each key.
Dict vnetData(const VirtualNetwork& vnet, const Dict& entry, const Dict& options) {
    const Dict& doc = vnet.document();
    const Dict& props = base::get(doc, "properties", Dict::object());
    Dict data = {{"vnet_name", vnet.name().value_or("")},
                 {"vnet_id", vnet.id().value_or("")},
                 {"region", vnet.location().value_or("")},
                 {"resource_group", idPart(vnet.id().value_or(""), Common::RG_I)},
                 {"vnet_cidr", hclList(base::get(base::get(props, "addressSpace", Dict::object()), "addressPrefixes",
                                                 Dict::array()))},
                 {"tags", base::get(doc, "tags", Dict::object())},
                 {"dns_servers",
                  base::get(base::get(props, "dhcpOptions", Dict::object()), "dnsServers", Dict::array())},
                 {"provider", base::at(options, "alias")},
                 {"module_name", base::at(options, "module_name")}};
    // The gateway keys go in last: one with the same name as a key above replaces it, and a VNet
    // without gateway settings adds none.
    const Dict gateway = base::get(entry, "gateway", Dict::object());
    for (const auto& [key, value] : gateway.items()) data[key] = value;
    return data;
}

// The listed VNet the entry names: same name, and the resource group when the entry gives one.
const VirtualNetwork* findVnet(const std::vector<VirtualNetwork>& vnets, const Dict& entry) {
    // The VNet name must match exactly, letter case included, while the resource group is compared
    // without regard to case. An entry without a group takes the first listed VNet of that name,
    // whatever group it is in.
    const std::string name = base::textForm(base::at(entry, "vnet_name"));
    const Dict group = base::get(entry, "resource_group");
    for (const VirtualNetwork& vnet : vnets) {
        if (vnet.name().value_or("") != name) continue;
        if (!group.is_null() &&
            res::case_insensitive_not_equal(base::textForm(group), idPart(vnet.id().value_or(""), Common::RG_I)))
            continue;
        // Points into the caller's vector, so that vector must stay alive and unchanged while the
        // result is in use.
        return &vnet;
    }
    return nullptr;
}

// Subnet name -> {name, id, cidr}: what the subnet-group check compares with.
Dict subnetMap(const std::vector<cloud::azure::Subnet>& subnets) {
    Dict map = Dict::object();
    for (const auto& subnet : subnets) {
        const std::string name = subnet.name().value_or("");
        const auto prefix = subnet.get("address_prefix");
        // A subnet without an address_prefix stays in the map with a null cidr.
        map[name] = {{"name", name}, {"id", subnet.id().value_or("")}, {"cidr", prefix ? *prefix : Dict()}};
    }
    return map;
}

// False, after its error lines, when a subnet group names a subnet the VNet lacks.
bool subnetGroupsFit(const std::vector<cloud::azure::Subnet>& subnets, const Dict& entry) {
    // Without subnet grouping there is nothing to compare, and the VNet passes.
    if (!base::truthy(base::get(entry, "configure_subnet_grouping"))) return true;
    Dict vnetYaml = {{"vnet_name", base::at(entry, "vnet_name")},
                     {"subnet_grouping", base::get(entry, "subnet_grouping", Dict::array())}};
    return DiscoveryKit::validateSubnetGrouping(subnetMap(subnets), vnetYaml);
}

// The VNet's route tables with the routes each keeps and the subnets that use it.
RoutingTables routeTables(NetworkReader& reader, const std::string& vnetName,
                          const std::vector<cloud::azure::Subnet>& subnets, const Dict& subnetGw) {
    // Each table is read from Azure at the first subnet that uses it, and later subnets join the
    // entry already there. With subnets a and b on table rt1 and c on none, there is one read, and
    // rt1 ends up with a and b.
    RoutingTables tables(vnetName);
    for (const auto& subnet : subnets) {
        const auto rtbId = subnet.route_table_id();
        // A subnet without a table adds nothing. Tables are found only through the subnets given,
        // so one used by none of them does not appear in the result.
        if (!rtbId) continue;
        if (!tables.get(*rtbId)) {
            const cloud::azure::RouteTable table = reader.routeTable(*rtbId);
            RoutingTable rt(table, vnetName);
            for (const auto& route : table.routes()) rt.add(Route(route));
            // The table has to be in the collection before the lookup below, which dereferences
            // its result without a check.
            tables.add(std::move(rt));
        }
        const std::string subnetName = subnet.name().value_or("");
        // The gateway setting is looked up as VNet name, slash, subnet name, for example
        // vnet1/web; a subnet without an entry gets "0".
        tables.get(*rtbId)->addSubnet(subnetName,
                                      base::textForm(base::get(subnetGw, vnetName + "/" + subnetName, "0")));
    }
    return tables;
}

// The route-table copies the account folder declares so far, by resource group and name (Azure
// compares both without regard to letter case): the VNet whose variables file declares each.
// Two declarations of one copy would be two resources of one name: Terraform refuses the second.
using DeclaredCopies = std::map<std::string, std::string>;

// Whether an earlier VNet of the folder declares the copy (an Alert line then: its subnets and
// this VNet's share that copy); otherwise the copy is this VNet's to declare from now on.
bool declaredBefore(const RoutingTable& copy, const std::string& vnetName, DeclaredCopies& declared) {
    // try_emplace leaves an existing owner in place, so the first VNet to ask keeps the copy. If
    // vnet1 has claimed RG1/rt-a, then vnet2 asking for rg1/RT-A meets the same lower-case key,
    // finds vnet1 as the holder and gets true.
    const auto [held, added] = declared.try_emplace(res::lowerCased(copy.rgName + "/" + copy.getName()), vnetName);
    // A VNet that meets its own claim again is not sharing with anyone, so it still declares the
    // copy.
    if (added || held->second == vnetName) return false;
    logger().warning(fmt::format(
        "  **Alert** route table {} is shared with VNet {}: the subnets of {} use its copy {}, declared in "
        "{}.auto.tfvars",
        copy.orgName, held->second, vnetName, copy.getName(), held->second));
    return true;
}

// The VNet's route_tables_<vnet> variable with the copies no earlier VNet declares; with
// replication, each subnet record names its copy, shared or not.
void writeRouteTables(const std::string& name, RoutingTables& tables, DeclaredCopies& declared) {
    // 0 (or none): the tables as they are; the replication refuses anything but 1 and 2.
    if (!base::truthy(res::YamlSettings().getGlobalContext("configure_shared_route_table_replication"))) {
        // Without replication a copy bears its table's own name. The names are set before the next
        // line, which compares copies by name.
        for (auto& [id, table] : tables.rTables) table.nameCopy(table.getName());
        // The predicate does more than test: for each table that stays it also enters this VNet as
        // the owner in declared. The order of the VNets in the plan therefore decides which
        // variables file carries a shared table.
        std::erase_if(tables.rTables, [&](const auto& entry) { return declaredBefore(entry.second, name, declared); });
        Terraform::routeTablesVariableToHcl(name, tables);
        return;
    }
    // The groups are kept in the manager and not in a local, which is why the writer at the end is
    // handed only the VNet name. The manager's list has to be built and thinned before that call.
    res::RoutingTableGwGroupManager::createRtbGwGroup(tables);
    // Only the manager's list is thinned. The tables themselves all stay in place, so groupInfos
    // can still record the shared ones for this VNet.
    std::erase_if(res::RoutingTableGwGroupManager::getRtbGwGroup(), [&](const res::RoutingTableGwGroup& group) {
        return declaredBefore(*group.getRoutingTable(), name, declared);
    });
    Terraform::replicatedTablesVariableToHcl(name);
}

// The replicated groups of the VNet's tables, by original table name, for the record.
Dict groupInfos(const RoutingTables& tables) {
    // Reads the group infos off the tables, so it has to come after writeRouteTables, which hands
    // the same tables to createRtbGwGroup. A table without groups gets an empty array.
    Dict groups = Dict::object();
    for (const auto& [id, table] : tables.rTables) {
        Dict infos = Dict::array();
        for (const auto& info : table.getSubnetGwGroupInfos()) infos.push_back(info.toDict());
        groups[table.orgName] = infos;
    }
    return groups;
}

// Writes the files of one VNet and adds to the two things the VNets of an account share: the
// discovery record and the declared copies. Both must be the same objects for each VNet of the
// folder, or shared route tables would be declared twice.
void writeVnet(NetworkReader& reader, const AccountPlan& plan, const VirtualNetwork& vnet, const Dict& entry,
               Dict& record, DeclaredCopies& declared) {
    const std::string name = vnet.name().value_or("");
    // Only a warning: the files are still written, and the message tells the user why Terraform
    // will not take them.
    if (!base::hcl::isIdentifier(name))
        logger().warning(fmt::format("  **Alert** VNet {0}: its name is no Terraform name (a letter or \"_\" first, "
                                     "then letters, digits, \"_\" and \"-\"): Terraform refuses the module and "
                                     "resource blocks of {0}.tf",
                                     name));
    std::vector<cloud::azure::Subnet> listed = reader.subnets(vnet);
    // Checked against the full list, before the filter below empties it and before the first file
    // is written. A VNet that fails leaves no files of its own and claims no route-table copy, and
    // the run goes on with the next VNet.
    if (!subnetGroupsFit(listed, entry)) return;
    std::vector<cloud::azure::Subnet> subnets;
    SubnetList collection;
    for (auto& s : listed) {
        // Subnets with a name in Common::AZURE_SUBNET are left out of the subnet variables and the
        // import lines, and also out of the route-table search, which gets the filtered list.
        if (Common::AZURE_SUBNET.count(s.name().value_or(""))) continue;
        // Built from s before s is moved into subnets below; the other way round it would read a
        // moved-from object.
        Subnet subnet{s};
        subnet.setProvider(base::textForm(base::at(plan.options, "alias")));
        collection.subnets.push_back(std::move(subnet));
        subnets.push_back(std::move(s));
    }
    const Dict data = vnetData(vnet, entry, plan.options);
    Terraform::generateVnetTf(data);
    Terraform::generateVnetResourceTf(data);
    Terraform::subnetsToHcl(name, collection);

    RoutingTables tables = routeTables(reader, name, subnets, plan.subnetGw);
    Terraform::updateVariablesTf("route_tables_" + name);
    writeRouteTables(name, tables, declared);
    // Keyed by VNet id, and only filled with replication on; otherwise the record keeps its empty
    // object.
    if (base::truthy(res::YamlSettings().getGlobalContext("configure_shared_route_table_replication")))
        record["rtbSubnetGwGroupInfos"][vnet.id().value_or("")] = groupInfos(tables);
    Terraform::subnetsToTfImport(vnet, collection);
    Terraform::undoSubnetsToTfImport(vnet, collection);
}

}  // namespace

// Takes the network through the NetworkReader interface, so the folder can be written from any
// source of VNets. The common files come first, then those of each VNet, then the record, which is
// both stored and returned.
Dict writeAccountFolder(NetworkReader& reader, const AccountPlan& plan) {
    // Comes before the other Terraform calls, most of which are given no folder to write to.
    Terraform::setDiscoveryTargetFolder();
    if (!plan.yamlFile.empty()) Terraform::copyYaml(Terraform::getTmp(), plan.yamlFile);
    Terraform::initAccountFolder(plan.options);
    Terraform::generateProviderTf(plan.options);
    Terraform::generateVersionTf(plan.options);
    Terraform::generateModuleFolder(plan.output, plan.options);
    Terraform::generateModuleVersionsTf(plan.output, plan.options);
    Terraform::generateTfVars(plan.options);
    // Both import files are removed once, before the loop, because writeVnet writes import lines
    // for each VNet; a removal further down would take away lines just written.
    Terraform::deleteTfImport();
    Terraform::deleteUndoSubnetsTfImport();

    Dict record = {{"rtbSubnetGwGroupInfos", Dict::object()}};
    // Lives as long as one account folder: VNets of this folder see each other's copies, while
    // another subscription starts with an empty map.
    DeclaredCopies declared;
    // Listed once for all entries. findVnet returns pointers into this vector, so nothing may
    // change it during the loop.
    const std::vector<VirtualNetwork> vnets = reader.vnets();
    for (const Dict& entry : plan.vnets) {
        const VirtualNetwork* vnet = findVnet(vnets, entry);
        if (!vnet) {
            // A VNet that is not found costs only its own files; the entries after it are still
            // handled.
            logger().error(fmt::format("**Error** VNet {} not found in subscription {}",
                                       base::textForm(base::at(entry, "vnet_name")),
                                       base::textForm(base::at(plan.options, "subscription_id"))));
            continue;
        }
        Common::logVnetHeader(*vnet);
        writeVnet(reader, plan, *vnet, entry, record, declared);
    }
    // Reached only when no VNet threw. After an exception the folder may hold the files of earlier
    // VNets without a new record.
    Terraform::storeDiscoveryInfo(record);
    return record;
}

namespace {

// The subscription's network through the Azure client.
class ArmNetworkReader : public NetworkReader {
public:
    ArmNetworkReader(const cloud::azure::ClientSecretCredential& credential, const std::string& subscription)
        : client_(credential, subscription) {}
    std::vector<VirtualNetwork> vnets() override {
        std::vector<VirtualNetwork> out;
        for (VirtualNetwork vnet : client_.virtual_networks().list_all()) out.push_back(std::move(vnet));
        return out;
    }
    std::vector<cloud::azure::Subnet> subnets(const VirtualNetwork& vnet) override {
        std::vector<cloud::azure::Subnet> out;
        const std::string group = idPart(vnet.id().value_or(""), Common::RG_I);
        // The resource group comes from the VNet's own id, since the YAML entry may leave it out.
        for (auto subnet : client_.subnets().list(group, vnet.name().value_or(""))) out.push_back(std::move(subnet));
        return out;
    }
    cloud::azure::RouteTable routeTable(const std::string& id) override {
        // The table's group is taken from its own id, because a subnet may use a table from
        // another resource group than its VNet's. The name is what follows the last slash; an id
        // without a slash is taken whole, as npos + 1 wraps to 0.
        return client_.route_tables().get(idPart(id, Common::RG_I), id.substr(id.rfind('/') + 1));
    }

private:
    cloud::azure::NetworkManagementClient client_;
};

// One run of the command. run fills accounts_data_ and then subscriptionMap_, and
// discoverSubscription relies on both, so it cannot be called before them.
class Discovery {
public:
    // input_file_ is read from args_ and not from the parameter, which has been moved from by
    // then. This needs args_ to stay declared before input_file_, since members are initialized in
    // the order of their declaration.
    explicit Discovery(Dict args) : args_(std::move(args)), input_file_(base::textForm(args_["file_path"])) {}

    int run(const std::string& commandLine);

private:
    void setUpLogs(const std::string& commandLine);
    void discoverSubscription(const Dict& account);
    Dict accountOptions(const Dict& subscriptionInfo) const;

    Dict args_;
    std::string input_file_;
    Dict accounts_data_;
    Dict subscriptionMap_;
};

int Discovery::run(const std::string& commandLine) {
    // Nothing is read or logged before the file is known to be there.
    CommandStart::requireRegularFile(input_file_, "YAML File does not exist");
    // The YAML has to be loaded before the logs are set up, because their location comes from it.
    // An exception up to that point leaves run uncaught, as the try block starts only afterwards.
    accounts_data_ = Common::convert_yaml_to_json(input_file_);
    Common::expectYamlType(accounts_data_, "AZURE");
    setUpLogs(commandLine);
    try {
        // The shared settings are filled before the loop: the credentials of each subscription and
        // the replication switch in writeRouteTables are read from them.
        subscriptionMap_ = Common::getAzureSubscriptionInfo(accounts_data_);
        res::YamlSettings().setSubscriptionMap(subscriptionMap_);
        res::YamlSettings().setGlobalContext(accounts_data_);
        for (const Dict& account : base::at(accounts_data_, "account_info")) discoverSubscription(account);
    } catch (const std::exception& e) {
        // An exception in one subscription ends the whole run with status 1; the subscriptions
        // after it are not visited, and folders already written stay.
        CommandStart::logStop(fmt::format("**Error** discovery stopped: {}", base::text::oneLine(e.what())), e);
        return 1;
    }
    return core::AppExitCode().getStatus();
}

void Discovery::setUpLogs(const std::string& commandLine) {
    Dict& logging_config = Common::initLogLocation(accounts_data_);
    // Has to be set before applyConfig, or -v would have no effect on the console.
    if (base::truthy(args_["verbose"])) logging_config["handlers"]["consoleHandler"]["level"] = base::log::INFO;
    base::log::applyConfig(logging_config);
    Common::logCommandOptions(commandLine);
}

void Discovery::discoverSubscription(const Dict& account) {
    const std::string subscriptionId = base::textForm(base::at(account, "subscription_id"));
    Common::logSubscription(subscriptionId);
    const res::AzureCredential cred = res::YamlSettings().generateAzureCredential(subscriptionId);
    const Dict subscriptionInfo = Common::getSubscription(subscriptionMap_, subscriptionId, account);
    const std::string target_location = Common::getTargetLocation(subscriptionInfo, accounts_data_);
    // The folder is prepared before writeAccountFolder puts files into it.
    Common::setupTargetFolder(accounts_data_, input_file_, target_location);

    AccountPlan plan;
    plan.options = accountOptions(subscriptionInfo);
    plan.output = base::textForm(base::at(base::at(accounts_data_, "terraform"), "terraform_output"));
    plan.yamlFile = input_file_;
    for (const Dict& entry : base::at(account, "vnets")) {
        Dict gateway = Dict::object();
        // Without a size the gateway is not Terraform's to make (staging makes it).
        if (!base::get(entry, "spoke_gw_name").is_null() && !base::get(entry, "spoke_gw_size").is_null()) {
            // Name and size go in together or not at all. An entry with a spoke name and a transit
            // name but no size gives a gateway with only transit_gw_name. spoke_cidr is null when
            // the entry has no nrvs_cidr.
            gateway["spoke_gw_name"] = entry["spoke_gw_name"];
            gateway["spoke_gw_size"] = entry["spoke_gw_size"];
            gateway["spoke_cidr"] = base::get(entry, "nrvs_cidr");
        }
        // Taken over independently of the spoke gateway, and only when set, so vnetData adds no
        // null for them.
        for (const char* key : {"transit_gw_name", "domain"})
            if (!base::get(entry, key).is_null()) gateway[key] = entry[key];
        // A missing resource_group stays null here, which findVnet takes as no restriction on the
        // group.
        plan.vnets.push_back({{"vnet_name", base::at(entry, "vnet_name")},
                              {"resource_group", base::get(entry, "resource_group")},
                              {"gateway", gateway},
                              {"configure_subnet_grouping", base::get(entry, "configure_subnet_grouping", false)},
                              {"subnet_grouping", base::get(entry, "subnet_grouping", Dict::array())}});
    }
    ArmNetworkReader reader(*cred.getCSC(), cred.getSubId());
    // The returned record is not needed here, as it has already been stored in the folder.
    writeAccountFolder(reader, plan);
}

// The subscription is onboarded to the controller before its traffic is switched, so the
// folder carries no onboarding (no main.tf).
Dict Discovery::accountOptions(const Dict& subscriptionInfo) const {
    return {{"alias", base::at(subscriptionInfo, "alias")},
            {"account_name", base::at(subscriptionInfo, "alias")},
            {"subscription_id", base::at(subscriptionInfo, "sub_id")},
            {"controller_ip", base::at(base::at(accounts_data_, "norvalis"), "controller_ip")},
            {"module_name", kModuleName},
            {"isMainTfRequired", false},
            {"tf_cloud", nullptr}};
}

}  // namespace

base::cmdline::Parser makeParser() {
    base::cmdline::Parser parser("kelvo.arm.discovery", "Get VNet info from subscription(s)");
    // The names file_path and verbose are the keys under which Discovery reads the parsed
    // arguments, so they must change together.
    parser.addPositional("file_path", "yaml_file_path");
    parser.addFlag("verbose", {"-v", "--verbose"}, "verbose mode");
    return parser;
}

int main(const std::vector<std::string>& argv) {
    // Drops the program name; with an empty argv nothing is skipped, as begin() + 1 would lie past
    // the end. The words prog, -v, in.yaml are logged as "kelvo.arm.discovery -v in.yaml".
    const std::vector<std::string> words(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
    Discovery discovery(makeParser().parse(words));
    return discovery.run("kelvo.arm.discovery " + fmt::to_string(fmt::join(words, " ")));
}

}  // namespace kelvo::arm::_discovery
