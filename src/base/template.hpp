// Strict $-substitution of template files.
#pragma once

#include <string>

#include "base/value.hpp"

namespace base::tmpl {

// "$$" gives "$"; "$name" and "${name}" (name: an ASCII letter or "_", then ASCII letters,
// digits or "_"; the longest such run) give textForm of values[name]. Everything else is
// copied unchanged. A name that values lacks throws base::KeyError naming it; a "$" that
// begins none of these throws base::ValueError "Invalid placeholder in string: line L,
// col C" (both counted from 1, the column in characters, pointing at the "$").
std::string substitute(const std::string& text, const Dict& values);

}  // namespace base::tmpl
