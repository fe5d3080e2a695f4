// The process exit status that error lines turn into 40.
#include "kelvo/core/AppExitCode.hpp"

namespace kelvo::core {

AppExitCode::AppExitCode() {
    if (!status_) status_ = 0;
}

int AppExitCode::getStatus() const { return status_.value_or(0); }

void AppExitCode::setStatus(int status) { status_ = status; }

void AppExitCode::resetForTest() { status_.reset(); }

}  // namespace kelvo::core
