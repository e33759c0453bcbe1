// Runs one of the project's programs and collects what it printed and its exit status.
#pragma once

#include <string>

namespace zuka::testing {

struct Run {
    int status;  // exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
};

// The path of a built program (bin/NAME under the build folder).
std::string program(const std::string& name);

// Runs the shell command line and waits at most timeout_ms, killing it after that.
Run run(const std::string& command, int timeout_ms = 20000);

}  // namespace zuka::testing
