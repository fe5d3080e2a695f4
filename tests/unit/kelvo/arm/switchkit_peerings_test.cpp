// Native peerings on the fake Azure: the snapshot kept for revert, finding a peering's far
// end, switching remote-gateway use off, removing both ends with their locks lifted, and the
// revert that puts everything back as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "kelvo/arm/switchkit.hpp"
#include "switchkit_fixture.hpp"

namespace {

using base::Dict;
using cloud::azure::VirtualNetworkPeering;
using kelvo::arm::PeeringSnapshot;
using kelvo::arm::RevertSink;
using kelvo::arm::SwitchTraffic;
using kelvo::arm::res::YamlSettings;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Line = std::pair<int, std::string>;

// The two log levels that tests pair with a message in Line, so that a check fails when the text
// is right but an error was logged as plain information, or the other way round.
constexpr int INFO = base::log::INFO;
constexpr int ERROR = base::log::ERROR;

// The fake's configuration with members in any order: ARM gives their order no meaning, and a
// re-created peering lists them in the order it was written.
nlohmann::json unordered(const Dict& configuration) { return nlohmann::json::parse(configuration.dump()); }

// Takes one peering through the three forms of the snapshot: read from ARM, written as the revert
// record, and written as an ARM body. In the record a flag that is null (useRemoteGateways) and
// one that is absent (allowGatewayTransit) both become null, while etag and peeringState are
// dropped. The record is compared as dumped text, so the order of its keys is checked too.
TEST(AzurePeeringSnapshot, RevertFormAndArmBody) {
    const VirtualNetworkPeering armPeering(Dict::parse(R"({
        "id": "/subscriptions/s/resourceGroups/rg/providers/Microsoft.Network/virtualNetworks/v/virtualNetworkPeerings/p",
        "name": "p", "etag": "W/\"3\"",
        "properties": {"allowVirtualNetworkAccess": true, "allowForwardedTraffic": false,
                       "useRemoteGateways": null, "peeringState": "Connected",
                       "remoteVirtualNetwork": {"id": "/subscriptions/s2/x/v2"}}})"));
    const PeeringSnapshot snapshot = PeeringSnapshot::fromArm(armPeering);
    const Dict revert = snapshot.toRevertJson();
    EXPECT_EQ(revert.dump(),
              R"({"id":"/subscriptions/s/resourceGroups/rg/providers/Microsoft.Network/virtualNetworks/v/virtualNetworkPeerings/p",)"
              R"("name":"p","allow_virtual_network_access":true,"allow_forwarded_traffic":false,)"
              R"("allow_gateway_transit":null,"use_remote_gateways":null,"remote_virtual_network":{"id":"/subscriptions/s2/x/v2"}})");
    // Reading the record and writing it again must lose nothing, nulls included, since a later run
    // re-creates the peering from this JSON alone.
    EXPECT_EQ(PeeringSnapshot::fromRevertJson(revert).toRevertJson(), revert);
    // Absent flags stay out of the body: Azure then takes its defaults instead of a null.
    EXPECT_EQ(snapshot.toArmBody().document()["properties"],
              Dict::parse(R"({"allowVirtualNetworkAccess": true, "allowForwardedTraffic": false,
                              "remoteVirtualNetwork": {"id": "/subscriptions/s2/x/v2"}})"));

    // A null flag is valid in a record, but an absent key is not: the same allow_gateway_transit
    // that was read back as null above raises KeyError once its key is erased.
    Dict missing = revert;
    missing.erase("allow_gateway_transit");
    EXPECT_THROW(PeeringSnapshot::fromRevertJson(missing), base::KeyError);
    // A flag has to be a JSON boolean or null. The text "True" is refused with TypeError instead
    // of being converted.
    Dict wrongType = revert;
    wrongType["use_remote_gateways"] = "True";
    EXPECT_THROW(PeeringSnapshot::fromRevertJson(wrongType), base::TypeError);
    // With a name alone there is no id and no remote network to re-create a peering from, so the
    // snapshot is refused when it is taken and not later, during a revert.
    EXPECT_THROW(PeeringSnapshot::fromArm(VirtualNetworkPeering(Dict{{"name", "p"}})), base::ValueError);
}

// vnet-app (prod) uses the VPN gateway of vnet-hub (shared), which allows gateway transit;
// vnet-nt refuses gateway transit; vnet-lone has no end pointing back; nr-peer-ctl is the
// controller's and the hub connection a virtual hub's. Every VNet peered natively is locked,
// vnet-app and vnet-nt even against writes.
const char* const kWorld = R"(
tenants:
  contoso:
    apps:
      migrator: {subscriptions: [prod, shared]}
subscriptions:
  prod:
    resourceGroups:
      rg-app:
        vnets:
          vnet-app:
            addressSpace: [10.0.0.0/16]
            locks: {app-keep: {level: ReadOnly, notes: "do not remove"}}
          vnet-nt:
            addressSpace: [10.2.0.0/16]
            locks: {nt-keep: {level: ReadOnly}}
          vnet-ctl: {addressSpace: [10.3.0.0/16]}
          vnet-lone: {addressSpace: [10.4.0.0/16]}
        virtualWans:
          wan-1:
            hubs:
              hub-1: {addressPrefix: 10.100.0.0/24, connections: {conn-app: {vnet: vnet-app}}}
  shared:
    resourceGroups:
      rg-hub:
        vnets:
          vnet-hub:
            addressSpace: [10.1.0.0/16]
            subnets: {GatewaySubnet: {prefix: 10.1.255.0/27}}
            gateways: {gw-hub: {type: Vpn}}
            locks: {hub-keep: {level: CanNotDelete}}
peerings:
  - {from: vnet-app, to: vnet-hub, allowGatewayTransit: true, useRemoteGateways: true, allowForwardedTraffic: true,
     name: app-to-hub, back: hub-to-app}
  - {from: vnet-app, to: vnet-nt, name: app-to-nt, back: nt-to-app}
  - {from: vnet-app, to: vnet-ctl, name: nr-peer-ctl, back: ctl-back}
  - {from: vnet-app, to: vnet-lone, name: app-to-lone, both: false}
)";

