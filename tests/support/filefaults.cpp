// Ways to make file writes fail, for tests of what a failed write leaves behind.
#include "support/filefaults.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <stdexcept>

namespace testsupport {
namespace {

// Two scopes provoke write failures through the kernel: one takes away a folder's write bits
// together with the capability that ignores them, the other caps the size of files. Both save the
// earlier setting on entry and put it back in the destructor.
struct Capabilities {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
};

Capabilities currentCapabilities() {
    Capabilities caps;
    if (::syscall(SYS_capget, &caps.header, caps.data) != 0) throw std::runtime_error("capget failed");
    return caps;
}

void setEffective(unsigned effective) {
    Capabilities caps = currentCapabilities();
    // Only the effective set changes; the permitted set keeps the capability, which lets the
    // destructor raise it again.
    caps.data[0].effective = effective;
    if (::syscall(SYS_capset, &caps.header, caps.data) != 0) throw std::runtime_error("capset failed");
}

}  // namespace

ReadOnlyFolder::ReadOnlyFolder(std::string path) : path_(std::move(path)) {
    savedEffective_ = currentCapabilities().data[0].effective;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_write | std::filesystem::perms::group_write |
                                            std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::remove);
    // With CAP_DAC_OVERRIDE, as root usually has, writes would succeed despite the missing write
    // bits.
    setEffective(savedEffective_ & ~(1u << CAP_DAC_OVERRIDE));
}

ReadOnlyFolder::~ReadOnlyFolder() {
    setEffective(savedEffective_);
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_write, std::filesystem::perm_options::add,
                                 ignored);
}

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
    if (::getrlimit(RLIMIT_FSIZE, &saved_) != 0) throw std::runtime_error("getrlimit failed");
    // By default SIGXFSZ ends the process; ignored, the write past the limit fails with EFBIG
    // instead.
    savedHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    // The hard limit stays, so the soft one can be raised back without privilege.
    limited.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &limited) != 0) throw std::runtime_error("setrlimit failed");
}

FileSizeLimit::~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, savedHandler_);
}

}  // namespace testsupport
