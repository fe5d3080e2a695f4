/*
 * Pins the HCL check: a well-formed resource passes, a broken text or a missing file fails.
 */
#include "support/hcl.hpp"

#include <gtest/gtest.h>

namespace testsupport {
namespace {

TEST(HclCheck, AcceptsValidTerraformAndNamesTheFaultOtherwise) {
    EXPECT_TRUE(isValidHcl2(R"(resource "aws_route_table" "rt" {
  vpc_id = "vpc-1"
  tags   = { Name = "norvalis-rt", Org_RT = "org_rtb-1" }
}
)"));

    const auto broken = isValidHcl2("resource \"aws_route_table\" \"rt\" {\n  vpc_id = \n}\n");
    ASSERT_FALSE(broken);
    EXPECT_NE(std::string(broken.message()).find("<text>:2,"), std::string::npos) << broken.message();

    EXPECT_FALSE(isValidHcl2File("/nonexistent/main.tf"));
}

}  // namespace
}  // namespace testsupport
