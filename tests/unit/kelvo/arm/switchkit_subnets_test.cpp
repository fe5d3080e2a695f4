// Moving a VNet's subnets between route tables on the fake Azure: the forward walk with its
// association records, the revert walk, the dry run, and the failures the walk survives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <string>
#include <vector>

#include "kelvo/arm/switchkit.hpp"
#include "kelvo/arm/terraform.hpp"
#include "base/textfile.hpp"
#include "support/tempdir.hpp"
#include "test_paths.hpp"
#include "switchkit_fixture.hpp"

namespace {

using base::Dict;
using kelvo::arm::RouteTableListing;
using kelvo::arm::RouteTableMap;
using kelvo::arm::SwitchTraffic;
using kelvo::arm::Terraform;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Line = std::pair<int, std::string>;

constexpr int INFO = base::log::INFO;
constexpr int WARNING = base::log::WARNING;
constexpr int ERROR = base::log::ERROR;

// vnet-a before the switch: app on the shared table rt-shared, which the migration copied
// (rt-shared-copy) and replicated per gateway (gw1-rt-shared, named in discovery.json);
// legacy on a table nobody copied; three subnets without a table; the spoke gateway's subnet.
const char* const kVnet = R"(
tenants: {contoso: {apps: {migrator: {subscriptions: [prod]}}}}
subscriptions:
  prod:
    resourceGroups:
      rg-net:
        routeTables:
          rt-shared: {}
          rt-shared-copy: {tags: {vnet: vnet-a, Org_RT: org_rt-shared}}
          gw1-rt-shared: {tags: {vnet: vnet-a, Org_RT: org_rt-shared}}
          rt-legacy: {}
          rt-spoke: {}
          vnet-a-main-1: {}
          vnet-a-main-2: {}
        networkSecurityGroups: {nsg-app: {}}
        vnets:
          vnet-a:
            addressSpace: [10.1.0.0/16]
            subnets:
              app:
                prefix: 10.1.1.0/24
                routeTable: rt-shared
                nsg: nsg-app
                serviceEndpoints: [Microsoft.Storage]
                delegations: [Microsoft.Web/serverFarms]
              GatewaySubnet: {prefix: 10.1.255.0/27}
              legacy: {prefix: 10.1.2.0/24, routeTable: rt-legacy}
              n1: {prefix: 10.1.3.0/24, nsg: nsg-app}
              n2: {prefix: 10.1.4.0/24}
              n3: {prefix: 10.1.5.0/24}
              norvalis-spoke-1: {prefix: 10.1.6.0/24, routeTable: rt-spoke}
)";

// kVnet with each text replaced by another.
std::string edited(std::vector<std::pair<std::string, std::string>> edits) {
    std::string world = kVnet;
    // Each edit replaces the first match only, and edits run in order, so a later one sees the
    // text left by earlier ones. A text that isn't in the world makes replace throw
    // std::out_of_range, so an edit that no longer fits kVnet fails loudly instead of testing the
    // plain world.
    for (const auto& [from, to] : edits) world.replace(world.find(from), from.size(), to);
    return world;
}

