// The package's JSON state files: read whole, written whole and atomically.
#include "ferrox/lib/jsonfile.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "base/error.hpp"

namespace ferrox::lib {

std::optional<base::Dict> readJsonFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (!std::filesystem::exists(path)) return std::nullopt;
        throw std::runtime_error(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
    }
    std::ostringstream text;
    text << in.rdbuf();
    try {
        return base::Dict::parse(text.str());
    } catch (const base::Dict::parse_error& e) {
        throw base::ValueError(fmt::format("{} is not valid JSON: {}", path, e.what()));
    }
}

void writeJsonFile(const std::string& path, const base::Dict& value) {
    const std::filesystem::path target(path);
    if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path());
    std::string temp = path + ".tmp-XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) throw std::runtime_error(fmt::format("cannot write {}: {}", path, std::strerror(errno)));
    const std::string text = base::jsonIndented(value) + "\n";
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    const bool complete = written == text.size() && ::fsync(fd) == 0;
    const int saved = errno;
    ::close(fd);
    if (!complete || std::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        throw std::runtime_error(
            fmt::format("cannot write {}: {}", path, std::strerror(complete ? errno : saved)));
    }
}

}  // namespace ferrox::lib
