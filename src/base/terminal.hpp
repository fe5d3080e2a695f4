// Reading a secret from the terminal without echo.
#pragma once

#include <string>

namespace base::terminal {

// Shows the prompt and reads one line with echo off, from the controlling terminal when there
// is one (so a redirected stdin or stdout cannot see it), else from standard input after a
// prompt on standard error. The line end (\n or \r\n) is dropped; end of input before any
// character is an error.
[[nodiscard]] std::string readPassword(const std::string& prompt);

}  // namespace base::terminal
