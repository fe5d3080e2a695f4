// Whole text files: read, replaced atomically, appended.
#include "base/textfile.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

#include "base/error.hpp"

namespace fs = std::filesystem;

namespace base::textfile {
namespace {

std::atomic<bool> unnamedFiles{true};
WriteWatch writeWatch;

void reached(WriteStep step, const fs::path& target, std::size_t bytes) {
    if (writeWatch) writeWatch(step, target, bytes);
}

[[noreturn]] void throwWriteError(int err, const fs::path& path) {
    throw ValueError(fmt::format("cannot write {}: {}", path.string(), std::strerror(err)));
}

fs::path folderOf(const fs::path& target) { return target.has_parent_path() ? target.parent_path() : "."; }

std::string temporaryName(const fs::path& target) {
    static std::atomic<unsigned> counter{0};
    return (folderOf(target) / fmt::format(".{}.{}.{}.tmp", target.filename().string(), ::getpid(), counter++)).string();
}

// Opened with O_EXCL under a name no other writer uses, so two writers of one file never
// share a temporary file; the kernel applies the umask to 0666 as for any new file.
int createTemporary(const fs::path& target, std::string& name) {
    for (int attempt = 0;; ++attempt) {
        name = temporaryName(target);
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST || attempt == 100) return fd;
    }
}

// Names the unnamed file fd beside target, through /proc as linkat needs no privilege then.
bool nameUnnamed(int fd, const fs::path& target, std::size_t bytes, std::string& name) {
    const std::string self = fmt::format("/proc/self/fd/{}", fd);
    for (int attempt = 0; attempt <= 100; ++attempt) {
        name = temporaryName(target);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            reached(WriteStep::Named, target, bytes);
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

// The writer's pid in the name of one of its temporary files, ".<name>.<pid>.<n>.tmp".
std::optional<pid_t> writerOf(std::string_view name) {
    constexpr std::string_view suffix = ".tmp";
    if (!name.starts_with('.') || !name.ends_with(suffix)) return std::nullopt;
    name.remove_suffix(suffix.size());
    std::array<std::string_view, 2> numbers;  // <n>, then <pid>
    for (std::string_view& number : numbers) {
        const std::size_t dot = name.rfind('.');
        if (dot == std::string_view::npos || dot == 0) return std::nullopt;
        number = name.substr(dot + 1);
        name = name.substr(0, dot);
        if (number.empty() || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
    }
    if (name.size() < 2) return std::nullopt;  // ".": no file name before the numbers
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(numbers[1].data(), numbers[1].data() + numbers[1].size(), pid);
    if (error != std::errc() || pid <= 0) return std::nullopt;
    return pid;
}

bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The temporary files of writers killed before their rename, once per folder and process: the
// first write there removes those whose process is gone. A live writer's file stays.
void removeLeftovers(const fs::path& target) {
    static std::mutex mutex;
    static std::set<fs::path> swept;
    const fs::path folder = folderOf(target);
    {
        std::lock_guard lock(mutex);
        if (!swept.insert(folder).second) return;
    }
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::optional<pid_t> writer = writerOf(it->path().filename().string());
        if (!writer || *writer == ::getpid() || !it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        if (processGone(*writer)) fs::remove(it->path(), ec);
    }
}

bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Every flush of a replace goes through here, so a watch sees each one that is made.
bool flushed(int fd, WriteStep step, const fs::path& target, std::size_t bytes) {
    if (::fsync(fd) != 0) return false;
    reached(step, target, bytes);
    return true;
}

// After the rename the new file is in place; syncing its folder makes the rename itself
// survive a power cut. Some file systems refuse to sync a folder, which loses nothing here.
void syncFolder(const fs::path& target, std::size_t bytes) {
    const int fd = ::open(folderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    flushed(fd, WriteStep::FolderSynced, target, bytes);
    ::close(fd);
}

// The text flushed to disk in a temporary file beside target, left under the name it returns in
// name: 0, or the reason it could not be written, with nothing left behind. The file starts
// unnamed (O_TMPFILE) where the file system can: a writer killed before it names the file
// leaves nothing, and the flush of a file with no name yet does not sync the folder too (as a
// new named file's flush does on some file systems), which the rename's folder sync does once.
int writeTemporary(const fs::path& target, const std::string& text, std::string& name) {
    const int unnamed = unnamedFiles ? ::open(folderOf(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666) : -1;
    if (unnamed >= 0) {
        const bool written = writeAll(unnamed, text) && flushed(unnamed, WriteStep::DataSynced, target, text.size());
        const int err = errno;
        const bool named = written && nameUnnamed(unnamed, target, text.size(), name);
        ::close(unnamed);
        if (named) return 0;
        if (!written) return err;
    }
    const int fd = createTemporary(target, name);
    if (fd < 0) return errno;
    reached(WriteStep::Named, target, text.size());
    const bool written = writeAll(fd, text) && flushed(fd, WriteStep::DataSynced, target, text.size());
    const int err = errno;
    if (::close(fd) == 0 && written) return 0;
    ::unlink(name.c_str());
    return written ? errno : err;
}

}  // namespace

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    // A folder opens as a stream that reads nothing; it is no empty file.
    if (!in || fs::is_directory(path, ec)) throw ValueError(fmt::format("cannot read {}", path.string()));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw ValueError(fmt::format("cannot read {}", path.string()));
    return text.str();
}

void replace(const fs::path& path, const std::string& text) {
    removeLeftovers(path);
    std::string temporary;
    if (const int err = writeTemporary(path, text, temporary); err != 0) throwWriteError(err, path);
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        const int reason = errno;
        ::unlink(temporary.c_str());
        throwWriteError(reason, path);
    }
    reached(WriteStep::Renamed, path, text.size());
    syncFolder(path, text.size());
}

void useUnnamedFilesForTest(bool on) { unnamedFiles = on; }

void watchWritesForTest(WriteWatch watch) { writeWatch = std::move(watch); }

void append(const fs::path& path, const std::string& text) {
    removeLeftovers(path);
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << text;
    out.flush();
    if (!out) throw ValueError(fmt::format("cannot write {}", path.string()));
    reached(WriteStep::Appended, path, text.size());
}

}  // namespace base::textfile
