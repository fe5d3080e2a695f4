// The records of the VNet-prefix commands: an owed address-space write made again on the
// prefixes a VNet reads later, and the record files of the two commands kept apart.
#include "kelvo/arm/vnetchanges.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "support/tempdir.hpp"

namespace {

using base::Dict;
using kelvo::arm::PrefixChange;

Dict vnetReading(const Dict& prefixes, const char* state) {
    return {{"properties", {{"addressSpace", {{"addressPrefixes", prefixes}}}, {"provisioningState", state}}}};
}

// Whatever was added after the write (by the other command, by hand) stays; the write's own
// change is made where it is missing, and nothing is sent where it is in place on a VNet that
// reads Succeeded. A record of an earlier version, the list alone, loses nothing the VNet holds.
TEST(PrefixChangeTest, AnOwedWriteMakesItsChangeOnThePrefixesTheVnetReadsNow) {
    const kelvo::arm::PendingChangeFile file("record.json", "VNet changes", "never");
    struct Case {
        const char* name;
        Dict before, written;  // the prefixes read, and those written
        bool earlierVersion;   // the record holds the list alone
        Dict now;
        const char* state;
        Dict rewritten;
        bool send;
        std::vector<std::string> keptBeyond;
    };
    const Dict a = "10.1.0.0/16", x = "10.50.0.0/24", y = "10.60.0.0/24";
    for (const Case& c : std::vector<Case>{
             {"added and in place, another added since", {a}, {a, x}, false, {a, x, y}, "Succeeded", {a, x, y}, false, {}},
             {"added, not in place", {a}, {a, x}, false, {a, y}, "Succeeded", {a, y, x}, true, {}},
             {"added and in place, the VNet left Failed", {a}, {a, x}, false, {a, x, y}, "Failed", {a, x, y}, true, {}},
             {"removed, still there", {a, x}, {a}, false, {a, x, y}, "Succeeded", {a, y}, true, {}},
             {"removed and gone", {a, x}, {a}, false, {a, y}, "Succeeded", {a, y}, false, {}},
             {"an earlier version's list, not in place", {a}, {a, x}, true, {a, y}, "Succeeded", {a, y, x}, true, {"10.60.0.0/24"}},
             {"an earlier version's list in place", {a}, {a, x}, true, {a, x}, "succeeded", {a, x}, false, {}},
         }) {
        SCOPED_TRACE(c.name);
        const PrefixChange made = PrefixChange::between(c.before, c.written);
        // As the next run reads it from the record.
        const auto recorded = made.changeDict();
        ASSERT_TRUE(recorded.has_value());
        const PrefixChange owed = PrefixChange::fromRecord(made.prefixes(), c.earlierVersion ? nullptr : &*recorded,
                                                           file, "the addressSpace of v");
        EXPECT_EQ(owed.prefixes(), c.written);
        const auto rewrite = owed.onto(vnetReading(c.now, c.state));
        EXPECT_EQ(rewrite.prefixes, c.rewritten);
        EXPECT_EQ(rewrite.send, c.send);
        EXPECT_EQ(rewrite.keptBeyond, c.keptBeyond);
    }
}

TEST(PrefixChangeTest, ARecordedChangeThatIsNoListOfPrefixesIsRefused) {
    const kelvo::arm::PendingChangeFile file("record.json", "VNet changes", "never");
    for (const Dict& change : {Dict{{"added", "10.50.0.0/24"}, {"removed", Dict::array()}},
                               Dict{{"added", Dict::array()}}, Dict::array()}) {
        SCOPED_TRACE(change.dump());
        try {
            PrefixChange::fromRecord({"10.1.0.0/16"}, &change, file, "the addressSpace of v");
            ADD_FAILURE() << "taken";
        } catch (const base::ValueError& e) {
            EXPECT_NE(std::string(e.what()).find("(the addressSpace of v has an addressChange without a list of "),
                      std::string::npos)
                << e.what();
        }
    }
}

// Each command finds its own records of a subscription (any letter case), never the other's.
TEST(RecordFolderTest, EachCommandTakesItsOwnRecordsOfTheSubscription) {
    const testsupport::TempDir dir;
    for (const char* name : {"mgmt_vnet_cidr-pending.sub-1.vnet-a.json", "mgmt_vnet_cidr-pending.sub-1.vnet-b.json",
                             "add_nrvs_cidr-pending.sub-1.vnet-a.json", "mgmt_vnet_cidr-pending.sub-12.vnet-a.json",
                             "mgmt_vnet_cidr-pending.sub-1..json", "mgmt_vnet_cidr-pending.json"})
        std::ofstream(dir.file(name)) << "{}";
    const kelvo::arm::RecordFolder mgmt(dir.path(), "mgmt_vnet_cidr"), add(dir.path(), "add_nrvs_cidr");
    EXPECT_EQ(mgmt.recordsOf("SUB-1"), (std::vector<std::filesystem::path>{
                                           dir.file("mgmt_vnet_cidr-pending.sub-1.vnet-a.json"),
                                           dir.file("mgmt_vnet_cidr-pending.sub-1.vnet-b.json")}));
    EXPECT_EQ(add.recordsOf("sub-1"),
              (std::vector<std::filesystem::path>{dir.file("add_nrvs_cidr-pending.sub-1.vnet-a.json")}));
    EXPECT_EQ(mgmt.fileOf("SUB-1", "vnet-a"), dir.file("mgmt_vnet_cidr-pending.sub-1.vnet-a.json"));
    EXPECT_THROW(mgmt.fileOf("sub-1", ".."), base::ValueError);
}

}  // namespace