// Fixture for the peering steps. Each test starts on kWorld plus the decoy with no captured lines,
// passes record_ to the steps through sink(), and compares what the steps return and log with what
// the fake then holds. Tests that loop over cases seed the world again and reset record_
// themselves, because SetUp runs once per test and not per case.
class AzurePeerings : public kelvo::arm::testing::SwitchKitWorldTest {
protected:
    // The world has to be seeded before the decoy is added, because the decoy is a peering below
    // vnet-hub. The lines are cleared last so that a test sees those of its own steps.
    void SetUp() override {
        SwitchKitWorldTest::SetUp();
        seedWorld(kWorld);
        addDecoy();
        clearLines();
    }

    // A VNet of the same resource group and name as vnet-app in a third subscription, peered
    // from vnet-hub under a name listed before hub-to-app.
    void addDecoy() {
        // The decoy's id differs from vnet-app's in the subscription segment alone; resource group
        // and VNet name are the same. A search that compared just those two, or took the first
        // peering listed, would pick a-decoy instead of hub-to-app.
        const std::string other = "0dd00000-0000-0000-0000-00000000000d";
        auto& arm = fake().world();
        arm.addSubscription(other);
        arm.addResourceGroup(other, "rg-app");
        decoyVnet_ = "/subscriptions/" + other + "/resourceGroups/rg-app/providers/Microsoft.Network/virtualNetworks/vnet-app";
        arm.seed(decoyVnet_, {{"location", "westeurope"}, {"properties", {{"addressSpace", {{"addressPrefixes", {"10.50.0.0/16"}}}}}}});
        arm.seed(id("vnet", "vnet-hub") + "/virtualNetworkPeerings/a-decoy",
                 {{"properties", {{"remoteVirtualNetwork", {{"id", decoyVnet_}}}, {"allowVirtualNetworkAccess", true}}}});
    }