// Each test calls start() to build the world and then walk() once per direction. The walk's
// effects are read back from three places: the log lines, the association records caught in
// records_, and the subnets held by the fake.
class AzureSwitchTrafficSubnetWalk : public kelvo::arm::testing::SwitchKitWorldTest {
protected:
    // The order matters: the account path and target folder are set before discovery.json is
    // written, because writeDiscovery() asks Terraform for the folder. Requests are cleared last,
    // so writes() later shows only what the walk sent. It can be called repeatedly within one
    // test, as the failure table does.
    void start(const std::string& world, int replication = 1) {
        seedWorld(world);
        options_ = {{"retain_rts", Dict::array()}};
        // Globals keeps a pointer, so the options live in a fixture member rather than in a local
        // of start().
        kelvo::arm::res::Globals::yaml = &options_;
        kelvo::arm::res::Globals::setupAccountPath(dir_.path(), std::nullopt);
        Terraform::setSwitchTrafficTargetFolder();
        kelvo::arm::res::YamlSettings().setGlobalContext(
            {{"config", {{"configure_shared_route_table_replication", replication}}}});
        records_.clear();
        // Records land in memory here instead of in Terraform files. The lambda captures the
        // fixture, and a test that wants the real writer passes nullptr after start().
        SwitchTraffic::setAssociationWriterForTest([this](const Dict& record) { records_.push_back(record); });
        // rt-shared has two entries, and the one for app comes second. A walk that took the first
        // entry without matching subnetId would send app to rt-shared-copy instead of
        // gw1-rt-shared.
        writeDiscovery({{"rtbSubnetGwGroupInfos",
                         {{world_.id("vnet", "vnet-a"),
                           {{"rt-shared",
                             {{{"subnetId", "other"}, {"gw", "spoke-2"}, {"rtbName", "rt-shared-copy"}},
                              {{"subnetId", "app"}, {"gw", "spoke-1"}, {"rtbName", "gw1-rt-shared"}}}}}}}}});
        fake().clearRequests();
    }
    void writeDiscovery(const Dict& record) const {
        // An ofstream doesn't create missing folders, so the folder is made first. The stream is a
        // temporary that closes at the end of the next statement, so the file is complete before a
        // walk reads it, and a second call overwrites the first record.
        std::filesystem::create_directories(Terraform::getTmp());
        std::ofstream(Terraform::getTmp() + "/discovery.json") << record.dump();
    }
    // Options for one walk. A null defaultTable means no default route table, while "default"
    // makes the walk look for vnet-a-default. n3 is listed as grouped, so it is moved but gets no
    // association record, and the alias prod-alias shows up as each record's provider.
    static Dict yaml(Dict defaultTable = nullptr) {
        return {{"default_route_table", std::move(defaultTable)},
                {"subscriptionInfo", {{"alias", "prod-alias"}}},
                {"migrate_non_associated_subnet", true},
                {"subnet_in_subnet_grouping", {"n3"}},
                {"import_resources", true}};
    }
    // Discovery runs anew on every call with an empty map, so a revert works from the tables as
    // the forward walk left them. The same revert flag must go to both steps.
    void walk(bool revert, const Dict& options = yaml()) {
        RouteTableMap map;
        RouteTableListing tables(client());
        const auto found = SwitchTraffic::discoverRoutingTable(tables, revert, vnet("vnet-a"), map);
        // Drops what discovery logged, so that index 0 of the lines is the walk's own heading and
        // the tests can address lines by position.
        clearLines();
        SwitchTraffic::updateSubnetAssociation(options, revert, client(), vnet("vnet-a"), map,
                                               found.orgRoutingTableInfo);
    }
    // The subnets' tables, in listing order.
    std::vector<std::string> tables() const {
        std::vector<std::string> out;
        // GatewaySubnet is left out, so expected lists have six entries. A subnet without a route
        // table gives an empty string.
        for (const char* s : {"app", "legacy", "n1", "n2", "n3", "norvalis-spoke-1"}) out.push_back(tableOf("vnet-a", s));
        return out;
    }
    // Every member of a subnet but its route table and what Azure sets itself.
    Dict otherMembers(const std::string& subnet) const {
        // Comparing this before and after a move shows that the update sent back the rest of the
        // subnet, such as app's network security group, service endpoints and delegations, and
        // didn't drop it.
        Dict doc = subnetDoc("vnet-a", subnet);
        doc["properties"].erase("routeTable");
        doc["properties"].erase("provisioningState");
        doc.erase("etag");
        return doc;
    }
    // The lines of the walk, without the closing report.
    std::vector<std::string> walkMessages() const {
        std::vector<std::string> out;
        for (const auto& m : messages()) {
            // The report's heading ends the walk's part. When a walk stops early there is no
            // heading, and all lines are returned; the failure test relies on this to tell whether
            // a report was written.
            if (m == "- Discover subnet to route-table association") break;
            out.push_back(m);
        }
        return out;
    }
    // The record expected for a subnet moved to a table. ref is passed in because its form depends
    // on the kind of table: replicated tables are addressed by name, main tables by a zero-based
    // index. rname joins VNet, subnet and table, as in vnet-a_app_gw1-rt-shared.
    Dict record(const std::string& subnet, const std::string& table, const std::string& ref) const {
        return {{"import_resources", true},
                {"vnet_name", "vnet-a"},
                {"subnet_id", world_.id("subnet", "vnet-a/" + subnet)},
                {"subnet_ref", "azurerm_subnet.vnet-a_" + subnet + ".id"},
                {"route_table_id", world_.id("routeTable", table)},
                {"route_table_ref", ref},
                {"rname", "vnet-a_" + subnet + "_" + table},
                {"provider", "prod-alias"}};
    }
    // Names of the subnets written to, in request order, taken from the text after the last slash.
    // Writes to other kinds of resources are left out.
    std::vector<std::string> subnetWrites() const {
        std::vector<std::string> out;
        for (const auto& w : writes())
            if (w.find("/subnets/") != std::string::npos) out.push_back(w.substr(w.rfind('/') + 1));
        return out;
    }

