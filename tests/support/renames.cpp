// Files renamed into a folder while a scope lives, through inotify.
#include "support/renames.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testsupport {

RenamesInto::RenamesInto(const std::filesystem::path& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    // The kernel merges an event into an identical one before it: with each rename's own
    // source name between them, the renames onto one name stay apart.
    if (fd_ < 0 || inotify_add_watch(fd_, folder.c_str(), IN_MOVED_FROM | IN_MOVED_TO) < 0)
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
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

int RenamesInto::count(const std::string& name) {
    readEvents();
    return static_cast<int>(std::count(names_.begin(), names_.end(), name));
}

}  // namespace testsupport