    // For a peering the name is "<vnet>/<peering>", as in "vnet-app/app-to-hub"; for a
    // subscription the result is the bare id, which callers put behind "/subscriptions/"
    // themselves.
    std::string id(const std::string& kind, const std::string& name) const { return world_.id(kind, name); }
    std::string prod() const { return id("subscription", "prod"); }
    kelvo::arm::res::AzureCredential cred(const std::string& sub) const {
        return YamlSettings().generateAzureCredential(id("subscription", sub));
    }
    // The callback compares addresses, not contents: the steps must hand over record_ itself when
    // they save, not a copy that could miss later changes. It also counts the saves, which lets
    // the dry run prove that none took place. It captures this, so a sink must not outlive its
    // fixture.
    RevertSink sink() {
        return {record_, [this](const Dict& saved) {
                    ++saves_;
                    EXPECT_EQ(&saved, &record_);
                }};
    }
    // The peerings the fake holds, as "<vnet>/<peering>".
    std::vector<std::string> peeringsLeft() const {
        // The names come out in the order of the fake's dump, and the expected lists in the tests
        // are written in that order.
        std::vector<std::string> out;
        const Dict world = fake().dump();
        for (const auto& r : world["resources"]) {
            const std::string rid = r["id"];
            const auto at = rid.find("/virtualNetworkPeerings/");
            // Peerings named HV_ belong to the virtual hub's connection. They are left out because
            // the tests look that name up at run time, through hubPeeringName, and so cannot write
            // it into a fixed list.
            if (at == std::string::npos || rid.find("/HV_") != std::string::npos) continue;
            // In ".../virtualNetworks/vnet-app/virtualNetworkPeerings/app-to-hub", at is the slash
            // after vnet-app. Searching backwards from the character before it finds the slash in
            // front of vnet-app, and one past that is where the VNet's name starts, giving
            // "vnet-app/app-to-hub".
            const auto vnetStart = rid.rfind('/', at - 1) + 1;
            out.push_back(rid.substr(vnetStart, at - vnetStart) + "/" + r["name"].get<std::string>());
        }
        return out;
    }
    // Finds the hub connection's peering on vnet-app by its prefix; rfind with position 0 matches
    // at the start of the name and nowhere else. The result is empty when there is no such
    // peering.
    std::string hubPeeringName() const {
        for (const auto& p : vnet("vnet-app").virtual_network_peerings())
            if (p.name()->rfind("HV_", 0) == 0) return *p.name();
        return "";
    }

    // The forward steps of one VNet, as the command runs them.
    std::vector<Dict> forward(const std::string& deletePeering) {
        // The order matters. vnet-app's ReadOnly lock refuses writes below the VNet, so it goes
        // first. Remote-gateway use is switched off before the deletes, which is why the snapshots
        // deletePeerings takes hold the flag as false while props_ holds it as true. The locks
        // return last, when nothing is left to write.
        auto revert = sink();
        SwitchTraffic::deleteVnetLock(cred("prod"), vnet("vnet-app"), revert);
        props_ = SwitchTraffic::disableUseRemoteGwInPeering(prod(), client(), vnet("vnet-app"), revert, "nr-peer-");
        // With delete_vnet_lock set, deletePeerings also lifts the locks of each far VNet whose
        // pair it removes, for example hub-keep on vnet-hub. The earlier deleteVnetLock call
        // covers vnet-app alone.
        const Dict yaml = {{"delete_peering", deletePeering}, {"delete_vnet_lock", true}};
        auto pairs = SwitchTraffic::deletePeerings(yaml, prod(), vnet("vnet-app"), revert, client(), "nr-peer-");
        // Puts back the locks of both sides from the record, which leaves "vnet_locks" as an empty
        // object.
        SwitchTraffic::restoreVnetLocks(revert);
        return pairs;
    }

    // The revert record the steps fill: removed pairs under "peerings" and switched-off gateway
    // flags under "peering_prop", each keyed "<subscription id>:<vnet>", and the locks now lifted
    // under "vnet_locks".
    Dict record_ = Dict::object();
    // Number of saves made through sink(); a sink that a test builds itself is not counted.
    int saves_ = 0;
    // What the last forward() switched off. It is kept apart from the returned pairs because the
    // revert needs it in a step of its own, after the peerings exist again.
    std::vector<Dict> props_;
    std::string decoyVnet_;
};

TEST_F(AzurePeerings, FarEndIsTheOneThatPointsBackAtThisVnet) {
    // Letter case does not count in the match; what is returned keeps the remote id's spelling;
    // the decoy listed first lies in another subscription.
    const std::string hub = "/subscriptions/" + id("subscription", "shared") +
                            "/resourceGroups/RG-HUB/providers/Microsoft.Network/virtualNetworks/VNET-HUB";
    // Both ids are spelled in other letter case than the seeded ones, and the local id goes down
    // to the peering, whose name does not take part in finding the far end.
    const std::string local = "/subscriptions/" + prod() +
                              "/resourceGroups/RG-APP/providers/Microsoft.Network/virtualNetworks/Vnet-App/"
                              "virtualNetworkPeerings/app-to-hub";
    // The credential is for the subscription the far VNet lies in, shared, and not for that of the
    // local peering.
    const auto found = SwitchTraffic::getRemotePeering(cred("shared"), hub, local);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->resourceGroup, "RG-HUB");
    EXPECT_EQ(found->vnetName, "VNET-HUB");
    EXPECT_EQ(found->peeringName, "hub-to-app");
    // The decoy was seeded without a gateway transit flag, so a value of true also shows that the
    // peering returned is really hub-to-app.
    EXPECT_EQ(found->peering.allow_gateway_transit(), true);

    clearLines();
    // app-to-lone was made with "both: false", so vnet-lone has no peering that could point back.
    // That gives an empty result and an information line; it is the caller that decides whether it
    // is an error.
    EXPECT_FALSE(SwitchTraffic::getRemotePeering(cred("prod"), id("vnet", "vnet-lone"),
                                                 id("peering", "vnet-app/app-to-lone")));
    EXPECT_EQ(lines().back(), (Line{INFO, "  failed to found remote peering info for app-to-lone"}));
}

