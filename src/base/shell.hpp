// Quoting texts for the shell scripts the tools write.
#pragma once

#include <string>
#include <string_view>

namespace base::shell {

// The text as one single-quoted shell word ('...', with ' written as '\''), safe whatever it holds.
std::string quote(std::string_view text);

}  // namespace base::shell
