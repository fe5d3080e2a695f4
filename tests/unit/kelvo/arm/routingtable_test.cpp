// The Azure route-table model: which routes a staged copy keeps, its HCL entry and dictionary
// form, and the collection of one VNet.
#include "kelvo/arm/routingtable.hpp"

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/textfile.hpp"
#include "kelvo/arm/routingtables.hpp"
#include "support/hcl.hpp"
#include "support/logcapture.hpp"
#include "test_paths.hpp"

namespace kelvo::arm {
namespace {

using base::Dict;
using res::RoutingTableMgmtResult;

// The id is built from the name, so two calls with the same name give two tables with one id. Null
// tags leave the "tags" key out of the document altogether.
cloud::azure::RouteTable azureTable(const std::string& name, const Dict& tags = nullptr) {
    Dict doc = {{"id", "/subscriptions/s-1/resourceGroups/rg-net/providers/Microsoft.Network/routeTables/" + name},
                {"name", name},
                {"location", "westeurope"}};
    if (!tags.is_null()) doc["tags"] = tags;
    return cloud::azure::RouteTable(doc);
}

// Only a VirtualAppliance route gets a next-hop address. The document has no id, as the table
// numbers the routes it accepts.
Route route(const std::string& dest, const std::string& type, const std::string& name = "r") {
    Dict properties = {{"addressPrefix", dest}, {"nextHopType", type}};
    if (type == "VirtualAppliance") properties["nextHopIpAddress"] = "10.0.0.4";
    return Route(cloud::azure::Route({{"name", name}, {"properties", properties}}));
}

template <class T>
std::string hclOf(const T& value, int ident) {
    std::ostringstream out;
    value.toHcl(out, ident);
    return out.str();
}

TEST(ArmRoutingTable, AddKeepsRoutesAndRefusesDuplicatesAndQuadZeroPastTheGateway) {
    struct Step {
        Route route;
        bool status;
        int code;
    };
    RoutingTable table(azureTable("rt-app"), "vnet-1");
    for (const Step& s : std::vector<Step>{
             {route("10.20.0.0/16", "VirtualAppliance"), RoutingTableMgmtResult::ACCEPT, 0},
             {route("10.20.0.0/16", "VnetLocal"), RoutingTableMgmtResult::REJECT, RoutingTableMgmtResult::DUPLICATE_ROUTE},
             {route("0.0.0.0/0", "VirtualAppliance"), RoutingTableMgmtResult::REJECT,
              RoutingTableMgmtResult::REJECT_ROUTE_QUAD_ZERO_2_VIRTUAL_APP},
             {route("0.0.0.0/0", "Internet"), RoutingTableMgmtResult::REJECT,
              RoutingTableMgmtResult::REJECT_ROUTE_QUAD_ZERO_2_INTERNET},
             {route("0.0.0.0/1", "Internet"), RoutingTableMgmtResult::ACCEPT, 0},
             {Route::DefaultNoneRoute(), RoutingTableMgmtResult::ACCEPT, 0},
             {Route::DefaultNoneRoute(), RoutingTableMgmtResult::REJECT, RoutingTableMgmtResult::DUPLICATE_ROUTE},
         }) {
        SCOPED_TRACE(s.route.getDest() + " " + *s.route.type);
        const auto result = table.add(s.route);
        EXPECT_EQ(result.getStatus(), s.status);
        EXPECT_EQ(result.getErrorCode(), s.code);
        // The message is empty exactly when the route is accepted, so a refusal has both a code
        // and a text.
        EXPECT_EQ(result.getMessage().empty(), s.status == RoutingTableMgmtResult::ACCEPT);
    }
    ASSERT_EQ(table.routes.size(), 3u);
    // Ids count the routes kept, not the calls made: the default route is the sixth step but the
    // third kept, hence route_2.
    EXPECT_EQ(*table.routes[2].id, "route_2");
    EXPECT_EQ(table.routes[2].getDest(), "0.0.0.0/0");
    // The check alone changes nothing.
    EXPECT_EQ(table.checkQuadZeroNoneRoute(route("0.0.0.0/0", "Internet")).getErrorCode(),
              RoutingTableMgmtResult::REJECT_ROUTE_QUAD_ZERO_2_INTERNET);
    EXPECT_EQ(table.routes.size(), 3u);
}

TEST(ArmRoutingTable, EntryMatchesTheGoldenFileAndParses) {
    RoutingTables tables("vnet-1");
    // The Org_RT tag already has a value in the Azure document, so the golden files also fix what
    // becomes of it in the output.
    RoutingTable app(azureTable("rt-app", {{"env", "prod"}, {"Org_RT", "stale"}}), "vnet-1");
    app.add(route("10.20.0.0/16", "VirtualAppliance", "to-fw"));
    app.add(Route::DefaultNoneRoute());
    tables.add(app);
    RoutingTable dotted(azureTable("rt.db"), "vnet-1");  // "norvalis-rt.db" is a quoted key
    tables.add(dotted);
    // The text and the dictionary below are both made from this one collection, so the two golden
    // files must describe the same tables.
    const std::string text = hclOf(tables, 0);
    EXPECT_EQ(text, base::textfile::read(KELVO_TEST_FIXTURES "/arm_records/route_tables.tfvars"));
    EXPECT_TRUE(testsupport::isValidHcl2(text));
    EXPECT_EQ(base::jsonIndented(tables.toDict()),
              base::textfile::read(KELVO_TEST_FIXTURES "/arm_records/route_tables.json"));
}

TEST(ArmRoutingTable, ACopyIsIndependentOfItsSource) {
    RoutingTable source(azureTable("rt-app", {{"env", "prod"}}), "vnet-1");
    source.addSubnet("app", "1");
    source.add(route("10.20.0.0/16", "VnetLocal"));
    // Each change below goes to a different part of the copy: its name, an element of its subnet
    // list, its routes and its tags. A part shared with the source would show up in the checks
    // that follow.
    RoutingTable copy = source;
    copy.setName("norvalis-rt-app-1");
    // The accessor gives access to the table's own list, so this write lands in the copy and not
    // in a temporary.
    copy.getSubnetGwGroupInfos()[0].setRtbName("x");
    copy.add(route("10.30.0.0/16", "VnetLocal"));
    copy.tags["env"] = "test";
    EXPECT_EQ(source.getName(), "norvalis-rt-app");
    EXPECT_FALSE(source.getSubnetGwGroupInfos()[0].rtbName);
    EXPECT_EQ(source.routes.size(), 1u);
    EXPECT_EQ(source.tags["env"], "prod");
}

TEST(ArmRoutingTable, CopyNamesOverAzuresLimitKeepTheirStartAndAUniqueEnd) {
    const auto characters = [](const std::string& text) {
        return std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
    };
    const std::string a80(80, 'a');
    // A name of exactly 80 characters is still within the limit and comes back unchanged.
    EXPECT_EQ(fittedRouteTableName(a80), a80);
    std::string accented80;
    for (int i = 0; i < 80; ++i) accented80 += "\u00e9";
    EXPECT_EQ(fittedRouteTableName(accented80), accented80);  // characters, not bytes

    // The first two names share their first 80 characters and differ only after them, so their
    // kept starts are the same.
    for (const std::string& wanted : {a80 + "b", a80 + "c", accented80 + "x", "norvalis-" + std::string(120, 'r')}) {
        SCOPED_TRACE(wanted);
        const std::string fitted = fittedRouteTableName(wanted);
        EXPECT_EQ(characters(fitted), 80);
        // The end is a dash and eight hex digits, all single bytes, so cutting nine bytes is right
        // even for accented names. That leaves 80 - 9 = 71 characters of the wanted name.
        const std::string suffix = fitted.substr(fitted.size() - 9);
        EXPECT_EQ(suffix[0], '-');
        EXPECT_EQ(suffix.find_first_not_of("0123456789abcdef", 1), std::string::npos) << suffix;
        EXPECT_EQ(fitted.substr(0, fitted.size() - 9), wanted.substr(0, fitted.size() - 9));  // whole characters kept
    }
    // The suffix has to depend on the whole wanted name, since the kept starts are equal here.
    // Otherwise two copies would end up with the same name.
    EXPECT_NE(fittedRouteTableName(a80 + "b"), fittedRouteTableName(a80 + "c"));

    // Naming a copy says so when the name had to be shortened, naming the table.
    testsupport::LogCapture capture("kelvo.arm.routingtable");
    // The Azure name has 3 + 75 = 78 characters and fits, but the "norvalis-" prefix brings it to
    // 87, over the limit.
    RoutingTable copy(azureTable("rt-" + std::string(75, 'l')), "vnet-a");
    copy.nameCopy(copy.getName());
    EXPECT_EQ(copy.getName(), fittedRouteTableName("norvalis-rt-" + std::string(75, 'l')));
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].first, base::log::WARNING);
    // The warning gives the table's Azure name, without the prefix or the shortened end.
    EXPECT_NE(capture.lines()[0].second.find("  **Alert** route table rt-" + std::string(75, 'l') + " of VNet vnet-a"),
              std::string::npos);
    RoutingTable fits(azureTable("rt-1"), "vnet-a");
    fits.nameCopy(fits.getName());
    EXPECT_EQ(fits.getName(), "norvalis-rt-1");
    // The capture keeps adding up, so a count still at one shows that a name that fits is taken
    // without a warning.
    EXPECT_EQ(capture.lines().size(), 1u);
}

