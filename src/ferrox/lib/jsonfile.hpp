// The package's JSON state files: read whole, written whole and atomically.
#pragma once

#include <optional>
#include <string>

#include "base/value.hpp"

namespace ferrox::lib {

// The parsed file, or nullopt when there is no file. A file that is not JSON is a
// ValueError naming it: a damaged record must stop the work, not be taken for none.
std::optional<base::Dict> readJsonFile(const std::string& path);

// Writes value (indent 2, trailing newline) to a temporary file beside path and renames
// it into place, creating the folder when needed; a reader never sees half a file.
void writeJsonFile(const std::string& path, const base::Dict& value);

}  // namespace ferrox::lib
