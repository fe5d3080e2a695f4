// Ctrl-C and SIGTERM as a request to stop at the next safe point.
#include "base/interrupt.hpp"

#include "base/error.hpp"

namespace base::interrupt {
namespace {

volatile std::sig_atomic_t noted_ = 0;

// SA_RESETHAND puts the default back for the second signal.
extern "C" void note(int sig) { noted_ = sig; }

// A signal the process was started to ignore (nohup, a background job) stays ignored.
void catchSignal(int sig, struct sigaction* previous) {
    sigaction(sig, nullptr, previous);
    if (previous->sa_handler == SIG_IGN) return;
    struct sigaction action {};
    action.sa_handler = note;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    sigaction(sig, &action, nullptr);
}

}  // namespace

StopSignals::StopSignals() {
    noted_ = 0;
    catchSignal(SIGINT, &previousInt_);
    catchSignal(SIGTERM, &previousTerm_);
}

StopSignals::~StopSignals() {
    sigaction(SIGINT, &previousInt_, nullptr);
    sigaction(SIGTERM, &previousTerm_, nullptr);
    noted_ = 0;
}

int noted() { return noted_; }

const char* signalName(int sig) { return sig == SIGTERM ? "SIGTERM" : "SIGINT"; }

void stopIfNoted() {
    if (noted_ != 0) throw Exit{kStoppedStatus};
}

void pause(clock::Seconds d) {
    clock::sleep(d, [] { return noted_ != 0; });
    stopIfNoted();
}

}  // namespace base::interrupt