// Runs the whole cycle twice, once per value of delete_peering: forward, revert, and the revert
// again. The configuration taken before the forward steps is the yardstick for both reverts.
TEST_F(AzurePeerings, ForwardThenRevertLeavesAzureAsItWas) {
    struct Case {
        const char* deletePeering;
        std::vector<std::string> removed;  // pair records, by local peering name
        std::vector<std::string> left;
    };
    // With "all" both complete pairs go. With "yes" a pair goes if its far end allows gateway
    // transit: hub-to-app does, nt-to-app does not, so app-to-nt stays with its far end. In both
    // cases app-to-lone stays for want of a far end, and nr-peer-ctl because of its prefix.
    for (const Case& c : std::vector<Case>{
             {"all", {"app-to-hub", "app-to-nt"},
              {"vnet-app/app-to-lone", "vnet-app/nr-peer-ctl", "vnet-ctl/ctl-back", "vnet-hub/a-decoy"}},
             {"yes", {"app-to-hub"},
              {"vnet-app/app-to-lone", "vnet-app/app-to-nt", "vnet-app/nr-peer-ctl", "vnet-ctl/ctl-back",
               "vnet-nt/nt-to-app", "vnet-hub/a-decoy"}},
         }) {
        SCOPED_TRACE(c.deletePeering);
        seedWorld(kWorld);
        addDecoy();
        // Without a fresh record the second case would still find the pairs of the first under the
        // same key.
        record_ = Dict::object();
        // Taken after the decoy is added, so the comparison at the end also catches a change to
        // the decoy.
        const Dict before = fake().world().configuration();
        const std::string hubPeering = hubPeeringName();
        clearLines();

        const auto pairs = forward(c.deletePeering);
        std::vector<std::string> names;
        for (const auto& p : pairs) names.push_back(p["localPeeringName"]);
        EXPECT_EQ(names, c.removed);
        EXPECT_EQ(peeringsLeft(), c.left);
        const std::string key = prod() + ":vnet-app";
        // What the step returns and what it recorded must be equal, since a revert may start from
        // either.
        EXPECT_EQ(record_["peerings"][key], Dict(pairs));
        EXPECT_EQ(record_["peering_prop"][key], Dict(props_));
        // An empty object, not a missing key: locks were lifted and recorded on the way, and each
        // entry left when its lock was put back.
        EXPECT_EQ(record_["vnet_locks"], Dict::object());
        // The snapshot of a removed peering holds remote-gateway use as switched off.
        EXPECT_EQ(pairs[0]["localPeering"]["use_remote_gateways"], false);
        // The far end's snapshot keeps gateway transit, without which Azure would not let the
        // re-created app-to-hub use the remote gateway again.
        EXPECT_EQ(pairs[0]["remotePeering"]["allow_gateway_transit"], true);
        ASSERT_EQ(props_.size(), 1u);
        EXPECT_EQ(props_[0]["localPeering"]["use_remote_gateways"], true);

        // Both steps walk vnet-app's peerings in the same order: app-to-hub, app-to-lone,
        // app-to-nt, the hub's, nr-peer-ctl. The gateway step is silent about app-to-lone and
        // app-to-nt, which do not use remote gateways. The far VNet's lock is lifted just before
        // its pair is deleted, and app-to-lone gives an error line without stopping the walk.
        std::vector<Line> expected = {
            {INFO, "- Delete vnet lock in vnet-app"},
            {INFO, "  delete lock app-keep"},
            {INFO, "- Disable use_remote_gateways in peerings"},
            {INFO, "  disable use_remote_gateways in peering app-to-hub"},
            {INFO, "  virtual hub connection " + hubPeering + " -- skipped"},
            {INFO, "  controller created peering nr-peer-ctl -- skipped"},
            {INFO, "- Delete peerings"},
            {INFO, "  - Delete vnet lock in vnet-hub"},
            {INFO, "    delete lock hub-keep"},
            {INFO, "  delete peering app-to-hub"},
            {INFO, "  delete peering hub-to-app"},
            {INFO, "  failed to found remote peering info for app-to-lone"},
            {ERROR, "  **Error** No remote end of peering app-to-lone in " + id("vnet", "vnet-lone") +
                        " -- both ends kept"},
        };
        if (std::string(c.deletePeering) == "all") {
            expected.insert(expected.end(), {{INFO, "  - Delete vnet lock in vnet-nt"},
                                             {INFO, "    delete lock nt-keep"},
                                             {INFO, "  delete peering app-to-nt"},
                                             {INFO, "  delete peering nt-to-app"}});
        } else {
            // The pair is skipped before anything is done to its far VNet, so no line about
            // lifting nt-keep may appear here.
            expected.push_back({INFO, "  peering between app-to-nt and nt-to-app -- skipped, as remote peer's "
                                      "allow-gateway-transit flag is False"});
        }
        expected.insert(expected.end(), {{INFO, "  virtual hub connection " + hubPeering + " -- skipped"},
                                         {INFO, "  controller created peering nr-peer-ctl -- skipped"}});
        // Lines below INFO and those about putting locks back are filtered out. That the locks did
        // return is checked through "vnet_locks" and the full configuration instead.
        std::vector<Line> got;
        for (const auto& line : lines())
            if (line.first >= INFO && line.second.rfind("- Restore vnet lock", 0) != 0 &&
                line.second.rfind("  add lock", 0) != 0)
                got.push_back(line);
        EXPECT_EQ(got, expected);

        fake().clearRequests();
        auto revert = sink();
        // The peerings come first, because Azure accepts use of a remote gateway only while the
        // far end exists and allows transit. The locks come last: vnet-app's ReadOnly lock would
        // refuse the gateway step's write.
        SwitchTraffic::addPeerings(pairs, &revert);
        SwitchTraffic::restoreUseRemoteGwInPeering(client(), props_);
        SwitchTraffic::restoreVnetLocks(revert);
        // Compared without regard to member order, as the re-created peerings were written by the
        // code under test and not by the seed.
        EXPECT_EQ(unordered(fake().world().configuration()), unordered(before));
        EXPECT_EQ(record_["vnet_locks"], Dict::object());

        // Local then remote, record by record.
        std::vector<std::string> creates;
        for (const auto& w : writes())
            if (w.rfind("PUT ", 0) == 0 && w.find("/virtualNetworkPeerings/") != std::string::npos)
                creates.push_back(w.substr(w.rfind('/') + 1));
        // For "all" this gives app-to-hub, hub-to-app, app-to-nt, nt-to-app and app-to-hub again.
        // The last one is a second write to the same peering, which was re-created with the flag
        // off.
        std::vector<std::string> order;
        for (const auto& p : pairs) {
            order.push_back(p["localPeeringName"]);
            order.push_back(p["remotePeeringName"]);
        }
        order.push_back("app-to-hub");  // remote-gateway use back on
        EXPECT_EQ(creates, order);

        // Run again, as a revert after a stop: every end and flag is there as recorded.
        fake().clearRequests();
        clearLines();
        auto again = sink();
        SwitchTraffic::addPeerings(pairs, &again);
        SwitchTraffic::restoreUseRemoteGwInPeering(client(), props_);
        SwitchTraffic::restoreVnetLocks(again);
        // No write at all means that no lock was lifted either: a peering that is already right
        // must not cost its VNet the lock, even for a moment.
        EXPECT_THAT(writes(), IsEmpty());
        EXPECT_THAT(messages(), ::testing::Contains("  remote peering " + std::string(pairs.back()["remotePeeringName"]) +
                                                    " already as recorded -- skipped"));
        EXPECT_THAT(messages(), ::testing::Contains("  use_remote_gateways True in app-to-hub already as recorded -- skipped"));
        EXPECT_EQ(unordered(fake().world().configuration()), unordered(before));
    }
}