    testsupport::TempDir dir_;
    Dict options_;
    std::vector<Dict> records_;
};

// Subnets without a table take the main tables in turn, wrapping round at the end: with two
// tables, n1 gets main-1, n2 gets main-2 and n3 gets main-1 again. Skipped subnets don't use up a
// turn. Index 1 is app and index 3 is legacy, which the tests address directly.
const std::vector<std::string> kForwardLines = {
    "- Switch subnet to route-table association",
    "  switch app from rt-shared to gw1-rt-shared",
    "  found Azure GatewaySubnet -- skipped ",
    "  **Alert** legacy associated to rt-legacy not copied -- skipped",
    "  associate n1 to vnet-a-main-1",
    "  associate n2 to vnet-a-main-2",
    "  associate n3 to vnet-a-main-1",
    "  spoke gw subnet norvalis-spoke-1 -- skipped",
};

TEST_F(AzureSwitchTrafficSubnetWalk, ForwardThenRevertBringsThePreSwitchAssociationsBack) {
    start(kVnet);
    // One subnet that starts with a table and one that starts without, since the walk handles them
    // on different paths.
    const Dict appBefore = otherMembers("app"), n1Before = otherMembers("n1");
    walk(false);
    EXPECT_EQ(walkMessages(), kForwardLines);
    EXPECT_EQ(lines()[3].first, WARNING);
    // Three records for four moved subnets. The main table references count from zero, so
    // vnet-a-main-1 is element 0 and vnet-a-main-2 is element 1.
    EXPECT_THAT(records_,
                ElementsAre(record("app", "gw1-rt-shared",
                                   "module.vnet-a.azurerm_route_table_norvalis_managed[\"gw1-rt-shared\"].id"),
                            record("n1", "vnet-a-main-1", "module.vnet-a.azurerm_route_table_norvalis_managed_main[0].id"),
                            record("n2", "vnet-a-main-2",
                                   "module.vnet-a.azurerm_route_table_norvalis_managed_main[1].id")));  // n3 grouped
    EXPECT_THAT(tables(), ElementsAre("gw1-rt-shared", "rt-legacy", "vnet-a-main-1", "vnet-a-main-2", "vnet-a-main-1",
                                      "rt-spoke"));
    EXPECT_EQ(otherMembers("app"), appBefore);
    EXPECT_EQ(otherMembers("n1"), n1Before);
    // The report closes the walk with the associations as they are now.
    EXPECT_EQ(messages().back(), "  subnet norvalis-spoke-1 is associated to rt-spoke");
    EXPECT_THAT(messages(), ::testing::Contains("  subnet app is associated to gw1-rt-shared"));

    // Emptied so that the check after the revert sees only what the revert recorded, which must be
    // nothing.
    records_.clear();
    walk(true);
    EXPECT_EQ(walkMessages(),
              (std::vector<std::string>{
                  "- Switch subnet to route-table association",
                  "  switch app from gw1-rt-shared to rt-shared",
                  "  found Azure GatewaySubnet -- skipped ",
                  "  **Alert** legacy is using a route table rt-legacy that has not been copied -- skipped",
                  "  re-associate n1 from vnet-a-main-1 to None",
                  "  re-associate n2 from vnet-a-main-2 to None",
                  "  re-associate n3 from vnet-a-main-1 to None",
                  "  spoke gw subnet norvalis-spoke-1 -- skipped",
              }));
    EXPECT_THAT(records_, IsEmpty());
    // The forward walk gave n1, n2 and n3 their tables, so the revert leaves them with none;
    // legacy and the spoke subnet were skipped both ways.
    EXPECT_THAT(tables(), ElementsAre("rt-shared", "rt-legacy", "", "", "", "rt-spoke"));
    EXPECT_EQ(otherMembers("app"), appBefore);
    EXPECT_EQ(otherMembers("n1"), n1Before);

    // Run again, as a revert after a stop: app is on its table already, and nothing moves.
    fake().clearRequests();
    // The second revert must send no update at all, which is why the requests of the earlier walks
    // were cleared just before. Finding app already in place is logged at INFO, not as a warning.
    walk(true);
    EXPECT_EQ(walkMessages()[1], "  app on rt-shared already as recorded -- skipped");
    EXPECT_EQ(lines()[1].first, INFO);
    EXPECT_THAT(subnetWrites(), IsEmpty());
}

