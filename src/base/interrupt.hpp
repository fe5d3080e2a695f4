// Ctrl-C and SIGTERM as a request to stop at the next safe point, for a command that must leave
// its files whole and say where it stopped.
#pragma once

#include <csignal>

#include "base/clock.hpp"

namespace base::interrupt {

// While one lives, SIGINT and SIGTERM are noted instead of ending the process; a second one
// ends it as usual, for an operator who will not wait. At its end the handling before it comes
// back and the note is cleared.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    struct sigaction previousInt_ {};
    struct sigaction previousTerm_ {};
};

// The signal noted (SIGINT or SIGTERM), 0 while none was.
int noted();

// "SIGINT" or "SIGTERM".
const char* signalName(int sig);

// Exit status of a command stopped by a noted signal.
inline constexpr int kStoppedStatus = 130;

// Ends the command with base::Exit{kStoppedStatus} once a signal was noted.
void stopIfNoted();

// Waits, or less once a signal is noted, and then ends the command as stopIfNoted does.
void pause(clock::Seconds d);

}  // namespace base::interrupt
