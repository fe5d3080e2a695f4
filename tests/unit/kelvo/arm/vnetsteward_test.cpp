// The VNet manager on the fake Azure: finding a VNet, the address-space change CIDR by CIDR,
// and the re-sync of the far side of each peering afterwards.
#include "kelvo/arm/vnetsteward.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/log/log.hpp"
#include "base/statefile.hpp"
#include "base/text.hpp"
#include "base/textfile.hpp"
#include "fakes/azure/fake_azure.hpp"
#include "kelvo/arm/res/YamlSettings.hpp"
#include "kelvo/commonkit.hpp"
#include "support/azure_fixture.hpp"
#include "support/logcapture.hpp"
#include "support/tempdir.hpp"

namespace {

using base::Dict;
using kelvo::arm::VnetCidrArgs;
using kelvo::arm::VnetManager;
using kelvo::arm::res::YamlSettings;

// The command's context: no hub named, so the VNet's own hub connections are found.
const Dict kYaml = {{"vwan", nullptr}};

// The document with every occurrence of the text taken out of its lists.
Dict without(Dict doc, const std::string& text) {
    // Works on its own copy and goes down through lists and objects. A matching string is dropped
    // from a list, but one that is the direct value of a key stays, so the shape of the objects is
    // kept and the result can be compared with an earlier configuration.
    if (doc.is_array()) {
        Dict out = Dict::array();
        for (auto& item : doc)
            if (item != text) out.push_back(without(item, text));
        return out;
    }
    if (doc.is_object())
        for (auto& [key, value] : doc.items()) value = without(value, text);
    return doc;
}

// Position of the first logged request of that method whose path holds the text; -1 for none.
long firstRequest(const std::vector<fakes::azure::LoggedRequest>& log, const std::string& method,
                  const std::string& pathPart) {
    // The index is the place in the log, so comparing two results compares the order in which
    // requests were sent. The path is matched as a substring: a part that names a VNet also
    // matches requests for what lies beneath it.
    for (std::size_t i = 0; i < log.size(); ++i)
        if (log[i].method == method && log[i].path.find(pathPart) != std::string::npos) return static_cast<long>(i);
    return -1;
}

// vnet-a is peered with a VNet of its own subscription and with one of another, and is
// connected to a virtual hub.
const char* const kWorld = R"(
tenants:
  contoso:
    apps:
      migrator: {subscriptions: [prod, shared]}
subscriptions:
  prod:
    resourceGroups:
      rg-net:
        vnets:
          vnet-a: {addressSpace: [10.1.0.0/16]}
          vnet-b: {addressSpace: [10.2.0.0/16]}
          vnet-c: {addressSpace: [10.4.0.0/16]}
        virtualWans:
          wan-1:
            hubs:
              hub-1: {addressPrefix: 10.100.0.0/24, connections: {conn-a: {vnet: vnet-a}}}
  shared:
    resourceGroups:
      rg-shared:
        vnets:
          vnet-s: {addressSpace: [10.3.0.0/16]}
peerings:
  - {from: vnet-a, to: vnet-b, allowForwardedTraffic: true}
  - {from: vnet-a, to: vnet-s, allowGatewayTransit: true}
)";

// Runs the manager against a fake Azure that keeps state. Tests change the world through the
// manager or directly through fake_->world(), then compare the stored configuration, the request
// log, the captured lines and the record file in dir_. A new run of the command is played by
// nextRun(), which loads the records from disk again.
class VnetManagerWorldTest : public testsupport::FakeAzureTest {
protected:
    void SetUp() override {
        // Log levels outlive a test, so the level is added just once per process. Its number, five
        // below INFO, is the one the hub connection's line is checked for further down.
        if (!base::log::loggerHas("detail")) kelvo::Common::addLoggingLevel("DETAIL", base::log::INFO - 5);
        seed(kWorld);
    }
    void TearDown() override { resetAll(); }

