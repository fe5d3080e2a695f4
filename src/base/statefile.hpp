// State files written whole and atomically: a reader, or the run after a crash, finds the
// previous file or the new one, never a part of either.
#pragma once

#include <string>
#include <string_view>

#include "base/value.hpp"

namespace base {

// Replaces the file at path by text: a temporary file in the same folder is written, flushed
// to disk and renamed over path. On any failure the temporary file is removed, the previous
// file stays as it was, and a std::system_error ("cannot write <path>: <reason>") reaches the
// caller. The folder must exist. The file gets the mode of any new file (0666 less the umask).
void writeFileAtomically(const std::string& path, std::string_view text);

// Whether a JSON state file ends in a newline after its closing bracket or brace; each
// file format fixes it.
enum class FinalNewline { No, Yes };

// value in the layout of every state file (jsonIndented), written as above. A value that JSON
// cannot hold (a NaN or infinite number, binary data) is a ValueError raised before anything
// is written.
void writeJsonFileAtomically(const std::string& path, const Dict& value, FinalNewline end);

}  // namespace base
