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

// The steps of a replace that make it survive a crash, each reported once it is done: the
// temporary file's data flushed, the temporary file given its name in the folder, renamed over
// the target, the folder flushed. A write from an unnamed file flushes it before naming it; a
// named one is named first. An append is one step, once its text is written.
enum class WriteStep { DataSynced, Named, Renamed, FolderSynced, Appended };
// bytes: the size of the text the write puts down.
using WriteWatch = std::function<void(WriteStep step, const std::filesystem::path& target, std::size_t bytes)>;
// Tests and benches only: watch sees every step of every replace and append (an empty one ends
// that). A watch that throws stops the write right after that step, as a kill there would. Not
// for concurrent writers.
void watchWritesForTest(WriteWatch watch);

// Appends text, creating the file when missing (not its folder); ValueError naming the path
// when the file cannot be written.
void append(const std::filesystem::path& path, const std::string& text);

}  // namespace base::textfile
