// Whole text files: read, replaced atomically, appended.
#include "base/textfile.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "base/error.hpp"

namespace fs = std::filesystem;

namespace base::textfile {

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ValueError(fmt::format("cannot read {}", path.string()));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw ValueError(fmt::format("cannot read {}", path.string()));
    return text.str();
}

void replace(const fs::path& path, const std::string& text) {
    const fs::path tmp = path.parent_path() / fmt::format(".{}.{}.tmp", path.filename().string(), ::getpid());
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) {
            std::error_code ignored;
            fs::remove(tmp, ignored);
            throw ValueError(fmt::format("cannot write {}", path.string()));
        }
    }
    std::error_code ec;
    fs::rename(tmp, path, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        throw ValueError(fmt::format("cannot write {}: {}", path.string(), ec.message()));
    }
}

void append(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << text;
    out.flush();
    if (!out) throw ValueError(fmt::format("cannot write {}", path.string()));
}

}  // namespace base::textfile