// The dry run must log the same walk and hand over the same three records, yet send no write of
// any kind. The closing report reads the real state, so it still says n1 has no table although the
// walk logged an association for it.
TEST_F(AzureSwitchTrafficSubnetWalk, DryRunLogsAndRecordsTheSameAndChangesNothing) {
    start(kVnet);
    SwitchTraffic::setDryRun();
    walk(false);
    EXPECT_EQ(walkMessages(), kForwardLines);
    EXPECT_EQ(records_.size(), 3u);
    EXPECT_THAT(writes(), IsEmpty());
    EXPECT_THAT(tables(), ElementsAre("rt-shared", "rt-legacy", "", "", "", "rt-spoke"));
    EXPECT_THAT(messages(), ::testing::Contains("  subnet n1 has no route table"));
}

TEST_F(AzureSwitchTrafficSubnetWalk, OptionsThatKeepSubnetsWhereTheyAre) {
    // legacy on the staged default table: it counts as having no table of its own.
    start(edited({{"rt-legacy: {}", "rt-legacy: {}\n          vnet-a-default: {}"},
                  {"routeTable: rt-legacy", "routeTable: vnet-a-default"}}),
          0);  // no replication: the copy the map names
    // With this option vnet-a-default counts as the default table, so legacy is treated like n1
    // and not reported as sitting on a table that was never copied.
    Dict options = yaml("default");
    options["migrate_non_associated_subnet"] = false;
    walk(false, options);
    EXPECT_EQ(walkMessages()[1], "  switch app from rt-shared to rt-shared-copy");
    EXPECT_EQ(walkMessages()[3], "  subnet legacy without route table association -- skipped");
    EXPECT_EQ(walkMessages()[4], "  subnet n1 without route table association -- skipped");
    // An exact match: app has a table of its own and still moves, while the subnets without one
    // stay put because migrate_non_associated_subnet is off.
    EXPECT_THAT(subnetWrites(), ElementsAre("app"));
}

