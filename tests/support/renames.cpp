// Files renamed into a folder, and files opened there, while a scope lives, through inotify.
#include "support/renames.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testsupport {

RenamesInto::RenamesInto(const std::filesystem::path& folder, bool opens)
    : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    // The kernel merges an event into an identical one before it: with each rename's own
    // source name between them, the renames onto one name stay apart, and so do the opens of
    // one file with each one's close between them.
    const uint32_t mask = IN_MOVED_FROM | IN_MOVED_TO | (opens ? IN_OPEN | IN_CLOSE : 0);
    if (fd_ < 0 || inotify_add_watch(fd_, folder.c_str(), mask) < 0)
        throw std::runtime_error("cannot watch " + folder.string() + ": " + std::strerror(errno));
}

RenamesInto::~RenamesInto() { ::close(fd_); }

void RenamesInto::readEvents() {
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd_, buffer, sizeof buffer);
        if (got <= 0) return;
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->mask & IN_Q_OVERFLOW) throw std::runtime_error("too many renames to count");
            if ((event->mask & IN_MOVED_TO) && event->len > 0) names_.emplace_back(event->name);
            if ((event->mask & IN_OPEN) && event->len > 0) opened_.emplace_back(event->name);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

int RenamesInto::count(const std::string& name) {
    readEvents();
    return static_cast<int>(std::count(names_.begin(), names_.end(), name));
}

int RenamesInto::opens(const std::string& name) {
    readEvents();
    return static_cast<int>(std::count(opened_.begin(), opened_.end(), name));
}

}  // namespace testsupport
