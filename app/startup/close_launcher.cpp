// The orderly close and its exit thread.
#include "app/startup/close_launcher.hpp"

#include <fmt/format.h>

#include <thread>
#include <utility>

#include "app/startup/end_process.hpp"
#include "core/async/thread_task.hpp"

namespace quarvel::startup {

void close_launcher(app::ShellPtr shell, ExitTimings timings, EndProcess end) {
  shell->post([shell] {
    if (shell->main_window_exists()) {
      (void)shell->window(app::WindowOp::hide);  // a failed hide does not stop the exit
    }
  });
  if (!end) {
    end = [](int code) { end_process(code); };
  }
  auto started = async::background_threads().start(
      [shell = std::move(shell), timings, end = std::move(end)] {
        delayed_exit(shell, timings, end);
      },
      "exit thread");
  if (!started) {
    // The window is hidden already and nothing else would end the process: the fatal path does,
    // on the caller's thread.
    fatal(fmt::format("launcher: close: cannot start the exit thread: {}",
                      started.error().full_text()));
  }
}

void delayed_exit(const app::ShellPtr& shell, ExitTimings timings, const EndProcess& end) {
  std::this_thread::sleep_for(timings.before_request);
  shell->post([shell] { shell->request_exit(0); });
  std::this_thread::sleep_for(timings.before_end);
  end(0);
}

}  // namespace quarvel::startup
