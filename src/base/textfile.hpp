// Whole text files: read, replaced atomically, appended.
#pragma once

#include <filesystem>
#include <string>

namespace base::textfile {

// The whole content, byte for byte; ValueError naming the path when it cannot be read.
std::string read(const std::filesystem::path& path);

// Writes text to a temporary file beside path and renames it into place, so a reader (or a
// run killed half-way) never sees half a file. The folder must exist; ValueError naming the
// path when the text cannot be written.
void replace(const std::filesystem::path& path, const std::string& text);

// Appends text, creating the file when missing (not its folder); ValueError naming the path
// when the file cannot be written.
void append(const std::filesystem::path& path, const std::string& text);

}  // namespace base::textfile
