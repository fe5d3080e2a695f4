// Exit requests and the typed errors that propagate through the system.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace base {

// Ends a command early with the given status. Deliberately not a std::exception, so
// the "absorb any failure" guards (catch std::exception) never swallow it.
struct Exit {
    int status = 1;
};

// A dictionary key that is not there; what() is the key in quotes, as a reader expects.
class KeyError : public std::runtime_error {
public:
    explicit KeyError(const std::string& key);
    const std::string& key() const { return key_; }

private:
    std::string key_;
};

class ValueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TypeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An error that says more than its message: lines shown after it, each on a line of its own.
class Noted {
public:
    virtual ~Noted() = default;
    virtual const std::vector<std::string>& notes() const = 0;
};

// The notes of e; none when it is no Noted error.
std::vector<std::string> notesOf(const std::exception& e);

// Runs a command body: Exit gives its status, any other exception prints its message and its
// notes on stderr and gives 1. Used by every runner in src/cmd/.
int runCommand(const std::function<int()>& body);

}  // namespace base
