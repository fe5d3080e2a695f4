// Large test files and the peak memory an operation costs, for tests that bound what a
// transfer holds at once.
#pragma once

#include <cstddef>
#include <string>

namespace testsupport {

// Writes bytes copies of fill to path, a block at a time.
void writeFilledFile(const std::string& path, std::size_t bytes, char fill);

// Growth of this process's peak resident memory (Linux /proc) since construction.
class PeakMemory {
public:
    // Restarts the kernel's peak count from the current resident size.
    PeakMemory();
    long growthKb() const;

private:
    long startKb_;
};

}  // namespace testsupport
