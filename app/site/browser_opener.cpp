// The browser opener: xdg-open started through the one process starter, reaped by its own pid.
#include "app/site/browser_opener.hpp"

#include <string>
#include <utility>

#include "core/async/thread_task.hpp"

namespace quarvel::site {

namespace {

// Waits for the one child and lets it go. When no thread can be made the child is not waited
// for: it stays a zombie until the launcher ends, which costs one process-table entry and opens
// no page twice.
void reap(platform::Child child, const OpenerEnded& ended) {
  (void)async::background_threads().start(
      [child = std::move(child), ended]() mutable {
        const pid_t pid = child.pid();
        if (auto exit = platform::wait_end(child); exit && ended)
          ended(pid, *exit);
      },
      "browser opener reaper");
}

}  // namespace

Opener browser_opener(OpenerEnded ended) {
  return [ended = std::move(ended)](const std::string& url) -> Status {
    auto child = platform::spawn_process({.program = std::string(browser_program),
                                          .working_dir = {},
                                          .arguments = {url},
                                          .environment = {},
                                          .search_path = true});
    if (!child)
      return fail(Error(fmt::format("start {}", browser_program)).caused_by(child.error().text));
    reap(std::move(*child), ended);
    return {};
  };
}

}  // namespace quarvel::site