TEST_F(AzureSwitchTrafficSubnetWalk, FailuresTheWalkSurvivesOrStopsAt) {
    // One row of the failure table. tablesAfter follows the order of tables(), and report says
    // whether the closing report is expected, that is, whether the walk reached its end.
    struct Case {
        const char* name;
        bool revert;
        std::vector<std::pair<std::string, std::string>> edits;
        Dict defaultTable;
        Dict discovery;  // null: the fixture's record
        std::vector<std::string> tablesAfter;
        std::vector<Line> failures;  // level and start of each line that reports it
        bool report;
        std::optional<fakes::azure::Fault> fault;
    };
    // The table exists in that case's world but reading it is refused. This differs from a missing
    // default table, which is only logged and lets the walk go on.
    const auto defaultRefused = fakes::azure::Fault::refusal("GET", "routeTables/vnet-a-default$", 403,
                                                             "AuthorizationFailed", "no read");
    // Puts n1 on a main table from the start, so that a revert has a subnet to take off without a
    // forward walk first.
    const std::pair<std::string, std::string> n1OnMain = {"n1: {prefix: 10.1.3.0/24, nsg: nsg-app}",
                                                          "n1: {prefix: 10.1.3.0/24, routeTable: vnet-a-main-1}"};
    // The rows separate failures of one subnet from failures that end the walk. With vnet-a-main-2
    // gone, app and n1 have moved before n2 needs the missing table; n2 and n3 stay bare and no
    // report follows. With the VNet absent from discovery.json only app fails, and n1 to n3 still
    // get their tables.
    for (const Case& c : std::vector<Case>{
             {"no default table: revert takes main-table subnets off any table", true, {n1OnMain}, "default",
              nullptr, {"rt-shared", "rt-legacy", "", "", "", "rt-spoke"},
              {{INFO, "  **Alert** vnet-a-default not found"}, {base::log::DEBUG, "  **Alert** (ResourceNotFound)"}},
              true, {}},
             {"default table unreadable: the walk stops before its first subnet", false,
              {{"rt-legacy: {}", "rt-legacy: {}\n          vnet-a-default: {}"}}, "default", nullptr,
              {"rt-shared", "rt-legacy", "", "", "", "rt-spoke"},
              {{ERROR, "  **Error** vnet-a-default could not be read - (AuthorizationFailed) no read"}}, false,
              defaultRefused},
             {"main table unreadable in mid walk: first moved, rest untouched, no report", false,
              {{"          vnet-a-main-2: {}\n", ""}}, nullptr, nullptr,
              {"gw1-rt-shared", "rt-legacy", "vnet-a-main-1", "", "", "rt-spoke"},
              {{ERROR, "  **Error** (ResourceNotFound)"}}, false, {}},
             {"VNet missing from discovery.json", false, {}, nullptr,
              {{"rtbSubnetGwGroupInfos", {{"/other", Dict::object()}}}},
              {"rt-shared", "rt-legacy", "vnet-a-main-1", "vnet-a-main-2", "vnet-a-main-1", "rt-spoke"},
              {{ERROR, "  fail to reassociate app - no "}}, true, {}},
             {"pre-migration table missing from orgRoutingTableInfo", true,
              {{"          rt-shared: {}\n", ""}, {"routeTable: rt-shared\n", "routeTable: gw1-rt-shared\n"}},
              nullptr, nullptr, {"gw1-rt-shared", "rt-legacy", "", "", "", "rt-spoke"},
              {{WARNING, "  **Alert** gw1-rt-shared region info not found -- skipped"}}, true, {}},
         }) {
        SCOPED_TRACE(c.name);
        // Seeds the world again for each row, so moves made by the previous row don't carry over.
        start(edited(c.edits));
        // Must follow start(), which writes the fixture's own record to the same file.
        if (!c.discovery.is_null()) writeDiscovery(c.discovery);
        if (c.fault) fake().addFault(*c.fault);
        // Even the rows where the walk stops early return normally here; an exception would fail
        // the test. A refused subnet update behaves differently and throws, as the next test
        // shows.
        walk(c.revert, yaml(c.defaultTable));
        EXPECT_EQ(tables(), c.tablesAfter);
        const auto got = lines();
        for (const Line& failure : c.failures) {
            // Only the level and the start of the line are compared, because the rest may carry
            // details such as the service's message.
            EXPECT_TRUE(std::any_of(got.begin(), got.end(), [&](const Line& l) {
                return l.first == failure.first && l.second.starts_with(failure.second);
            })) << failure.second;
        }
        // The reverse check: an ERROR line that the row doesn't list fails the test. Extra lines
        // at other levels are allowed.
        for (const Line& l : got) {
            if (l.first != ERROR) continue;
            EXPECT_TRUE(std::any_of(c.failures.begin(), c.failures.end(), [&](const Line& failure) {
                return failure.first == ERROR && l.second.starts_with(failure.second);
            })) << "unexpected error line: " << l.second;
        }
        // If the walk stopped early, walkMessages() returns every line and both last lines are the
        // same. If the report ran, the last message belongs to the report and differs from the
        // walk's last line.
        EXPECT_EQ(messages().back() != walkMessages().back(), c.report);
    }
}

