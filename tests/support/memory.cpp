// Large test files and the peak memory an operation costs, for tests that bound what a
// transfer holds at once.
#include "support/memory.hpp"

#include <algorithm>
#include <fstream>

namespace testsupport {
namespace {

// kB from a line of /proc/self/status.
long statusKb(const std::string& field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

}  // namespace

void writeFilledFile(const std::string& path, std::size_t bytes, char fill) {
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 16, fill);
    for (std::size_t left = bytes; left > 0;) {
        auto n = std::min(left, block.size());
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

PeakMemory::PeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets VmHWM to the current VmRSS
    startKb_ = statusKb("VmRSS");
}

long PeakMemory::growthKb() const { return statusKb("VmHWM") - startKb_; }

}  // namespace testsupport
