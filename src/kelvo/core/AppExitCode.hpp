// The process exit status that error lines turn into 40.
#pragma once

#include <optional>

namespace kelvo::core {

// Every AppExitCode is a view of the one process-wide instance: the first construction
// creates it with status 0, later ones see it unchanged.
class AppExitCode {
public:
    AppExitCode();
    int getStatus() const;
    // Plain store, no check: the last call wins.
    void setStatus(int status);

    // Tests only: back to "never constructed".
    static void resetForTest();

private:
    static inline std::optional<int> status_;
};

}  // namespace kelvo::core
