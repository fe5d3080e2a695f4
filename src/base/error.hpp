// Exit requests and the typed errors that propagate through the system.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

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

// Runs a command body: Exit gives its status, any other exception prints its message
// on stderr and gives 1. Used by every runner in src/cmd/.
int runCommand(const std::function<int()>& body);

}  // namespace base
