// The package's signal that a step failed and left nothing of its own behind: what the
// caller pushed on the undo stack for that step is to be undone.
#pragma once

#include <stdexcept>

namespace ferrox::core {

class NorvalisRollbackException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace ferrox::core
