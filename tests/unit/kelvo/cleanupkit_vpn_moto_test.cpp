// The whole VPN-gateway road of the clean-up library against moto, with Direct Connect (which
// moto does not serve) answered from a script: detach, wait, connections, virtual interfaces
// and the gateway, in the order the clean-up command takes them.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/yaml.hpp"
#include "cleanupkit_fixture.hpp"
#include "fakes/aws/pass_through.hpp"
#include "fakes/aws/scripted_backend.hpp"
#include "support/moto/moto_server.hpp"
#include "support/world/world.hpp"

namespace kelvo::cleanup_testing {
namespace {

using base::Dict;

// spoke's gateway carries two VPN connections; other's gateway and connection stay.
const char* kWorld = R"(
accounts:
  main:
    regions:
      us-east-1:
        vpcs:
          spoke: {cidr: 172.16.0.0/16}
          other: {cidr: 10.9.0.0/16}
        vpnGateways:
          vgw: {vpc: spoke}
          other-vgw: {vpc: other}
        customerGateways:
          office: {ip: 198.51.100.7}
        vpnConnections:
          vpn-a: {customerGateway: office, vpnGateway: vgw, staticRoutesOnly: true}
          vpn-b: {customerGateway: office, vpnGateway: vgw, staticRoutesOnly: true}
          vpn-other: {customerGateway: office, vpnGateway: other-vgw, staticRoutesOnly: true}
)";

// EC2 calls go to moto and Direct Connect calls to the script, both by way of the recorder, so one
// list of operations covers both services. The seeded world maps the names in kWorld to the ids
// moto gave out.
class CleanUpVpnMoto : public CleanUpFixture<testsupport::moto::MotoTest> {
protected:
    void SetUp() override {
        CleanUpFixture::SetUp();
        world = testsupport::world::seed(base::yaml::loadText(kWorld));
        ec2 = std::make_unique<cloud::aws::Client>(world.client("main", "ec2", "us-east-1"));
        dc = std::make_unique<cloud::aws::Client>(world.client("main", "directconnect", "us-east-1"));
        recorder->answerFrom("directconnect", directConnect);
        // One interface on spoke's gateway, deleted once asked; one on other's, never touched.
        const std::string vgw = id("vpnGateway", "vgw"), otherVgw = id("vpnGateway", "other-vgw");
        // Varies the state of the spoke interface alone. The gateway ids are captured by value,
        // and the other interface stays "available" in each reply, so a deletion that ignored the
        // gateway would pick it up.
        auto interfaces = [vgw, otherVgw](const std::string& state) {
            return Dict{{"virtualInterfaces",
                         Dict::array({{{"virtualInterfaceId", "dxvif-spoke"},
                                       {"virtualInterfaceState", state},
                                       {"virtualGatewayId", vgw}},
                                      {{"virtualInterfaceId", "dxvif-other"},
                                       {"virtualInterfaceState", "available"},
                                       {"virtualGatewayId", otherVgw}}})}};
        };
        // This reply serves the calls that have no rule of their own, and the next line overrides
        // the first call. The first lookup therefore finds the interface available and asks for
        // its deletion; the second, one wait later, finds it deleted.
        directConnect->on("DescribeVirtualInterfaces").reply(interfaces("deleted"));
        directConnect->on("DescribeVirtualInterfaces").onCall(1).reply(interfaces("available"));
        directConnect->on("DeleteVirtualInterface").reply({{"virtualInterfaceState", "deleting"}});
        // Drops what the set-up itself recorded, so a test starts from an empty list.
        recorder->clear();
        resetModes();
    }

    std::string id(const std::string& kind, const std::string& name) const { return world.id("main", kind, name); }

    // The clean-up command's two phases for one VPC.
    void cleanUp(const std::string& vpcName) {
        const auto vpc = cloud::aws::resources::Ec2Resource(*ec2).vpc(id("vpc", vpcName));
        const Dict keywords = Dict::array({"VGW"});
        // The order matters: AWS does not delete a gateway that is still attached to a VPC, and
        // the interfaces and connections that end on it go before it. The upper-case keyword suits
        // all five steps; the detach alone also takes other spellings.
        CleanUp::detachVpnGateway(*ec2, vpc, keywords);
        CleanUp::waitUntilVgwDetached(*ec2, vpc, keywords);
        CleanUp::deleteVpnConnection(*ec2, vpc, keywords);
        // The connection step and the interface step share this mark for their header line.
        // Without the reset the "Discover VIF" line would be missing after the connections'
        // header.
        CleanUp::DEL_VIF = CleanUp::NOT_YET;
        CleanUp::deleteVif(*ec2, *dc, vpc, keywords);
        CleanUp::deleteVpnGateway(*ec2, vpc, keywords);
    }