    static void resetAll() {
        VnetManager::resetForTest();
        YamlSettings::resetForTest();
    }
    // The world, with the one app serving every subscription, and no change under way.
    void seed(const std::string& text) {
        // The order matters. The statics are cleared first; the world must stand before
        // sub("prod") can be looked up in nextRun(); and the state folder must be gone by then, or
        // a record of an earlier case would be loaded. Tests call this once per case, and each
        // world text must define an app named migrator.
        resetAll();
        seedWorld(text);
        std::filesystem::remove_all(dir_.file("state"));
        nextRun();
        const auto app = world_.app("migrator");
        // The settings hold the name of an environment variable, not the secret itself, so the
        // variable has to be set for the client built from this map to sign in to the fake.
        env_.set("KELVO_TEST_VNM_SECRET", app.secret);
        YamlSettings().setSubscriptionMap(
            {{"norvalis", {{"dir_id", app.tenant}, {"app_id", app.clientId}, {"secret_env", "KELVO_TEST_VNM_SECRET"}}}});
    }
    // The records read again, as a run of the command reads them.
    void nextRun() const {
        VnetManager::setChangeRecords(dir_.file("state"), dir_.file("earlier.json"), {sub("prod")});
    }
    cloud::azure::NetworkManagementClient client(const std::string& subscription) const {
        return {*YamlSettings().generateAzureCredential(sub(subscription)).getCSC(), sub(subscription)};
    }
    cloud::azure::VirtualNetwork vnet(const std::string& name, const std::string& subscription = "prod") const {
        auto found = VnetManager::getVnet(name, client(subscription));
        // Ends the test with the VNet's name instead of reading an empty optional.
        if (!found) throw std::runtime_error("no VNet " + name);
        return *found;
    }
    Dict peering(const std::string& vnetName, const std::string& peeringName) const {
        // Reads the stored resource directly and not through a client, so that looking at the
        // result adds nothing to what the manager's own calls show.
        return fake_->world().get(world_.id("peering", vnetName + "/" + peeringName))["properties"];
    }
    // The record of vnet-a's changes.
    std::string recordFile() const {
        // The subscription id is in lower case in the file name, whatever case the world gives it.
        // A test that writes a record by hand must use this same name, or the next run will not
        // find it.
        return dir_.file("state/mgmt_vnet_cidr-pending." + base::text::lower(sub("prod")) + ".vnet-a.json");
    }
    // The next re-creation of conn-a is refused.
    static void refuseConnectionPut() {
        // The pattern is anchored at its end and bound to PUT, so the delete of conn-a and the
        // reads of it still go through.
        fake_->addFault(fakes::azure::Fault::refusal("PUT", "/hubVirtualNetworkConnections/conn-a$", 400,
                                                     "InvalidRequestFormat", "refused by the test"));
    }
    Dict record() const { return Dict::parse(base::textfile::read(recordFile())); }
    static std::vector<std::string> messages(const testsupport::LogCapture& capture) {
        std::vector<std::string> out;
        for (const auto& [level, line] : capture.lines()) out.push_back(line);
        return out;
    }

    testsupport::TempDir dir_;
};

