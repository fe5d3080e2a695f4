// The subnet gateway record's stored form inside discovery.json.
#include "kelvo/arm/res/SubnetGwRecord.hpp"

#include <gtest/gtest.h>

#include "base/value.hpp"

namespace {

using kelvo::arm::res::SubnetGwRecord;

TEST(SubnetGwRecordTest, TheStoredFormHoldsRtbNameOnlyOnceSetAndKeepsItsKeyOrder) {
    // The three records cover a name set once, never set and set twice, where the last one wins.
    SubnetGwRecord named("subnet-1", "0"), unnamed("", ""), renamed("app", "1");
    named.setRtbName("norvalis-rt-1-gw0");
    renamed.setRtbName("first");
    renamed.setRtbName("norvalis-rt-2-gw1");
    const base::Dict doc = {{"rtbSubnetGwGroupInfos", {{"rt-1", {named.toDict(), unnamed.toDict(), renamed.toDict()}}}}};
    // The text is compared, not the values, because the order of the keys is part of the stored
    // form. An unset name leaves its key out instead of writing null or an empty string.
    EXPECT_EQ(base::jsonIndented(doc), R"({
  "rtbSubnetGwGroupInfos": {
    "rt-1": [
      {
        "subnetId": "subnet-1",
        "gw": "0",
        "rtbName": "norvalis-rt-1-gw0"
      },
      {
        "subnetId": "",
        "gw": ""
      },
      {
        "subnetId": "app",
        "gw": "1",
        "rtbName": "norvalis-rt-2-gw1"
      }
    ]
  }
})");
}

}  // namespace