    // Name -> state of the gateways and connections moto holds now.
    std::map<std::string, std::string> states() const {
        const Dict region = testsupport::world::dump(world)["main"]["us-east-1"];
        std::map<std::string, std::string> out;
        for (const Dict& g : region["VpnGateways"]) {
            std::string attachment;
            // With several attachments the last one listed wins, and with none the text ends at
            // the slash. A gateway that is gone but still listed reads "deleted/detached".
            for (const Dict& a : g["VpcAttachments"]) attachment = a["State"];
            out[g["VpnGatewayId"]] = g["State"].get<std::string>() + "/" + attachment;
        }
        for (const Dict& c : region["VpnConnections"]) out[c["VpnConnectionId"]] = c["State"];
        return out;
    }

    std::shared_ptr<fakes::aws::PassThrough> recorder = std::make_shared<fakes::aws::PassThrough>();
    std::shared_ptr<fakes::aws::ScriptedBackend> directConnect = std::make_shared<fakes::aws::ScriptedBackend>();
    fakes::aws::ScopedBackend scoped{recorder};
    testsupport::world::World world;
    // Pointers, because the clients can be made only once SetUp has seeded the world, long after
    // the members are initialised.
    std::unique_ptr<cloud::aws::Client> ec2, dc;
};

TEST_F(CleanUpVpnMoto, TheGatewayGoesWithItsConnectionsAndInterfacesAndTheOtherVpcsStay) {
    const auto before = states();
    cleanUp("spoke");

    const std::string vgw = id("vpnGateway", "vgw"), spoke = id("vpc", "spoke");
    const std::string a = id("vpnConnection", "vpn-a"), b = id("vpnConnection", "vpn-b");
    EXPECT_EQ(texts(), (Texts{"- Detach Virtual Private Gateway " + vgw,
                              "- Discover VPN connections for " + vgw + " in " + spoke, "  Delete " + a,
                              "  Delete " + b, "- Discover VIF for " + vgw + " in " + spoke, "  Delete dxvif-spoke",
                              "  Deleting ['dxvif-spoke'], retrying in 60 seconds...", "  dxvif-spoke is deleted",
                              "- Delete " + vgw + " in " + spoke}));
    // The connections leave no entry in the resource log; the interface and the gateway do.
    EXPECT_EQ(records(), (Texts{"  deleted VIF: dxvif-spoke", "  deleted VGW: " + vgw}));
    // The single wait belongs to the interface, which needs a second lookup. moto detaches at
    // once, so the wait for the attachment adds none.
    EXPECT_EQ(clock.sleeps(), (std::vector<double>{60}));

    auto after = states();
    EXPECT_EQ(after[vgw], "deleted/detached");
    EXPECT_EQ(after[a], "deleted");
    EXPECT_EQ(after[b], "deleted");
    for (const char* kept : {"other-vgw", "vpn-other"}) {
        // The names are labels from kWorld, and their prefix picks the kind: "vpn-other" is a
        // connection, "other-vgw" a gateway.
        const std::string kind = std::string(kept).starts_with("vpn-") ? "vpnConnection" : "vpnGateway";
        // An id missing from after becomes an empty state and fails the comparison, while one
        // missing from before throws.
        EXPECT_EQ(after[id(kind, kept)], before.at(id(kind, kept))) << kept;
    }
    Texts deletes;
    // dxvif-other was in the same replies, so this shows that the choice was made by gateway id.
    for (const auto& call : directConnect->callsTo("DeleteVirtualInterface"))
        deletes.push_back(call.params["virtualInterfaceId"]);
    EXPECT_EQ(deletes, (Texts{"dxvif-spoke"}));
}

TEST_F(CleanUpVpnMoto, DryRunChangesNothingAndOnlyReads) {
    const auto before = states();
    // Anything states() asked for must not count among the operations of the clean-up.
    recorder->clear();
    CleanUp::setDryRun();
    cleanUp("spoke");

    const auto ops = recorder->operations();
    EXPECT_EQ(states(), before);
    // Without this check the loop below would pass on an empty list, that is, if the clean-up had
    // done nothing at all.
    EXPECT_FALSE(ops.empty());
    for (const auto& op : ops) EXPECT_TRUE(op.starts_with("Describe")) << op;
    EXPECT_TRUE(records().empty());
    EXPECT_TRUE(clock.sleeps().empty());
    const std::string vgw = id("vpnGateway", "vgw");
    const Texts all = texts();
    // A dry run names the interfaces in one line as a list, where a real run writes a line for
    // each.
    EXPECT_NE(std::find(all.begin(), all.end(), "  Delete ['dxvif-spoke']"), all.end());
    // The last step is still announced although nothing was detached or deleted before it, so the
    // dry run walks the whole road.
    EXPECT_EQ(all.back(), "- Delete " + vgw + " in " + id("vpc", "spoke"));
}

}  // namespace
}  // namespace kelvo::cleanup_testing