TEST_F(VnetManagerWorldTest, EachCidrIsAddedOrRemovedByTheContainmentRules) {
    enum class Raises { Nothing, Value, Type };
    struct Case {
        const char* name;
        // YAML text put as it stands into the world built for the case, which is why the IPv6
        // prefixes are quoted.
        std::string prefixes;
        const char* cidrs;
        bool deleteMode;
        Dict after;
        std::vector<std::string> lines;
        Raises raises = Raises::Nothing;
    };
    const std::string added = "- to add cidr 10.30.0.0/16";
    const std::string update = "- update cidr(s) in vnet";
    for (const Case& c : std::vector<Case>{
             {"add inside", "[10.1.0.0/16]", "10.1.4.0/24", false, {"10.1.0.0/16"},
              {"  10.1.4.0/24 already existed in vnet-t"}},
             // Sent, as the one-way containment test asks, and refused as Azure refuses overlaps.
             {"add containing", "[10.1.0.0/16]", "10.0.0.0/8", false, {"10.1.0.0/16"},
              {"- to add cidr 10.0.0.0/8", update,
               "  **Error** (VnetAddressSpacesOverlap) Cannot create or update virtual network vnet-t since address "
               "spaces within the virtual "
               "network overlap with each other. Overlapping address spaces: 10.1.0.0/16, 10.0.0.0/8."}},
             {"add one, one inside", "[10.1.0.0/16]", "10.30.0.0/16,10.1.0.0/24", false, {"10.1.0.0/16", "10.30.0.0/16"},
              {added, "  10.1.0.0/24 already existed in vnet-t", update}},
             {"add named twice", "[10.1.0.0/16]", "10.30.0.0/16,10.30.0.0/16", false, {"10.1.0.0/16", "10.30.0.0/16"},
              {added, "  10.30.0.0/16 already existed in vnet-t", update}},
             {"delete equal", "[10.1.0.0/16, 10.2.0.0/16, 10.3.0.0/16]", "10.2.0.0/16", true,
              {"10.1.0.0/16", "10.3.0.0/16"}, {"- to remove cidr 10.2.0.0/16", update}},
             {"delete absent", "[10.1.0.0/16]", "10.9.0.0/24", true, {"10.1.0.0/16"},
              {"  10.9.0.0/24 not found in vnet-t"}},
             {"delete inside a larger prefix", "[10.1.0.0/16]", "10.1.2.0/24", true, {"10.1.0.0/16"},
              {"  **Error** 10.1.2.0/24 lies inside an address prefix of vnet-t but is none of them: not removed"}},
             {"IPv6 only, add", "['fd00:1::/48']", "10.30.0.0/16", false, {"fd00:1::/48", "10.30.0.0/16"},
              {added, update}},
             {"IPv6 only, delete", "['fd00:1::/48']", "10.30.0.0/16", true, {"fd00:1::/48"},
              {"  10.30.0.0/16 not found in vnet-t"}},
             {"dual stack, add inside", "[10.5.0.0/16, 'fd00:5::/48']", "10.5.2.0/24", false,
              {"10.5.0.0/16", "fd00:5::/48"}, {"  10.5.2.0/24 already existed in vnet-t"}},
             {"IPv6 item", "[10.1.0.0/16]", "fd00:9::/48", false, {"10.1.0.0/16"}, {}, Raises::Type},
             {"IPv6 item on an IPv6 VNet", "['fd00:1::/48']", "fd00:9::/48", false, {"fd00:1::/48"}, {},
              Raises::Value},
             {"host bits set", "[10.1.0.0/16]", "10.30.0.1/16", false, {"10.1.0.0/16"}, {}, Raises::Value},
             {"trailing comma", "[10.1.0.0/16]", "10.30.0.0/16,", false, {"10.1.0.0/16"}, {}, Raises::Value},
         }) {
        SCOPED_TRACE(c.name);
        seed("tenants: {t: {apps: {migrator: {subscriptions: [prod]}}}}\n"
                  "subscriptions: {prod: {resourceGroups: {rg-net: {vnets: {vnet-t: {addressSpace: " +
                  c.prefixes + "}}}}}}");
        const auto target = vnet("vnet-t");
        // Looking up the target has sent requests of its own. They are dropped here so that the
        // checks below count what updateVnetCidr sends.
        fake_->clearRequests();
        testsupport::LogCapture capture("kelvo.arm.vnetsteward");
        VnetCidrArgs args;
        args.deleteMode = c.deleteMode;
        const auto run = [&] { return VnetManager::updateVnetCidr(args, c.cidrs, kYaml, target); };
        switch (c.raises) {
            case Raises::Nothing: EXPECT_EQ(run(), Dict::array()); break;
            case Raises::Value: EXPECT_THROW(run(), base::ValueError); break;
            case Raises::Type: EXPECT_THROW(run(), base::TypeError); break;
        }
        EXPECT_EQ(messages(capture), c.lines);
        EXPECT_EQ(prefixesOf("vnet-t"), c.after);
        const bool changes = std::find(c.lines.begin(), c.lines.end(), update) != c.lines.end();
        EXPECT_EQ(writes().size(), changes ? 1u : 0u);
        if (!changes) {
            EXPECT_TRUE(fake_->requests().empty()) << "a change that is not needed reads nothing either";
        }
    }
}

// Only a whole prefix can go: a delete of a CIDR inside a larger one changes nothing, so the hub
// connection is not taken down for it either.
TEST_F(VnetManagerWorldTest, ADeleteOfACidrInsideALargerPrefixTouchesNothing) {
    const auto target = vnet("vnet-a");
    fake_->clearRequests();
    testsupport::LogCapture capture("kelvo.arm.vnetsteward");
    VnetCidrArgs remove;
    remove.deleteMode = true;
    EXPECT_EQ(VnetManager::updateVnetCidr(remove, "10.1.2.0/24", kYaml, target), Dict::array());
    EXPECT_TRUE(fake_->requests().empty()) << testing::PrintToString(writes());
    // The level is compared here as well as the text, which the table above leaves out: a delete
    // that cannot be done has to show up as an error.
    EXPECT_EQ(capture.lines(),
              (std::vector<std::pair<int, std::string>>{
                  {base::log::ERROR,
                   "  **Error** 10.1.2.0/24 lies inside an address prefix of vnet-a but is none of them: not removed"}}));
}

