// Test checks that Terraform text is valid HCL2, through the hclcheck tool.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace testsupport {

// Success when the text parses as HCL2; a failure carries the parser's diagnostics.
::testing::AssertionResult isValidHcl2(const std::string& text);
::testing::AssertionResult isValidHcl2File(const std::string& path);

}  // namespace testsupport
