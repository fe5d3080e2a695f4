#include "kelvo/res/VpcCidrRecord.hpp"

#include <gtest/gtest.h>

namespace kelvo::res {
namespace {

using Cidrs = std::vector<std::string>;

TEST(VpcCidrRecord, StartsEmptyAndKeepsListsAsGiven) {
    VpcCidrRecord record;
    EXPECT_EQ(record.getVpcCidrs(), Cidrs{});
    EXPECT_EQ(record.getVpcCidrsForSnat(), Cidrs{});
    EXPECT_FALSE(record.isAllCidrsInVpc());

    record.setVpcCidrs({"10.1.0.0/16", "10.0.0.0/16", "10.1.0.0/16"});
    record.setVpcCidrsForSnat({" 10.2.0.0/16"});
    EXPECT_EQ(record.getVpcCidrs(), (Cidrs{"10.1.0.0/16", "10.0.0.0/16", "10.1.0.0/16"}));
    EXPECT_EQ(record.getVpcCidrsForSnat(), Cidrs{" 10.2.0.0/16"});

    // The flag is only what was last set, never derived from the lists.
    record.setAllVpcCidrs(true);
    record.setAllVpcCidrs(false);
    EXPECT_FALSE(record.isAllCidrsInVpc());
}

}  // namespace
}  // namespace kelvo::res