TEST_F(VnetManagerWorldTest, AnAddedPrefixReachesTheFarSideOfEveryPeeringAndRemovingItRestoresTheWorld) {
    const Dict before = fake_->world().configuration();
    testsupport::LogCapture capture("kelvo.arm.vnetsteward");
    const auto target = vnet("vnet-a");
    fake_->clearRequests();
    const Dict records = VnetManager::updateVnetCidr({}, "10.50.0.0/24", kYaml, target);

    EXPECT_EQ(prefixesOf("vnet-a"), Dict({"10.1.0.0/16", "10.50.0.0/24"}));
    // The new prefix turns up in the VNet and in the remote address space of its peers. With it
    // taken out of every list the world must equal the one before, which also proves that the hub
    // connection came back with the settings it had.
    EXPECT_EQ(without(fake_->world().configuration(), "10.50.0.0/24"), before);
    EXPECT_FALSE(std::filesystem::exists(recordFile())) << "nothing is left under way";
    // The hub connection is gone while the address space changes and back once the peerings
    // have taken it up.
    const auto log = fake_->requests();
    const long removed = firstRequest(log, "DELETE", "/hubVirtualNetworkConnections/conn-a");
    // The part also fits anything beneath vnet-a, but the far sides' peerings lie under vnet-b and
    // vnet-s, so a sync cannot be taken for the address space write.
    const long written = firstRequest(log, "PUT", "/virtualNetworks/vnet-a");
    const long synced = firstRequest(log, "PUT", "/virtualNetworkPeerings/vnet-s-to-vnet-a");
    const long recreated = firstRequest(log, "PUT", "/hubVirtualNetworkConnections/conn-a");
    // Checking the first index against 0 is enough: a step that was not logged gives -1 and breaks
    // the rising chain.
    EXPECT_TRUE(removed >= 0 && removed < written && written < synced && synced < recreated)
        << removed << " " << written << " " << synced << " " << recreated;
    for (const auto& [far, back] : {std::pair{"vnet-b", "vnet-b-to-vnet-a"}, std::pair{"vnet-s", "vnet-s-to-vnet-a"}}) {
        SCOPED_TRACE(far);
        const Dict remote = peering(far, back);
        EXPECT_EQ(remote["remoteAddressSpace"]["addressPrefixes"], Dict({"10.1.0.0/16", "10.50.0.0/24"}));
        EXPECT_EQ(remote["peeringSyncLevel"], "FullyInSync");
    }
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["remotePeeringName"], "vnet-b-to-vnet-a");
    EXPECT_EQ(records[1]["remoteSubscriptionId"], sub("shared"));
    // The seeder gives the gateway transit to the far end: each side is read from its own peering.
    EXPECT_EQ(records[1]["remotePeering"]["allow_gateway_transit"], true);
    EXPECT_EQ(records[1]["localPeering"]["allow_gateway_transit"], false);
    const auto lines = messages(capture);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "  sync peering vnet-s-to-vnet-a to vnet-a-to-vnet-s"), lines.end());
    const auto detail = capture.lines().front();  // the removed connection, before the update's lines
    EXPECT_EQ(detail.first, base::log::INFO - 5);
    EXPECT_NE(detail.second.find("\"name\": \"conn-a\""), std::string::npos) << detail.second;

    VnetCidrArgs remove;
    remove.deleteMode = true;
    VnetManager::updateVnetCidr(remove, "10.50.0.0/24", kYaml, vnet("vnet-a"));
    EXPECT_EQ(fake_->world().configuration(), before);
}

TEST_F(VnetManagerWorldTest, ADryRunReadsEverythingAndWritesNothing) {
    const Dict before = fake_->world().configuration();
    // The manager and the settings each have their own dry-run switch, and a dry run of the
    // command needs both.
    VnetManager::setDryRun();
    YamlSettings().setDryRun();
    const auto target = vnet("vnet-a");
    fake_->clearRequests();
    testsupport::LogCapture capture("kelvo.arm.vnetsteward");
    const Dict records = VnetManager::updateVnetCidr({}, "10.50.0.0/24", kYaml, target);
    EXPECT_EQ(records.size(), 2u);
    EXPECT_TRUE(writes().empty()) << testing::PrintToString(writes());
    EXPECT_EQ(fake_->world().configuration(), before);
    const auto lines = messages(capture);
    // The log of a dry run must announce the same steps as a real one, since it is what the user
    // decides by.
    for (const char* line : {"- to add cidr 10.50.0.0/24", "- update cidr(s) in vnet",
                             "  sync peering vnet-b-to-vnet-a to vnet-a-to-vnet-b"}) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    }
    std::size_t peeringReads = 0;
    // Adds 1 for each path that names a single peering. The slash and name at the end of the text
    // keep out requests that list a VNet's peerings. Two peerings, each read at its near and its
    // far side, give the 4 expected at least.
    for (const auto& r : fake_->requests()) peeringReads += r.path.find("/virtualNetworkPeerings/vnet-") != std::string::npos;
    EXPECT_GE(peeringReads, 4u) << "both local re-reads and both remote REST reads";
}

