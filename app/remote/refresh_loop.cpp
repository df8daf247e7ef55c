// The periodic remote refresh loop and its start.
#include "app/remote/refresh_loop.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "app/remote/refresh_remote.hpp"
#include "core/async/spawn_logged.hpp"

namespace quarvel::remote {
namespace {

asio::awaitable<void> timer_sleep(std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor, period);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// Worked out from the errors held at the time of the call, so the last pass decides the next wait:
// with the default timings, one failing channel gives 10 seconds, and 60 return once its entry is
// erased.
std::chrono::milliseconds refresh_period(const state::Launcher& launcher,
                                         const RemoteTimings& timings) {
  const bool failing = launcher.channel_errors.with(
      [](const std::map<std::string, std::string>& errors) { return !errors.empty(); });
  return failing ? timings.short_period : timings.period;
}

asio::awaitable<void> remote_refresh_loop(std::shared_ptr<state::EventSink> sink,
                                          state::LauncherPtr launcher, RefreshOptions options,
                                          LoopHooks hooks) {
  if (!hooks.sleep)
    hooks.sleep = &timer_sleep;
  if (!hooks.pass) {
    // Captures copies, as the loop itself goes on reading launcher and options.timings after this.
    hooks.pass = [launcher, options]() { return refresh_remote(launcher, options); };
  }

  // The first pass runs without the task and game checks below, and the event follows it whether
  // or not the pass stored anything.
  co_await hooks.pass();
  sink->emit(state::event_remote, "null");

  for (;;) {
    co_await hooks.sleep(refresh_period(*launcher, options.timings));
    // Looked at after the sleep, so a task begun during the wait is seen. The lambda hands out
    // only a bool, and the lock is free again before the pass starts.
    const bool task_active =
        launcher->active_task.with([](const install::TaskControlPtr& t) { return t != nullptr; });
    if (task_active)
      continue;
    // Skipping goes back to the sleep, so the next pass comes a full period later, not as soon as
    // the game ends.
    if (launcher->game_running.load())
      continue;
    co_await hooks.pass();
  }
}

void start_remote_refresh_loop(const async::SerialExecutor& executor,
                               std::shared_ptr<state::EventSink> sink,
                               state::LauncherPtr launcher) {
  async::spawn_logged(executor, remote_refresh_loop(std::move(sink), std::move(launcher)),
                      "remote refresh loop");
}

}  // namespace quarvel::remote
