// The orderly close after a clean hand-off to the game: window "main" disappears at once, and a
// thread of its own ends the process.
//
// close_launcher may be called from any thread; it posts the hide to the UI thread and starts an
// exit thread (one of the background threads of core/async, which nobody awaits), which is not a
// task of the async runtime, so it still ends the process when the runtime or the UI thread is
// busy. Two calls start two exit threads; the first to finish ends the process with code 0. When
// the system cannot start the thread, close_launcher takes the fatal path (its log line
// "launcher: close: cannot start the exit thread: {why}", exit code 101) and does not return.
#pragma once

#include <chrono>
#include <functional>

#include "app/shell/shell.hpp"

namespace quarvel::startup {

struct ExitTimings {
  // From the hide to the exit request.
  std::chrono::milliseconds before_request{60};
  // From the exit request to the direct end, when the event loop has not ended the process.
  std::chrono::milliseconds before_end{1500};
};

// How the exit thread ends the process (end_process; tests observe it instead).
using EndProcess = std::function<void(int code)>;

void close_launcher(app::ShellPtr shell, ExitTimings timings = {}, EndProcess end = {});

// The exit thread's body: waits, asks the shell to exit with code 0 (posted to the UI thread),
// waits again and ends the process with code 0.
void delayed_exit(const app::ShellPtr& shell, ExitTimings timings, const EndProcess& end);

}  // namespace quarvel::startup