TEST_F(VnetManagerWorldTest, APeeringWhoseFarSideIsMissingIsAnErrorLineAndTheOthersFollow) {
    // The world text ends inside its list of peerings, so the added line becomes the third item.
    // With both set to false the far side in vnet-c is not created. That peering yields an error
    // line and no record, which leaves the two records checked below.
    seed(std::string(kWorld) + "  - {from: vnet-a, to: vnet-c, both: false}\n");
    testsupport::LogCapture capture("kelvo.arm.vnetsteward");
    const auto target = vnet("vnet-a");
    const Dict records = VnetManager::syncPeerings(Dict::object(), sub("prod"), target, client("prod"));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["localPeeringName"], "vnet-a-to-vnet-b");
    EXPECT_EQ(records[1]["localPeeringName"], "vnet-a-to-vnet-s");
    EXPECT_EQ(records[1]["localRgName"], "rg-net");
    EXPECT_EQ(records[1]["remoteRgName"], "rg-shared");
    EXPECT_EQ(records[1]["localPeering"]["remote_virtual_network"]["id"], world_.id("vnet", "vnet-s"));
    std::vector<std::string> errors;
    for (const auto& [level, line] : capture.lines())
        if (level == base::log::ERROR) errors.push_back(line);
    EXPECT_EQ(errors, std::vector<std::string>{"  **Error** remote peering of vnet-a-to-vnet-c not found"});
    EXPECT_EQ(peering("vnet-b", "vnet-b-to-vnet-a")["peeringSyncLevel"], "FullyInSync");
}

TEST_F(VnetManagerWorldTest, AFarEndThatCannotBeReadIsNotWrittenAndTheOthersAreSynced) {
    // Changes the address space behind the manager's back, so that the far sides are out of date
    // and there is something to sync.
    fake_->world().seed(world_.id("vnet", "vnet-a"),
                        {{"location", "westeurope"},
                         {"properties", {{"addressSpace", {{"addressPrefixes", {"10.1.0.0/16", "10.50.0.0/24"}}}}}}});
    auto unreadable = fakes::azure::Fault::refusal("GET", "/virtualNetworkPeerings/vnet-s-to-vnet-a$", 403,
                                                   "AuthorizationFailed", "no read on vnet-s");
    // Enough refusals to outlast any repeated read within the test. The pattern ends at the
    // peering's own name, so listing the peerings of vnet-s still works: the far side is found,
    // but its content cannot be read. It still gets a record, and must not be written from what is
    // not known.
    unreadable.times = 10;
    fake_->addFault(unreadable);
    const auto target = vnet("vnet-a");
    fake_->clearRequests();
    const Dict records = VnetManager::syncPeerings(Dict::object(), sub("prod"), target, client("prod"));
    EXPECT_EQ(records.size(), 2u);
    for (const auto& w : writes()) EXPECT_EQ(w.find("vnet-s-to-vnet-a"), std::string::npos) << w;
    EXPECT_EQ(peering("vnet-b", "vnet-b-to-vnet-a")["peeringSyncLevel"], "FullyInSync");
}

TEST_F(VnetManagerWorldTest, AMissingRemoteCredentialEndsTheCommand) {
    const auto app = world_.app("migrator");
    // Names prod alone, so the far side in the shared subscription has no credential. This comes
    // to light after the address space is written, and that write is not undone: the prefixes
    // below include the new one.
    YamlSettings().setSubscriptionMap(
        {{sub("prod"), {{"dir_id", app.tenant}, {"app_id", app.clientId}, {"secret_env", "KELVO_TEST_VNM_SECRET"}}}});
    try {
        VnetManager::updateVnetCidr({}, "10.50.0.0/24", kYaml, vnet("vnet-a"));
        FAIL() << "the run should have ended";
    } catch (const base::Exit& e) {
        EXPECT_EQ(e.status, 1);
    }
    EXPECT_EQ(prefixesOf("vnet-a"), Dict({"10.1.0.0/16", "10.50.0.0/24"}));
    EXPECT_NO_THROW(fake_->world().get(world_.id("hubConnection", "hub-1/conn-a")))
        << "the hub connection is re-created although the run ends";
}

// The hub connection is on disk from before its delete until it is back: one that cannot be
// put back stays there, and the next run re-creates it before anything else.
TEST_F(VnetManagerWorldTest, AHubConnectionNotPutBackStaysRecordedAndTheNextRunReCreatesIt) {
    const std::string connId = world_.id("hubConnection", "hub-1/conn-a");
    // Serialized through the same model class as the manager's record, so the two documents can be
    // compared as they are.
    const Dict saved = cloud::azure::HubVirtualNetworkConnection(fake_->world().get(connId)).serialize();
    refuseConnectionPut();
    VnetManager::updateVnetCidr({}, "10.50.0.0/24", kYaml, vnet("vnet-a"));
    EXPECT_THROW(fake_->world().get(connId), std::exception);
    // The entry holds the connection and no peeringSync mark. The two kinds of unfinished work are
    // cleared one by one, so a later run repeats just the one that is missing.
    EXPECT_EQ(record(), (Dict{{world_.id("vnet", "vnet-a"), {{"hubConnections", {saved}}}}})) << "the sync is done";

    nextRun();
    testsupport::LogCapture capture("kelvo.arm.vnetsteward");
    // The refusal was meant for one PUT and is used up, so this second attempt goes through; with
    // nothing left to do, the record file is removed.
    VnetManager::finishRecordedChanges();
    EXPECT_NO_THROW(fake_->world().get(connId));
    EXPECT_FALSE(std::filesystem::exists(recordFile()));
    const auto lines = messages(capture);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "  **Alert** hub connection conn-a of vnet vnet-a is missing (left by an earlier run): "
                        "re-created from its record"),
              lines.end())
        << testing::PrintToString(lines);
}

