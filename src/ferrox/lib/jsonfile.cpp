// The package's JSON state files: read whole, written whole and atomically.
#include "ferrox/lib/jsonfile.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/statefile.hpp"

namespace ferrox::lib {

std::optional<base::Dict> readJsonFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // A failed open has two meanings: no file is the normal first run and gives nullopt, while
        // a file that exists but cannot be opened throws, so existing state is not mistaken for
        // none.
        if (!std::filesystem::exists(path)) return std::nullopt;
        throw std::runtime_error(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
    }
    std::ostringstream text;
    text << in.rdbuf();
    try {
        // A file of zero bytes is a parse error as well, so it ends as the ValueError below and
        // not as nullopt.
        return base::Dict::parse(text.str());
    } catch (const base::Dict::parse_error& e) {
        throw base::ValueError(fmt::format("{} is not valid JSON: {}", path, e.what()));
    }
}

void writeJsonFile(const std::string& path, const base::Dict& value) {
    const std::filesystem::path target(path);
    // A bare name such as memento.json has no parent path and needs no folder. Otherwise the
    // folder must exist before the write, because the temporary file is made in it.
    if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path());
    base::writeJsonFileAtomically(path, value, base::FinalNewline::Yes);
}

}  // namespace ferrox::lib
