// Entry point shared by every test executable.
#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
    // SIGINT and SIGTERM take their default action, as a shell leaves them for a command it runs
    // in the foreground: a test run started in the background of a script has SIGINT ignored, and
    // a command keeps ignoring a signal it was started to ignore, so the tests of a stop would
    // see none.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
