// State files written whole and atomically.
#include "base/statefile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/error.hpp"

namespace base {
namespace {

[[noreturn]] void throwWriteError(int err, const std::string& path) {
    throw std::system_error(err, std::generic_category(), "cannot write " + path);
}

// Opened with O_EXCL under a name no other writer uses, so two writers of one file never
// share a temporary file; the kernel applies the umask to 0666 as for any new file.
int createTemporary(const std::filesystem::path& target, std::string& name) {
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    for (int attempt = 0;; ++attempt) {
        name = (folder / fmt::format(".{}.{}.{}.tmp", target.filename().string(), ::getpid(), counter++)).string();
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST || attempt == 100) return fd;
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

// After the rename the new file is in place; syncing its folder makes the rename itself
// survive a power cut. Some file systems refuse to sync a folder, which loses nothing here.
void syncFolder(const std::filesystem::path& target) {
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

void requireJsonValue(const Dict& v, const std::string& path) {
    if (v.is_number_float() && !std::isfinite(v.get<double>()))
        throw ValueError(fmt::format("cannot write {}: {} is no JSON number", path, v.get<double>()));
    if (v.is_binary()) throw ValueError(fmt::format("cannot write {}: binary data is no JSON value", path));
    if (v.is_structured())
        for (const Dict& item : v) requireJsonValue(item, path);
}

}  // namespace

void writeFileAtomically(const std::string& path, std::string_view text) {
    std::string temporary;
    const int fd = createTemporary(path, temporary);
    if (fd < 0) throwWriteError(errno, path);
    const bool written = writeAll(fd, text) && ::fsync(fd) == 0;
    const int err = errno;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
        const int reason = !written ? err : errno;
        ::unlink(temporary.c_str());
        throwWriteError(reason, path);
    }
    syncFolder(path);
}

void writeJsonFileAtomically(const std::string& path, const Dict& value, FinalNewline end) {
    requireJsonValue(value, path);
    writeFileAtomically(path, jsonIndented(value) + (end == FinalNewline::Yes ? "\n" : ""));
}

}  // namespace base
