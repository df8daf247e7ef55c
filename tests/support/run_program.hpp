// Runs a program found on PATH as a child process and waits for it, for tests that compare with
// another tool.
#pragma once

#include <string>
#include <vector>

namespace quarvel::testing {

// The exit code of argv (argv[0] looked up on PATH), waited for on its own pid; -1 when it could
// not start or ended by a signal.
int run_program(std::vector<std::string> argv);

}  // namespace quarvel::testing