// Each pair is on disk before either of its ends goes: a run stopped between the two deletes
// still has the record to re-create both from.
TEST_F(AzurePeerings, EachPairIsSavedBeforeEitherEndIsDeleted) {
    // Without lifted locks no lock record is saved along the way: the pair's own save must be there.
    for (const bool liftLocks : {true, false}) {
        // The sink's callback looks into the fake at the moment of each save. When the record has
        // gained a pair, both of its ends must still exist; an end already gone is noted and fails
        // the test.
        SCOPED_TRACE(liftLocks ? "locks lifted" : "locks kept");
        seedWorld(kWorld);
        addDecoy();
        record_ = Dict::object();
        std::size_t pairsSeen = 0;
        std::vector<std::string> missingWhenSaved;
        RevertSink revert{record_, [&](const Dict& saved) {
                              // The defaults cover saves made before the first pair is recorded,
                              // for example those for lifted locks, when "peerings" has no entry
                              // for this VNet yet.
                              const Dict pairs =
                                  base::get(base::get(saved, "peerings", Dict::object()), prod() + ":vnet-app");
                              // A save that leaves the number of pairs unchanged concerns
                              // something else, such as a lock, and by then the ends of the older
                              // pairs may rightly be gone.
                              if (!pairs.is_array() || pairs.size() == pairsSeen) return;
                              pairsSeen = pairs.size();
                              const Dict& pair = pairs.back();
                              for (const char* end : {"localPeering", "remotePeering"}) {
                                  const std::string peeringId = pair[end]["id"];
                                  try {
                                      // The lookup is made for its exception: the fake throws when
                                      // the id is no longer there.
                                      fake().world().get(peeringId);
                                  } catch (const std::exception&) {
                                      missingWhenSaved.push_back(peeringId);
                                  }
                              }
                          }};
        const Dict yaml = {{"delete_peering", "all"}, {"delete_vnet_lock", liftLocks}};
        if (liftLocks) SwitchTraffic::deleteVnetLock(cred("prod"), vnet("vnet-app"), revert);
        const auto pairs = SwitchTraffic::deletePeerings(yaml, prod(), vnet("vnet-app"), revert, client(), "nr-peer-");
        SwitchTraffic::restoreVnetLocks(revert);
        EXPECT_EQ(pairs.size(), 2u);
        // Shows that the callback did see both pairs; without this the empty list below could also
        // mean that it never looked.
        EXPECT_EQ(pairsSeen, 2u);
        EXPECT_THAT(missingWhenSaved, IsEmpty());
    }
}

