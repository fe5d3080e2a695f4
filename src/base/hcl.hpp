// Writing texts into HCL (Terraform) so that they reach Terraform unchanged.
#pragma once

#include <string>
#include <string_view>

namespace base::hcl {

// The text as an HCL quoted string, quotes included: backslash, quote and control characters
// escaped, and "${" / "%{" doubled so no template is expanded.
std::string quote(std::string_view text);

// Whether the text can stand bare as an attribute name or object key: an ASCII identifier
// (letters, digits, "_" and "-", not starting with a digit or "-") other than true, false and null.
bool isIdentifier(std::string_view text);

// The text as an object key: bare when it is an identifier, else quoted.
std::string objectKey(std::string_view text);

}  // namespace base::hcl
