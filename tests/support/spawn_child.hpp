// Starts the programs a test needs (a display server, a test service, a program under test, a
// helper) so that none outlives the test: the kernel kills each child (SIGKILL) as soon as the
// thread that started it ends, however the test process ends (an assertion, an abort, a signal,
// SIGKILL), and the child carries the test run's marker so that the test command can find what
// was left.
//
// Start children from the thread that owns them for their whole life (the test's main thread for
// a suite's fixture): a child started from a worker thread ends with that thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::testing {

// The environment variable that marks every process of one run of the test command (set by
// scripts/test.sh); a child given an environment of its own gets it too.
inline constexpr std::string_view test_run_marker = "QUARVEL_TEST_RUN";

struct SpawnOptions {
  // Exactly these "NAME=value" entries (plus the run's marker); none: the test's own environment.
  std::optional<std::vector<std::string>> env;
  // Where standard output and standard error go (created 0600); empty: the test's own.
  std::filesystem::path output;
  bool append_output = false;  // append to output instead of replacing it
  // The child's working folder; empty: the test's own.
  std::filesystem::path working_dir;
  // In a process group of its own (whose id is its pid), so that it and its own children can be
  // signalled together.
  bool own_group = false;
};

// Starts argv (the program found through PATH when it holds no '/') with standard input on
// /dev/null, every signal at its default action and none blocked. The child's pid; throws
// std::runtime_error with the reason when the program cannot be started.
pid_t spawn_child(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Waits up to timeout for the child pid to end and reaps it: its exit code, or minus the signal
// that ended it; none while it still runs after timeout (or when pid is no child of this process).
std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds timeout);

// Kills the child pid (SIGKILL) and reaps it: minus the signal that ended it (or its exit code,
// when it had ended already), as wait_child gives them.
int kill_child(pid_t pid);

// Ends the child pid: asks it to stop (SIGTERM), waits up to grace, then kills it (kill_child).
// Its exit code or minus the signal that ended it, as wait_child gives them.
int stop_child(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(5));

}  // namespace quarvel::testing