TEST_F(VnetManagerWorldTest, WhatAStoppedRunRecordedIsFinishedFirstAndWhatCannotBeKeepsItsVnetUnchanged) {
    const std::string vnetId = world_.id("vnet", "vnet-a");
    const std::string connId = world_.id("hubConnection", "hub-1/conn-a");
    const Dict saved = cloud::azure::HubVirtualNetworkConnection(fake_->world().get(connId)).serialize();
    // vnet-a written with a new prefix that its peers have not taken up.
    const auto addressWritten = [&] {
        fake_->world().seed(vnetId, {{"location", "westeurope"},
                                     {"properties", {{"addressSpace", {{"addressPrefixes", {"10.1.0.0/16", "10.50.0.0/24"}}}}}}});
    };
    const auto connectionGone = [&] {
        fake_->world().remove(connId);
        fake_->world().settle();
    };
    struct Case {
        const char* name;
        // What the record holds for vnet-a when the run starts. hubConnections lists connections
        // to put back if they are missing; peeringSync says that the far sides have still to take
        // up the address space.
        Dict entry;
        std::function<void()> setUp;
        bool dryRun = false;
        bool refused = false;  // the re-creation refused
    };
    for (const Case& c : std::vector<Case>{
             {"connection missing", {{"hubConnections", {saved}}}, connectionGone},
             {"connection in place", {{"hubConnections", {saved}}}, [] {}},
             {"far sides to sync, then the connection", {{"hubConnections", {saved}}, {"peeringSync", true}},
              [&] {
                  addressWritten();
                  connectionGone();
              }},
             {"dry run", {{"hubConnections", {saved}}, {"peeringSync", true}},
              [&] {
                  addressWritten();
                  connectionGone();
              },
              true},
             {"re-creation refused", {{"hubConnections", {saved}}}, connectionGone, false, true},
         }) {
        SCOPED_TRACE(c.name);
        // The seed comes before setUp, which changes this fresh world, and before the record is
        // written, since seeding deletes the state folder. nextRun() follows the write because
        // records are loaded there, and the dry-run switches come last because seeding resets
        // them.
        seed(kWorld);
        c.setUp();
        std::filesystem::create_directories(dir_.file("state"));
        base::writeJsonFileAtomically(recordFile(), {{vnetId, c.entry}}, base::FinalNewline::Yes);
        nextRun();
        if (c.dryRun) {
            VnetManager::setDryRun();
            YamlSettings().setDryRun();
        }
        if (c.refused) refuseConnectionPut();
        // Taken after setUp, so in the dry run it holds the world as the stopped run left it: the
        // connection missing and the peers out of date.
        const Dict before = fake_->world().configuration();
        fake_->clearRequests();
        if (c.refused) {
            // The VNet whose change is not finished is not changed again; another one is.
            testsupport::LogCapture capture("kelvo.arm.vnetsteward");
            VnetManager::finishRecordedChanges();
            EXPECT_EQ(record(), (Dict{{vnetId, c.entry}}));
            const auto lines = messages(capture);
            EXPECT_NE(std::find(lines.begin(), lines.end(),
                                "**Error** " + recordFile() + " still holds what could not be put back for vnet vnet-a: "
                                "it is not changed until it is (run again once the errors above are mended)"),
                      lines.end())
                << testing::PrintToString(lines);
            // Its error line is above: the change asked of it adds none.
            EXPECT_EQ(VnetManager::updateVnetCidr({}, "10.60.0.0/24", kYaml, vnet("vnet-a")), Dict::array());
            EXPECT_EQ(prefixesOf("vnet-a"), Dict({"10.1.0.0/16"}));
            // The block is per VNet: vnet-c has no entry in the record, so it can be changed in
            // the same run.
            VnetManager::updateVnetCidr({}, "10.61.0.0/24", kYaml, vnet("vnet-c"));
            EXPECT_EQ(prefixesOf("vnet-c"), Dict({"10.4.0.0/16", "10.61.0.0/24"}));
            continue;
        }
        VnetManager::finishRecordedChanges();
        if (c.dryRun) {
            EXPECT_TRUE(writes().empty()) << testing::PrintToString(writes());
            EXPECT_EQ(fake_->world().configuration(), before);
            // The record has to outlast a dry run. If it were removed, the real run after it would
            // no longer know that conn-a is missing.
            EXPECT_EQ(record(), (Dict{{vnetId, c.entry}}));
            continue;
        }
        EXPECT_FALSE(std::filesystem::exists(recordFile()));
        EXPECT_NO_THROW(fake_->world().get(connId));
        const bool recreates = std::string(c.name) != "connection in place";
        // A connection put back is one PUT and a sync is one PUT per far side. So the case with
        // both makes 1 + 2 = 3 writes, a missing connection alone makes 1, and a connection found
        // in place makes none.
        EXPECT_EQ(writes().size(), recreates ? 1u + (c.entry.contains("peeringSync") ? 2u : 0u) : 0u)
            << testing::PrintToString(writes());
        const Dict far = peering("vnet-b", "vnet-b-to-vnet-a");
        EXPECT_EQ(far["peeringSyncLevel"], "FullyInSync");
    }
}

