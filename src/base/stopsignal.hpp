// SIGINT and SIGTERM held back while a change is half made: the work in hand (putting back
// what was taken down, above all) is finished before the command stops.
#pragma once

namespace base::stopsignal {

// While one lives, SIGINT and SIGTERM only note that a stop was asked for (the first one
// writes a notice on standard error) and the process goes on; the dispositions from before
// come back when the last one ends. Holds nest. A noted stop stays noted after they end.
class Hold {
public:
    Hold();
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
};

// The signal that asked for a stop while a hold was on; 0 for none.
int requested();

// Tests only: forgets a noted stop.
void resetForTest();

}  // namespace base::stopsignal