TEST(ArmRoutingTables, TablesStayInFirstAddedOrderAndAnIdAddedAgainReplacesInPlace) {
    RoutingTables tables("vnet-1");
    // An empty collection still writes its opening and closing lines.
    EXPECT_EQ(hclOf(tables, 4), "    route_tables_vnet-1 = {\n    }\n");
    tables.add(RoutingTable(azureTable("b"), "vnet-1"));
    tables.add(RoutingTable(azureTable("a"), "vnet-1"));
    // This table has the id of the first one, as both are built from "b". Setting a new name
    // leaves the id alone, so the add below replaces the first entry and keeps its place before
    // "a".
    RoutingTable renamed(azureTable("b"), "vnet-1");
    renamed.setName("norvalis-b2");
    tables.add(renamed);
    EXPECT_EQ(tables.getRoutingTableCount(), 2);
    EXPECT_EQ(tables.rTables[0].second.getName(), "norvalis-b2");
    EXPECT_EQ(tables.get(renamed.getId())->getName(), "norvalis-b2");
    EXPECT_EQ(tables.get("/nothing"), nullptr);
    // Tables are written two columns deeper than the collection, in stored order, with nothing
    // between them.
    EXPECT_EQ(hclOf(tables, 2), "  route_tables_vnet-1 = {\n" + hclOf(renamed, 4) +
                                    hclOf(tables.rTables[1].second, 4) + "  }\n");

    std::ostringstream out;
    // The key made from a VNet name is not quoted when it has a dot, unlike a table's key: it is
    // refused, before any text reaches the stream.
    EXPECT_THROW(RoutingTables("vnet.prod").toHcl(out), base::ValueError);
    EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace kelvo::arm
