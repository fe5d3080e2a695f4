// One Azure route table as the migration stages it.
#include "kelvo/arm/routingtable.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/hcl.hpp"
#include "base/log/log.hpp"
#include "cloud/aws/sigv4.hpp"

namespace kelvo::arm {
namespace {

using res::RoutingTableMgmtResult;

// Destinations are compared with this text exactly, so only this spelling of the default route
// gets the special treatment in checkQuadZeroNoneRoute.
const std::string kQuadZero = "0.0.0.0/0";
// Room for "-" and the hash digits.
constexpr std::size_t kKeptCharacters = kRouteTableNameLimit - 9;

base::log::Logger& logger() { return base::log::getLogger("kelvo.arm.routingtable"); }

// In UTF-8 the second and later bytes of a character have the bit pattern 10xxxxxx, which the mask
// 0xC0 reduces to 0x80. For the two bytes C3 A9 of one accented letter, C3 gives C0 and counts, A9
// gives 80 and does not.
bool startsCharacter(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

std::size_t characters(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), startsCharacter));
}

// The bytes of the first n characters of a UTF-8 text.
std::string firstCharacters(const std::string& text, std::size_t n) {
    std::size_t seen = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        // The cut falls on the first byte of character n + 1, so a character of several bytes is
        // not split. The counter moves only on starting bytes because && skips the increment
        // otherwise. With n = 2 and the bytes 61 C3 A9 62, the starts are at 0, 1 and 3; at 3 seen
        // is already 2 and the first three bytes are returned.
        if (startsCharacter(text[at]) && seen++ == n) return text.substr(0, at);
    }
    // Reached when the text has n characters or fewer.
    return text;
}

std::string requiredText(const std::optional<std::string>& value, const char* attribute) {
    if (!value) throw base::KeyError(attribute);
    return *value;
}

}  // namespace

std::string fittedRouteTableName(const std::string& wanted) {
    if (characters(wanted) <= kRouteTableNameLimit) return wanted;
    // The lengths add up to the limit: 71 kept characters, the hyphen and 8 digits make 80. The
    // hash covers the whole wanted name, so names that differ only after character 71 still get
    // different endings, barring a collision in those 32 bits.
    return firstCharacters(wanted, kKeptCharacters) + "-" + cloud::aws::sha256Hex(wanted).substr(0, 8);
}

// Members are initialised in the order the class declares them, not the order written here. name
// reads orgName and rgName reads id, so those declarations must stay after the ones they read.
RoutingTable::RoutingTable(const cloud::azure::RouteTable& table, std::string vnet_)
    : vnet(std::move(vnet_)),
      id(requiredText(table.id(), "id")),
      orgName(requiredText(table.name(), "name")),
      name("norvalis-" + orgName),
      rgName(cloud::azure::ResourceId(id).resourceGroup()),
      location(table.location()) {
    // Absent or null tags leave the member's default, an empty object, so stagedTags can set keys
    // on it either way.
    if (const auto own = table.get("tags"); own && own->is_object()) tags = *own;
}

const std::string& RoutingTable::getName() const { return name; }

// Takes the name as given; only nameCopy fits it to the length limit.
void RoutingTable::setName(const std::string& newName) { name = newName; }

void RoutingTable::nameCopy(std::string wanted) {
    name = fittedRouteTableName(wanted);
    // Works only because wanted is a separate string: were it a reference to name, the line above
    // would have changed both, and the warning would be skipped for a shortened name.
    if (name == wanted) return;
    logger().warning(fmt::format(
        "  **Alert** route table {} of VNet {}: its copy {} would have {} characters, Azure takes {}; the copy "
        "is named {}",
        orgName, vnet, wanted, characters(wanted), kRouteTableNameLimit, name));
}

const std::string& RoutingTable::getId() const { return id; }

void RoutingTable::addSubnet(const std::string& subnetName, const std::string& gw) {
    subnetGwGroupInfos.emplace_back(subnetName, gw);
}

// The records may be edited in place, but a later addSubnet can reallocate the vector and
// invalidate references to them.
std::vector<res::SubnetGwRecord>& RoutingTable::getSubnetGwGroupInfos() { return subnetGwGroupInfos; }

