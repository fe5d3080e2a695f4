// SIGINT and SIGTERM held back while a change is half made.
#include "base/stopsignal.hpp"

#include <unistd.h>

#include <csignal>

namespace base::stopsignal {
namespace {

volatile std::sig_atomic_t noted = 0;
int depth = 0;
struct sigaction previousInt {};
struct sigaction previousTerm {};

void note(int sig) {
    if (noted != 0) return;
    noted = sig;
    static const char notice[] = "stop requested: the change in hand is finished first\n";
    // Only async-signal-safe calls here; a failed write cannot be helped.
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, notice, sizeof notice - 1);
}

}  // namespace

Hold::Hold() {
    if (depth++ > 0) return;
    struct sigaction action {};
    action.sa_handler = note;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // the requests in flight go on
    ::sigaction(SIGINT, &action, &previousInt);
    ::sigaction(SIGTERM, &action, &previousTerm);
}

Hold::~Hold() {
    if (--depth > 0) return;
    ::sigaction(SIGINT, &previousInt, nullptr);
    ::sigaction(SIGTERM, &previousTerm, nullptr);
}

int requested() { return noted; }

void resetForTest() { noted = 0; }

}  // namespace base::stopsignal
