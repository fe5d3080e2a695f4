/*
 * Checks the process-wide settings that other code reads for its output folders and endpoint
 * types. An account path and an optional id are set together, and the temporary folder is derived
 * from both; the endpoint map is replaced as a whole. Since the state is static, each test has to
 * leave it reset.
 */
#include "kelvo/res/Globals.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace kelvo::res {
namespace {

class GlobalsTest : public ::testing::Test {
protected:
    // Runs after a failed test too, so paths and maps do not leak into the next one.
    void TearDown() override { Globals::resetForTest(); }
};

TEST_F(GlobalsTest, TemporaryFolderFollowsTheAccountAndItsId) {
    Globals::setupAccountPath("/out/111122223333", std::nullopt);
    EXPECT_EQ(Globals::getAccountPath(), "/out/111122223333");
    EXPECT_EQ(Globals::getTmpPath(), "/out/111122223333/tmp");
    EXPECT_EQ(Globals::getRelativeTmpPath(), "tmp");

    Globals::setupAccountPath("/out/111122223333", "prod-yaml");
    EXPECT_EQ(Globals::getTmpPath(), "/out/111122223333/tmp/prod-yaml");
    EXPECT_EQ(Globals::getTmpPath(), Globals::getAccountPath() + "/" + Globals::getRelativeTmpPath());

    // The next account without an id is back to the plain folder.
    Globals::setupAccountPath("/out/444455556666", std::nullopt);
    EXPECT_EQ(Globals::getTmpPath(), "/out/444455556666/tmp");
}

TEST_F(GlobalsTest, AnIdThatLeavesTheAccountFolderIsRefusedAndChangesNothing) {
    Globals::setupAccountPath("/out/111122223333", "vpc-1");
    for (const std::string id : {"", ".", "..", "../../etc", "a/b"}) {
        // The refused call also names another account. The unchanged temporary path shows that the
        // id is checked before either value is stored.
        EXPECT_THROW(Globals::setupAccountPath("/out/999", id), base::ValueError) << id;
        EXPECT_EQ(Globals::getTmpPath(), "/out/111122223333/tmp/vpc-1") << id;
    }
}

TEST_F(GlobalsTest, EndpointTypesOfTheRegionInWork) {
    Globals::setEndPointTypeMap({{"vpce-1", "GatewayLoadBalancer"}, {"vpce-2", "Interface"}});
    EXPECT_EQ(Globals::getEndPointType("vpce-1"), "GatewayLoadBalancer");
    EXPECT_EQ(Globals::getEndPointType("vpce-3"), std::nullopt);
    // A new region replaces the map.
    Globals::setEndPointTypeMap({{"vpce-3", "Gateway"}});
    EXPECT_EQ(Globals::getEndPointType("vpce-1"), std::nullopt);
    EXPECT_EQ(Globals::getEndPointType("vpce-3"), "Gateway");
}

}  // namespace
}  // namespace kelvo::res
