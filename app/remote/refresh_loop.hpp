// The periodic remote refresh: one pass at start, one "remote" event after it, then a pass every
// period (the short one while a channel's manifest fails), none while a task is active or the game
// runs.
//
// One loop per process, started once by the application's set-up step and never stopped. It runs
// as its own task on the async runtime; it takes the channel_errors and active_task locks one at
// a time, never across the sleep or the pass, and reads game_running without a lock. A skipped
// pass does not shorten the next wait. The sleep and the pass are injectable, so tests drive the
// loop without waiting for real.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "app/remote/remote_options.hpp"
#include "app/state/event_sink.hpp"
#include "app/state/launcher.hpp"
#include "core/async/executors.hpp"

namespace quarvel::remote {

struct LoopHooks {
  // Waits for the given time (default: a timer on the task's executor).
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> sleep;
  // One pass (default: refresh_remote with the loop's options).
  std::function<asio::awaitable<void>()> pass;
};

// Never returns (short of an exception from an injected hook, which ends it).
asio::awaitable<void> remote_refresh_loop(std::shared_ptr<state::EventSink> sink,
                                          state::LauncherPtr launcher, RefreshOptions options = {},
                                          LoopHooks hooks = {});

// The period of the next wait: short while channel_errors holds an entry.
std::chrono::milliseconds refresh_period(const state::Launcher& launcher,
                                         const RemoteTimings& timings);

// Starts the loop on the executor as a task nobody awaits; an exception that escapes it is logged
// ("launcher: remote refresh loop: {}").
void start_remote_refresh_loop(const async::SerialExecutor& executor,
                               std::shared_ptr<state::EventSink> sink, state::LauncherPtr launcher);

}  // namespace quarvel::remote