// The mark that the far sides have still to take up the VNet's address space goes only once
// each far side that exists has accepted its sync and reads FullyInSync; the next run
// finishes what a refused or unreadable one left.
TEST_F(VnetManagerWorldTest, AFarSideThatHasNotTakenUpTheSpaceKeepsItsSyncForTheNextRun) {
    const std::string vnetId = world_.id("vnet", "vnet-a");
    // Unlike a refusal, this PUT is accepted and its operation then ends in failure, so a sync
    // cannot be counted as done when its request is taken.
    const auto failedOperation = [] {
        fakes::azure::Outcome failed;
        failed.failCode = "InternalServerError";
        failed.failMessage = "failed by the test";
        fake_->world().scriptOutcome("PUT", "/vnet-s-to-vnet-a$", failed);
    };
    // nth picks which matching request is refused, counted from 1. The returned function adds the
    // fault when it is called, which must be after the case has seeded its world.
    const auto refused = [](const char* method, int nth) {
        auto f = fakes::azure::Fault::refusal(method, "/virtualNetworkPeerings/vnet-s-to-vnet-a$", 403,
                                              "AuthorizationFailed", "refused by the test");
        f.nth = nth;
        return [f] { fake_->addFault(f); };
    };
    struct Case {
        const char* name;
        std::function<void()> fault;
        std::string why;
    };
    for (const Case& c : std::vector<Case>{
             {"its sync refused", refused("PUT", 1), "(AuthorizationFailed) refused by the test"},
             {"its sync failed on the way", failedOperation, "(InternalServerError) failed by the test"},
             {"unreadable before its sync", refused("GET", 1), "(AuthorizationFailed) refused by the test"},
             // Its read before the sync, the sync's own last read, then the read back.
             {"unreadable when read back", refused("GET", 3), "(AuthorizationFailed) refused by the test"},
         }) {
        SCOPED_TRACE(c.name);
        seed(kWorld);
        c.fault();
        testsupport::LogCapture capture("kelvo.arm.vnetsteward");
        VnetManager::updateVnetCidr({}, "10.50.0.0/24", kYaml, vnet("vnet-a"));
        // Just the sync mark is left. One far side that has not taken up the space does not keep
        // the hub connection down, and it does not stop vnet-b from being synced.
        EXPECT_EQ(record(), (Dict{{vnetId, {{"peeringSync", true}}}})) << "the hub connection is back";
        const auto lines = messages(capture);
        const std::string line = "  **Error** peering vnet-s-to-vnet-a of vnet vnet-s (" + c.why +
                                 ") has not taken up the address space of vnet vnet-a: its sync stays in " +
                                 recordFile() + " for the next run";
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << testing::PrintToString(lines);
        EXPECT_EQ(peering("vnet-b", "vnet-b-to-vnet-a")["peeringSyncLevel"], "FullyInSync");

        // The fault struck a single request, so the next run can finish the sync. It works from
        // the mark alone, without being told the CIDR again.
        nextRun();
        VnetManager::finishRecordedChanges();
        EXPECT_FALSE(std::filesystem::exists(recordFile()));
        EXPECT_EQ(peering("vnet-s", "vnet-s-to-vnet-a")["peeringSyncLevel"], "FullyInSync");
    }
}