const std::vector<res::SubnetGwRecord>& RoutingTable::getSubnetGwGroupInfos() const { return subnetGwGroupInfos; }

RoutingTableMgmtResult RoutingTable::add(Route route) {
    const std::string& dest = route.getDest();
    if (std::any_of(routes.begin(), routes.end(), [&](const Route& kept) { return kept.getDest() == dest; }))
        return RoutingTableMgmtResult(RoutingTableMgmtResult::REJECT, "duplicate route to " + dest,
                                      RoutingTableMgmtResult::DUPLICATE_ROUTE);
    RoutingTableMgmtResult check = checkQuadZeroNoneRoute(route);
    if (check.getStatus() == RoutingTableMgmtResult::REJECT) return check;
    // The number is the size before the push: the first kept route is route_0, and a refused route
    // uses up no number. toDict uses these ids as keys, so they must stay unique.
    route.id = "route_" + std::to_string(routes.size());
    routes.push_back(std::move(route));
    return check;
}

RoutingTableMgmtResult RoutingTable::checkQuadZeroNoneRoute(const Route& route) const {
    if (route.getDest() != kQuadZero) return RoutingTableMgmtResult(RoutingTableMgmtResult::ACCEPT);
    // A route without a type matches neither refused case and is accepted.
    const std::string type = route.type.value_or("");
    if (type == "VirtualAppliance")
        return RoutingTableMgmtResult(RoutingTableMgmtResult::REJECT, "0.0.0.0/0 to a virtual appliance",
                                      RoutingTableMgmtResult::REJECT_ROUTE_QUAD_ZERO_2_VIRTUAL_APP);
    if (type == "Internet")
        return RoutingTableMgmtResult(RoutingTableMgmtResult::REJECT, "0.0.0.0/0 to the Internet",
                                      RoutingTableMgmtResult::REJECT_ROUTE_QUAD_ZERO_2_INTERNET);
    return RoutingTableMgmtResult(RoutingTableMgmtResult::ACCEPT);
}

base::Dict RoutingTable::stagedTags() const {
    base::Dict staged = tags;
    // Set after the copy, so these two entries replace tags of the same key that the table already
    // carries, while tags itself stays as read from Azure.
    staged["vnet"] = vnet;
    staged["Org_RT"] = "org_" + orgName;
    return staged;
}

void RoutingTable::toHcl(std::ostream& outfile, int ident) const {
    // A negative ident is raised to 0 first; converted directly to size_t it would become a huge
    // length.
    const std::string s(static_cast<std::size_t>(std::max(ident, 0)), ' ');
    outfile << fmt::format("{}{} = {{\n", s, base::hcl::objectKey(name));
    outfile << fmt::format("{}  name = {}\n", s, base::hcl::quote(name));
    outfile << fmt::format("{}  resource_group_name = {}\n", s, base::hcl::quote(rgName));
    // A missing location becomes the quoted text "None" here, whereas toDict gives a null value.
    outfile << fmt::format("{}  location = {}\n", s, base::hcl::quote(location.value_or("None")));
    outfile << fmt::format("{}  routes = {{\n", s);
    for (const auto& route : routes) route.toHcl(outfile, ident + 4);
    outfile << fmt::format("{}  }}\n{}  tags = {{\n", s, s);
    // The named local keeps the dictionary alive during the loop; calling items() on the returned
    // temporary could leave the loop reading a destroyed object.
    const base::Dict staged = stagedTags();
    for (const auto& [key, value] : staged.items())
        outfile << fmt::format("{}    {} = {}\n", s, base::hcl::quote(key), base::hcl::quote(base::textForm(value)));
    outfile << fmt::format("{}  }}\n{}}}\n", s, s);
}

base::Dict RoutingTable::toDict() const {
    base::Dict routeMap = base::Dict::object();
    // Needs an id on each route. add assigns it, so a route put straight into the public vector
    // must bring its own.
    for (const auto& route : routes) routeMap[*route.id] = route.toDict();
    return {{"name", name},
            {"resource_group_name", rgName},
            {"location", location ? base::Dict(*location) : base::Dict()},
            {"routes", routeMap},
            {"tags", stagedTags()}};
}

}  // namespace kelvo::arm
