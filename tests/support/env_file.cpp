// Shell environment files of the test tools.
#include "support/env_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace testsupport {

// Builds the file beside its target, so the final rename stays within one folder and replaces path
// in one step.
void writePrivateFile(const std::string& path, const std::string& text) {
    const std::string partial = path + ".partial";
    ::unlink(partial.c_str());
    // O_EXCL refuses a file that reappeared after the unlink, whose mode might be wider than 0600.
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + partial + ": " + std::strerror(errno));
    ::close(fd);
    {
        std::ofstream out(partial, std::ios::trunc);
        out << text;
        if (!out.flush()) throw std::runtime_error("cannot write " + partial);
    }
    std::filesystem::rename(partial, path);
}

}  // namespace testsupport
