// The Azure process state: the account folders with and without a temporary-folder id, and
// the VNet options held as the caller's own dictionary.
#include "kelvo/arm/res/Globals.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace {

using kelvo::arm::res::Globals;

// The account path and options are static and outlive a test, so they are reset on both sides:
// before, against leftovers, and after, for whatever runs next.
class AzureGlobalsTest : public testing::Test {
protected:
    void SetUp() override { Globals::resetForTest(); }
    void TearDown() override { Globals::resetForTest(); }
};

TEST_F(AzureGlobalsTest, TheTemporaryFolderIsTmpOrTmpIdAndNeverNone) {
    struct Case {
        std::optional<std::string> id;
        std::string relative;
    };
    // There is no reset between the two cases, so the second call also has to replace the folder
    // set by the first.
    for (const Case& c : std::vector<Case>{{std::nullopt, "tmp"}, {"discovery-yaml", "tmp/discovery-yaml"}}) {
        SCOPED_TRACE(c.relative);
        Globals::setupAccountPath("/out/sub-1", c.id);
        EXPECT_EQ(Globals::getAccountPath(), "/out/sub-1");
        EXPECT_EQ(Globals::getRelativeTmpPath(), c.relative);
        EXPECT_EQ(Globals::getTmpPath(), "/out/sub-1/" + c.relative);
    }
}

TEST_F(AzureGlobalsTest, AnIdThatIsNoPlainNameChangesNothing) {
    // A valid setup comes first, so that the refused calls have a state they could damage.
    Globals::setupAccountPath("/out/sub-1", "a");
    for (const char* id : {"", "..", "../x", "a/b"}) {
        SCOPED_TRACE(id);
        EXPECT_THROW(Globals::setupAccountPath("/out/sub-2", std::string(id)), base::ValueError);
        // The refused call also names another account, so this one path shows that neither the
        // account nor the id was taken over.
        EXPECT_EQ(Globals::getTmpPath(), "/out/sub-1/tmp/a");
    }
}

TEST_F(AzureGlobalsTest, TheVnetOptionsAreTheCallersOwnDictionary) {
    base::Dict vnetYaml = {{"subnet_grouping", {{{"group_name", "g"}, {"subnet_name", "s"}}}}};
    // The pointer leads to a local variable, so it must not be followed after the test body ends.
    // A write through it must show in that variable, which a copy would not do.
    Globals::yaml = &vnetYaml;
    (*Globals::yaml)["subnet_grouping"][0]["cidr"] = "10.0.0.0/24";
    EXPECT_EQ(vnetYaml["subnet_grouping"][0]["cidr"], "10.0.0.0/24");
}

}  // namespace
