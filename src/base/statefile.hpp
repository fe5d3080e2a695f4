// JSON state files, each written whole and atomically in the one layout they share.
#pragma once

#include <string>

#include "base/value.hpp"

namespace base {

// Whether a JSON state file ends in a newline after its closing bracket or brace; each file
// format fixes it.
enum class FinalNewline { No, Yes };

// value in the layout of every state file (jsonIndented), written through
// textfile::replace, so a failed write keeps the previous file. A value that JSON cannot hold
// (a NaN or infinite number, binary data) is a ValueError raised before anything is written.
void writeJsonFileAtomically(const std::string& path, const Dict& value, FinalNewline end);
// The text writeJsonFileAtomically writes, for a writer that keeps it; the same ValueError.
std::string jsonStateText(const std::string& path, const Dict& value, FinalNewline end);

}  // namespace base
