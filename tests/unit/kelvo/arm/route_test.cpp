// The Azure route record: its dictionary form and its HCL block.
#include "kelvo/arm/route.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/textfile.hpp"
#include "support/hcl.hpp"
#include "test_paths.hpp"

namespace kelvo::arm {
namespace {

// Builds an Azure route document around the given properties. The id is fixed and ends in "x", so
// it never agrees with the name argument.
cloud::azure::Route azureRoute(const base::Dict& properties, const char* name = "to-hub") {
    return cloud::azure::Route({{"id", "/subscriptions/s/resourceGroups/rg/providers/Microsoft.Network/routeTables/rt/routes/x"},
                                {"name", name},
                                {"properties", properties}});
}

// Takes the route by value, so the caller's route keeps its own id. The id becomes the key of the
// HCL block, and toHcl throws without one.
Route withId(Route route, const std::string& id) {
    route.id = id;
    return route;
}

std::string hclOf(const Route& route, int ident) {
    std::ostringstream out;
    route.toHcl(out, ident);
    return out.str();
}

TEST(ArmRoute, DefaultNoneRouteReadsAsNoneOnBothTargetAndType) {
    // The missing target has two forms: null in the dictionary, but the text "None" in the HCL
    // block.
    const Route route = Route::DefaultNoneRoute();
    EXPECT_EQ(base::jsonCompact(route.toDict()),
              R"({"destination": "0.0.0.0/0", "target": null, "type": "None", "name": "Default"})");
    // With an indent of 4 the key and closing brace start at column 4 and the attributes at column
    // 6.
    EXPECT_EQ(hclOf(withId(route, "route_0"), 4),
              "    route_0 = {\n"
              "      destination = \"0.0.0.0/0\"\n"
              "      target = \"None\"\n"
              "      type = \"None\"\n"
              "      name = \"Default\"\n"
              "    }\n");
}

// One file of the routes the Azure side meets, against its golden text and the HCL2 parser.
TEST(ArmRoute, BlocksMatchTheGoldenFileAndParse) {
    // The third route has its next-hop address present but null, where the second lacks the key.
    // Its name holds quotes, both template openers and a final backslash, which would end or alter
    // an HCL string if written raw. Its id has a space, so it can't be a bare key.
    const std::vector<Route> routes = {
        withId(Route(azureRoute({{"addressPrefix", "10.20.0.0/16"}, {"nextHopType", "VirtualAppliance"},
                                 {"nextHopIpAddress", "10.0.0.4"}})),
               "route_0"),
        // No next-hop address at all: a null target.
        withId(Route(azureRoute({{"addressPrefix", "0.0.0.0/0"}, {"nextHopType", "Internet"}}, "internet")), "route_1"),
        withId(Route(azureRoute({{"addressPrefix", "10.9.0.0/16"}, {"nextHopType", "VnetLocal"}, {"nextHopIpAddress", nullptr}},
                                "local \"q\" ${x} %{y} \\")),
               "quoted key"),
        withId(Route::DefaultNoneRoute(), "route_3"),
    };
    std::string text;
    // Each block ends in its own line break, so the blocks can be joined without a separator.
    for (const auto& route : routes) text += hclOf(route, 0);
    EXPECT_EQ(text, base::textfile::read(KELVO_TEST_FIXTURES "/arm_records/routes.tfvars"));
    // Blocks are entries of a table's routes map.
    EXPECT_TRUE(testsupport::isValidHcl2("routes = {\n" + text + "}\n"));
    EXPECT_EQ(routes[1].toDict()["target"], nullptr);
}

TEST(ArmRoute, MissingFieldsAndAttributesFail) {
    const Route bare;
    EXPECT_THROW(bare.getDest(), base::KeyError);
    EXPECT_THROW(bare.toDict(), base::KeyError);
    std::ostringstream out;
    // The default route carries no id until a table or a caller gives it one, so writing it on its
    // own fails.
    EXPECT_THROW(Route::DefaultNoneRoute().toHcl(out, 2), base::KeyError);
    EXPECT_EQ(out.str(), "");  // no id: nothing written

    // Each pass removes one required property and leaves the other in place. The next-hop address
    // is absent in both passes and isn't the cause, as a route without it can be built.
    for (const char* lacking : {"addressPrefix", "nextHopType"}) {
        SCOPED_TRACE(lacking);
        base::Dict properties = {{"addressPrefix", "10.0.0.0/8"}, {"nextHopType", "None"}};
        properties.erase(lacking);
        EXPECT_THROW(Route{azureRoute(properties)}, base::KeyError);
    }
    const base::Dict nameless = {{"properties", {{"addressPrefix", "10.0.0.0/8"}, {"nextHopType", "None"}}}};
    EXPECT_THROW(Route{cloud::azure::Route(nameless)}, base::KeyError);
}

}  // namespace
}  // namespace kelvo::arm
