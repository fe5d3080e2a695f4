// Ways to make file writes fail, for tests of what a failed write leaves behind.
#pragma once

#include <sys/resource.h>

#include <string>

namespace testsupport {

// A folder this process cannot create files in, even when the tests run as root: the folder
// loses its write permissions and the calling thread the capability that overrides them, both
// until the guard ends.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(std::string path);
    ~ReadOnlyFolder();
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

private:
    std::string path_;
    unsigned savedEffective_ = 0;
};

// A full disk: while the guard lives, a write that would make any file longer than `bytes`
// fails with EFBIG after the bytes that fit (the signal such a write raises is ignored).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    void (*savedHandler_)(int) = nullptr;
};

}  // namespace testsupport