TEST_F(AzureSwitchTrafficSubnetWalk, ARefusedUpdateLeavesNoAssociationRecord) {
    start(kVnet);
    const auto refused =
        fakes::azure::Fault::refusal("PUT", "subnets/n1$", 400, "InvalidRequestFormat", "refused");
    // app comes before n1 in the walk, so its update succeeds before the refusal is met.
    fake().addFault(refused);
    EXPECT_ANY_THROW(walk(false));
    // A record written before the update was accepted would make this count two.
    EXPECT_EQ(records_.size(), 1u);  // app only: n1's record waits for an accepted update
    EXPECT_EQ(tableOf("vnet-a", "n1"), "");
}

TEST_F(AzureSwitchTrafficSubnetWalk, TheTerraformWriterTakesTheRecordsAsTheyAre) {
    start(kVnet);
    // The reset comes after start(), so the target folder is set again below before the walk
    // writes anything.
    Terraform::resetForTest(std::vector<std::filesystem::path>{KELVO_SOURCE_DATA_DIR});
    // Removes the in-memory writer that start() installed, so the records go to the Terraform
    // writer and records_ stays empty.
    SwitchTraffic::setAssociationWriterForTest(nullptr);
    Terraform::setSwitchTrafficTargetFolder();
    walk(false);
    const std::string vnetFile = base::textfile::read(Terraform::getBase() + "/vnet-a.tf");
    // Matches the generated text exactly, including the padding that aligns the equals signs.
    EXPECT_NE(vnetFile.find("subnet_id      = azurerm_subnet.vnet-a_n1.id\n"
                            "  route_table_id = module.vnet-a.azurerm_route_table_norvalis_managed_main[0].id"),
              std::string::npos)
        << vnetFile;
    EXPECT_NE(vnetFile.find("module.vnet-a.azurerm_route_table_norvalis_managed[\"gw1-rt-shared\"].id"),
              std::string::npos);
    // The whole file is compared, so an extra line would fail too. There is one state rm per
    // record, named by its rname, and none for n3, which is moved without a record.
    EXPECT_EQ(base::textfile::read(Terraform::getTmp() + "/terraform-undo-import-associations.sh"),
              "# vnet-a\n"
              "terraform state rm 'azurerm_subnet_route_table_association.vnet-a_app_gw1-rt-shared'\n"
              "terraform state rm 'azurerm_subnet_route_table_association.vnet-a_n1_vnet-a-main-1'\n"
              "terraform state rm 'azurerm_subnet_route_table_association.vnet-a_n2_vnet-a-main-2'\n");
}

}  // namespace