// A restore stopped between the two ends of a pair (here: the far end refused once): run
// again, it creates only what is missing, with the far end's locks lifted and put back.
TEST_F(AzurePeerings, ARestoreRunAgainCreatesOnlyTheEndsThatAreMissing) {
    // Two things are left over after the first restore: nt-to-app, whose creation was refused, and
    // the gateway flag of app-to-hub, as the first run never reaches that step.
    const Dict before = fake().world().configuration();
    const auto pairs = forward("all");
    // The pattern ends in "$" and names the method, so the refusal meets the creation of nt-to-app
    // and leaves the other three ends alone.
    const auto refused = fakes::azure::Fault::refusal("PUT", "/virtualNetworkPeerings/nt-to-app$", 409,
                                                      "Conflict", "refused once");
    fake().addFault(refused);
    auto first = sink();
    // The refusal comes out as an error line, not as an exception, so the locks are still put back
    // by the next call.
    SwitchTraffic::addPeerings(pairs, &first);
    SwitchTraffic::restoreVnetLocks(first);
    EXPECT_THAT(messages(), ::testing::Contains(::testing::StartsWith("  **Error** Failed to add peering nt-to-app -")));

    fake().clearRequests();
    clearLines();
    auto again = sink();
    // As the command does: the VNet's own locks first, for the remote-gateway step.
    SwitchTraffic::deleteVnetLock(cred("prod"), vnet("vnet-app"), again);
    SwitchTraffic::addPeerings(pairs, &again);
    SwitchTraffic::restoreUseRemoteGwInPeering(client(), props_);
    SwitchTraffic::restoreVnetLocks(again);
    std::vector<std::string> peeringWrites;
    for (const auto& w : writes())
        if (w.find("/virtualNetworkPeerings/") != std::string::npos) peeringWrites.push_back(w.substr(w.rfind('/') + 1));
    // app-to-nt and hub-to-app are absent because the first run made them. app-to-hub is here for
    // its flag and not for its creation.
    EXPECT_THAT(peeringWrites, ElementsAre("nt-to-app", "app-to-hub"));
    EXPECT_EQ(unordered(fake().world().configuration()), unordered(before));
    EXPECT_EQ(record_["vnet_locks"], Dict::object());
}

