// Whole text files: read, replaced atomically, appended.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace base::textfile {

// The whole content, byte for byte; ValueError naming the path when it cannot be read.
std::string read(const std::filesystem::path& path);

// Writes text to a temporary file beside path, flushes it to disk and renames it into place,
// so a reader (or a run killed half-way) never sees half a file. On any failure the temporary
// file is removed and the previous file stays as it was. The folder must exist; ValueError
// ("cannot write <path>: <reason>") when the text cannot be written. The file gets the mode
// of any new file (0666 less the umask).
//
// The first write of a process into a folder (replace or append) removes there the temporary
// files of this writer whose process is gone (a writer killed before its rename).
void replace(const std::filesystem::path& path, const std::string& text);

// Tests only: with false, every replace takes the named temporary file that a file system
// without unnamed files (O_TMPFILE) gets.
void useUnnamedFilesForTest(bool on);

// Appends text, creating the file when missing (not its folder); ValueError naming the path
// when the file cannot be written.
void append(const std::filesystem::path& path, const std::string& text);

// Tests and benches only: every replace and append that succeeds hands the path and the bytes
// it wrote to the observer (an empty one: to nobody). Not for concurrent writers.
void observeWritesForTest(std::function<void(const std::filesystem::path&, std::size_t)> observer);

}  // namespace base::textfile