// A far end that is gone has nothing to take up: the mark goes, with the error line of a
// peering whose far side is missing.
TEST_F(VnetManagerWorldTest, AFarEndThatIsGoneNeedsNoSync) {
    seed(std::string(kWorld) + "  - {from: vnet-a, to: vnet-c, both: false}\n");
    testsupport::LogCapture capture("kelvo.arm.vnetsteward");
    VnetManager::updateVnetCidr({}, "10.50.0.0/24", kYaml, vnet("vnet-a"));
    // A mark kept for a far side that does not exist could not be cleared by any later run, and
    // the VNet would stay blocked. The error line is the one trace of it.
    EXPECT_FALSE(std::filesystem::exists(recordFile()));
    std::vector<std::string> errors;
    for (const auto& [level, line] : capture.lines())
        if (level == base::log::ERROR) errors.push_back(line);
    EXPECT_EQ(errors, std::vector<std::string>{"  **Error** remote peering of vnet-a-to-vnet-c not found"});
}

// A record the next run cannot make sense of names the file and what to do, before any VNet is
// touched.
TEST_F(VnetManagerWorldTest, AChangeRecordThatCannotBeReadSaysWhichFileAndWhatToDo) {
    struct Case {
        const char* name;
        const char* text;  // nullptr: a folder in its place
        std::string why;
    };
    for (const Case& c : std::vector<Case>{
             {"no JSON", "{\"v\": ", "no JSON: "},
             {"no object", "[]", "no JSON object"},
             {"an entry that is no object", R"({"v": true})", "the entry of v is no JSON object"},
             {"a connection without its id", R"({"v": {"hubConnections": [{"name": "c"}]}})",
              "a hub connection of v has no id or name"},
             {"a sync mark that is no flag", R"({"v": {"peeringSync": "yes"}})",
              "the peeringSync of v is neither true nor false"},
             {"a folder", nullptr, "it is no regular file"},
         }) {
        SCOPED_TRACE(c.name);
        // Clears what the case before left, be it a file or a folder, before the next one is put
        // in its place.
        std::filesystem::remove_all(recordFile());
        std::filesystem::create_directories(dir_.file("state"));
        if (c.text == nullptr) {
            std::filesystem::create_directory(recordFile());
        } else {
            base::textfile::replace(recordFile(), c.text);
        }
        try {
            // The refusal comes while the records are loaded, before any change is asked for, so a
            // damaged record stops the run at its start.
            nextRun();
            ADD_FAILURE() << "the record was taken";
        } catch (const base::ValueError& e) {
            const std::string text = e.what();
            // Compares the start of the message up to the reason. What follows "no JSON: " is left
            // open, so the wording of the JSON parser is not tied down here.
            const std::string head = recordFile() + " cannot be read as a record of VNet changes (" + c.why;
            EXPECT_EQ(text.substr(0, head.size()), head) << text;
            EXPECT_NE(text.find("): mend it, or remove it once the VNets it names have their hub connections and "
                                "peerings back"),
                      std::string::npos)
                << text;
        }
    }
    std::filesystem::remove_all(recordFile());
}

TEST_F(VnetManagerWorldTest, AVnetIsFoundByExactNameAndByResourceGroupInAnyCase) {
    auto& w = fake_->world();
    const std::string base = "/subscriptions/" + sub("prod") + "/resourceGroups/";
    w.addResourceGroup(sub("prod"), "rg-two");
    const Dict body = {{"location", "westeurope"}, {"properties", {{"addressSpace", {{"addressPrefixes", {"10.9.0.0/16"}}}}}}};
    // A second vnet-a in another group of the same subscription, so the name alone no longer tells
    // which VNet is meant.
    w.seed(base + "rg-two/providers/Microsoft.Network/virtualNetworks/vnet-a", body);
    struct Case {
        const char* name;
        const char* vnetName;
        std::optional<std::string> group;
        std::optional<std::string> foundIn;
    };
    // No group and an empty group are not the same: without one the first vnet-a listed is taken,
    // while "" is compared like any other group and matches none. The VNet name is compared
    // exactly, the group in any letter case.
    for (const Case& c : std::vector<Case>{
             {"no group: the first listed", "vnet-a", std::nullopt, "rg-net"},
             {"the group picks", "vnet-a", "rg-two", "rg-two"},
             {"group in another case", "vnet-a", "RG-TWO", "rg-two"},
             {"empty group", "vnet-a", "", std::nullopt},
             {"name in another case", "VNET-A", std::nullopt, std::nullopt},
             {"unknown name", "vnet-z", std::nullopt, std::nullopt},
         }) {
        SCOPED_TRACE(c.name);
        const auto found = VnetManager::getVnet(c.vnetName, client("prod"), c.group);
        ASSERT_EQ(found.has_value(), c.foundIn.has_value());
        if (found) {
            // The id starts with a slash, so segment 0 is empty, 1 is subscriptions, 2 the
            // subscription id, 3 resourceGroups and 4 the group's name.
            EXPECT_EQ(kelvo::arm::idSegment(*found->id(), 4), *c.foundIn);
        }
    }
}

}  // namespace
