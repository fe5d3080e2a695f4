// Peering deletion on moto: the transit peering skipped through the controller's answer, the
// retained one kept, the others deleted; in dry run only dry-run requests reach EC2.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/aws/dry_run_gate.hpp"
#include "fakes/aws/scripted_backend.hpp"
#include "peeringkit_fixture.hpp"
#include "support/moto/moto_server.hpp"
#include "support/world/world.hpp"
#include "test_paths.hpp"

namespace kelvo::peering_testing {
namespace {

using base::Dict;

// Runs PeeringKit::deletePeering against peerings seeded in moto and judges it by the status EC2
// reports afterwards and by the log. SetUp seeds the world and tells the fake controller about its
// transit VPC; deleteAppPeerings then makes the same request for a dry and a real run, and
// statuses reads the outcome by world name. The dry run has to come first, because the real one
// changes the peerings both start from.
class PeeringKitMoto : public PeeringFixture<testsupport::moto::MotoTest> {
protected:
    // The base goes first, as it creates the model that receives the spoke below.
    void SetUp() override {
        PeeringFixture::SetUp();
        world = testsupport::world::seedFile(std::string(KELVO_TEST_FIXTURES) + "/peering/world.yaml");
        // The spoke's name has to equal the transit name that deleteAppPeerings passes, or the
        // controller's answer would not lead to this VPC.
        model->addSpoke({"transit-app", world.id("main", "vpc", "transit"), "10.50.0.4", "", "", Dict::array()});
    }
    // Status code of each peering, by its world name.
    Dict statuses() const {
        Dict out = Dict::object();
        const Dict reply = world.client("main", "ec2", "us-east-1").call("DescribeVpcPeeringConnections");
        // The world knows a peering by name and EC2 by id, so ids are matched back to names; a
        // peering absent from the reply gets no entry.
        for (const auto& [name, id] : world.ids()["main"]["peering"].items())
            for (const Dict& pcx : reply["VpcPeeringConnections"])
                if (pcx["VpcPeeringConnectionId"] == id) out[name] = pcx["Status"]["Code"];
        return out;
    }
    void deleteAppPeerings() {
        cloud::aws::Client ec2("ec2", "us-east-1");
        auto app = cloud::aws::resources::Ec2Resource(ec2).vpc(world.id("main", "vpc", "app"));
        PeeringKit::deletePeering(ec2, apiBase(), kCid, {"transit-app"}, app,
                                  {{"retain_peerings", {world.id("main", "peering", "p-keep")}},
                                   {"retain_peering_cidrs", Dict::array()}});
    }

    testsupport::world::World world;
};

TEST_F(PeeringKitMoto, DeletesAllButTheTransitAndTheRetainedPeering) {
    const Dict before = statuses();
    {
        // The gate ends with this block, so the real deletion further down runs without it.
        fakes::aws::ScopedBackend gate(std::make_shared<fakes::aws::DryRunGate>());
        PeeringKit::setDryRun();
        deleteAppPeerings();
    }
    EXPECT_EQ(statuses(), before);
    const Texts dryRunLines = texts();
    // Dry run is state of the library and outlasts the call; without the reset the second deletion
    // would change nothing either.
    PeeringKit::resetForTest();
    clearLines();

    deleteAppPeerings();
    const Dict after = statuses();
    EXPECT_EQ(after["p-transit"], "active");
    EXPECT_EQ(after["p-keep"], "active");
    for (const char* name : {"p-near", "p-remote", "p-far"}) EXPECT_EQ(after[name], "deleted") << name;
    const std::string transit = world.id("main", "vpc", "transit");
    const Texts lines = texts();
    EXPECT_EQ(lines.front(), "- Delete peering in " + world.id("main", "vpc", "app"));
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "  Skip peering " + world.id("main", "peering", "p-transit") + " between Spoke " +
                            world.id("main", "vpc", "app") + " and transit " + transit),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "  Retain peering " + world.id("main", "peering", "p-keep")),
              lines.end());
    // A dry run logs what a real one does.
    EXPECT_EQ(dryRunLines, lines);
}

}  // namespace
}  // namespace kelvo::peering_testing