// A dry run returns the same kind of records and logs the same steps as a real one, but neither
// Azure nor the record may change, and the sink may not be called.
TEST_F(AzurePeerings, DryRunReturnsTheSameRecordsAndChangesNothing) {
    SwitchTraffic::setDryRun();
    const Dict before = fake().world().configuration();
    const auto pairs = forward("all");
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(props_.size(), 1u);
    // Nothing was switched off, so the snapshot shows the peering as it is.
    EXPECT_EQ(pairs[0]["localPeering"]["use_remote_gateways"], true);
    EXPECT_EQ(fake().world().configuration(), before);
    EXPECT_THAT(writes(), IsEmpty());
    EXPECT_EQ(saves_, 0);
    EXPECT_EQ(record_, Dict::object());
    EXPECT_THAT(messages(), ::testing::Contains("  delete peering nt-to-app"));
    clearLines();
    // No sink is passed here: that argument is optional, and a dry run has no lifted locks to
    // record.
    SwitchTraffic::addPeerings(pairs);
    SwitchTraffic::restoreUseRemoteGwInPeering(client(), props_);
    EXPECT_THAT(writes(), IsEmpty());
    // The dry run deleted nothing: each end is there as recorded.
    EXPECT_THAT(messages(), ElementsAre("- Restore peerings", "  add local peering app-to-hub to vnet-app",
                                        "  local peering app-to-hub already as recorded -- skipped",
                                        "  add remote peering hub-to-app to vnet-hub",
                                        "  remote peering hub-to-app already as recorded -- skipped",
                                        "  add local peering app-to-nt to vnet-app",
                                        "  local peering app-to-nt already as recorded -- skipped",
                                        "  add remote peering nt-to-app to vnet-nt",
                                        "  remote peering nt-to-app already as recorded -- skipped",
                                        "- Restore use_remote_gateways in peering",
                                        "  set use_remote_gateways to True in app-to-hub"));
}

// A refusal with status 409. Its code and message come back in the error lines as "(Conflict)
// refused by the test", which the tests compare in full.
fakes::azure::Fault refusal(const std::string& method, const std::string& pattern) {
    return fakes::azure::Fault::refusal(method, pattern, 409, "Conflict", "refused by the test");
}

TEST_F(AzurePeerings, AFailedLocalDeleteStillDeletesTheRemoteEndAndKeepsTheRecord) {
    auto revert = sink();
    // The lock is lifted before the fault is set, so the planted refusal is what stops the local
    // delete.
    SwitchTraffic::deleteVnetLock(cred("prod"), vnet("vnet-app"), revert);
    fake().addFault(refusal("DELETE", "/virtualNetworkPeerings/app-to-hub$"));
    clearLines();
    const Dict yaml = {{"delete_peering", "yes"}, {"delete_vnet_lock", true}};
    const auto pairs = SwitchTraffic::deletePeerings(yaml, prod(), vnet("vnet-app"), revert, client(), "nr-peer-");
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_THAT(messages(), ::testing::Contains("  **Error** Failed to delete peering app-to-hub -(Conflict) refused by "
                                                "the test"));
    const auto left = peeringsLeft();
    EXPECT_THAT(left, ::testing::Contains("vnet-app/app-to-hub"));
    // The far end goes although the local delete failed. The record therefore has to stay
    // complete: it is what hub-to-app can be re-created from.
    EXPECT_THAT(left, ::testing::Not(::testing::Contains("vnet-hub/hub-to-app")));
    EXPECT_EQ(record_["peerings"][prod() + ":vnet-app"], Dict(pairs));
}

