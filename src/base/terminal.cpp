// Reading a secret from the terminal without echo.
#include "base/terminal.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace base::terminal {
namespace {

// Echo off on the terminal while the password is typed, back on however reading ends.
class EchoOff {
public:
    explicit EchoOff(int fd) : fd_(fd) {
        if (tcgetattr(fd_, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        active_ = tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
    }
    ~EchoOff() {
        if (active_) tcsetattr(fd_, TCSAFLUSH, &saved_);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

// One line from fd, without its line end; nullopt at end of input before a line end.
std::optional<std::string> readLine(int fd) {
    std::string line;
    char c = 0;
    for (;;) {
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "reading the password");
        if (n == 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
        if (c == '\n') return line;
        line += c;
    }
}

}  // namespace

std::string readPassword(const std::string& prompt) {
    // The controlling terminal when there is one, so a redirected stdin or stdout cannot
    // see the password; without one, standard input and error.
    const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    const int in = tty >= 0 ? tty : STDIN_FILENO;
    const int out = tty >= 0 ? tty : STDERR_FILENO;
    std::optional<std::string> line;
    {
        EchoOff echoOff(in);
        [[maybe_unused]] const ssize_t shown = write(out, prompt.data(), prompt.size());
        line = readLine(in);
    }
    if (tty >= 0) close(tty);
    if (!line) throw std::runtime_error("end of input at the password prompt");
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return *line;
}

}  // namespace base::terminal