// A failed update or wait is an error line; its entry stays, as Azure may have made the change,
// and the restore gives back what Azure holds then (a peering still as recorded is left). A
// read that fails changes nothing and records nothing.
TEST_F(AzurePeerings, RemoteGatewayUseFailuresAreErrorLinesAndKeepTheirRecordWhenTheChangeMayBeMade) {
    const std::string key = prod() + ":vnet-app";
    // Reads the fake's state directly and not through a request, so a planted GET refusal is
    // neither met nor used up by the check itself.
    const auto useRemoteGateways = [this] {
        return fake().world().get(id("peering", "vnet-app/app-to-hub"))["properties"]["useRemoteGateways"];
    };
    // An update that is accepted and carried out, but whose operation then ends in failure. The
    // change is made in Azure although the caller sees an error.
    fakes::azure::Outcome failed;
    failed.failCode = "InternalServerError";
    failed.failMessage = "failed by the test";
    struct Case {
        const char* name;
        // A function and not a ready fault, since it has to be planted after the world is seeded
        // for its case.
        std::function<void()> fault;
        std::string error;
        bool recorded;
        Dict left;  // useRemoteGateways of app-to-hub after the forward step
        std::string restoreLine;
    };
    // Refused update: the flag stays true, so the restore finds it as recorded. Failed wait: the
    // flag is already false, so the restore has to set it. Refused read: the old value was never
    // learned, so there is no entry and nothing to restore.
    for (const Case& c : std::vector<Case>{
             {"update refused", [&] { fake().addFault(refusal("PUT", "/virtualNetworkPeerings/app-to-hub$")); },
              "  **Error** (Conflict) refused by the test", true, true,
              "  use_remote_gateways True in app-to-hub already as recorded -- skipped"},
             {"update made, its wait failed",
              [&] { fake().world().scriptOutcome("PUT", "virtualNetworkPeerings/app-to-hub$", failed); },
              "  **Error** (InternalServerError) failed by the test", true, false,
              "  set use_remote_gateways to True in app-to-hub"},
             {"read refused", [&] { fake().addFault(refusal("GET", "/virtualNetworkPeerings/app-to-hub$")); },
              "  **Error** (Conflict) refused by the test", false, true, ""},
         }) {
        SCOPED_TRACE(c.name);
        seedWorld(kWorld);
        // The lock is removed in the fake itself and not through deleteVnetLock. The ReadOnly lock
        // would refuse the update before the planted fault is tried, and lifting it by the step
        // would add lines and a lock record.
        fake().world().remove(id("vnet", "vnet-app") + "/providers/Microsoft.Authorization/locks/app-keep");
        record_ = Dict::object();
        clearLines();
        auto revert = sink();
        c.fault();
        const auto props = SwitchTraffic::disableUseRemoteGwInPeering(prod(), client(), vnet("vnet-app"), revert);
        // The returned list holds confirmed changes, the record possible ones. In the first two
        // cases the list is empty while the record has its entry, so a revert must work from the
        // record.
        EXPECT_THAT(props, IsEmpty());
        EXPECT_THAT(lines(), ::testing::Contains(Line{ERROR, c.error}));
        // Without a prefix nr-peer-ctl is walked too; it does not use remote gateways.
        EXPECT_THAT(messages(), ::testing::Not(::testing::Contains(::testing::HasSubstr("nr-peer-ctl"))));
        EXPECT_EQ(useRemoteGateways(), c.left);
        const Dict kept = base::get(base::get(record_, "peering_prop", Dict::object()), key, Dict::array());
        ASSERT_EQ(kept.size(), c.recorded ? 1u : 0u) << record_.dump(2);
        if (!c.recorded) continue;
        EXPECT_EQ(kept[0]["localPeeringName"], "app-to-hub");
        EXPECT_EQ(kept[0]["localPeering"]["use_remote_gateways"], true);

        fake().world().settle();
        clearLines();
        SwitchTraffic::restoreUseRemoteGwInPeering(client(), {kept[0]});
        EXPECT_THAT(messages(), ::testing::Contains(c.restoreLine));
        EXPECT_EQ(useRemoteGateways(), true);
    }

    clearLines();
    // A hand-made entry with no more than the restore needs, for a peering that does not exist.
    // The result is the heading and one NotFound error line, with no exception.
    const Dict gone = Dict::parse(R"({"localRgName": "rg-app", "localVnetName": "vnet-app",
        "localPeeringName": "app-to-gone", "localPeering": {"use_remote_gateways": true}})");
    SwitchTraffic::restoreUseRemoteGwInPeering(client(), {gone});
    ASSERT_EQ(lines().size(), 2u);
    EXPECT_EQ(lines()[1].first, ERROR);
    EXPECT_THAT(lines()[1].second, ::testing::StartsWith("  **Error** (NotFound) "));
}

// With nothing to do each step still prints its heading and one line that says so, and writes
// nothing. vnet-lone serves as the VNet without peerings, as its pair has no far end.
TEST_F(AzurePeerings, EmptyListsAndVnetsWithoutPeerings) {
    auto revert = sink();
    EXPECT_THAT(SwitchTraffic::deletePeerings(Dict::object(), prod(), vnet("vnet-lone"), revert, client()), IsEmpty());
    EXPECT_THAT(SwitchTraffic::disableUseRemoteGwInPeering(prod(), client(), vnet("vnet-lone"), revert), IsEmpty());
    SwitchTraffic::addPeerings({});
    SwitchTraffic::restoreUseRemoteGwInPeering(client(), {});
    EXPECT_THAT(messages(), ElementsAre("- Delete peerings", "  No peering found",
                                        "- Disable use_remote_gateways in peerings", "  No peering found",
                                        "- Restore peerings", "  no peering found",
                                        "- Restore use_remote_gateways in peering", "  no peering needs to be restored"));
    EXPECT_THAT(writes(), IsEmpty());
}

}  // namespace
