// The legacy clean-up task: the clean-up passes in the background at start-up, their status for
// the page, and the acknowledgement of the clean-up notice.
//
// The task reads the install folder (settings lock) and the migration record once at its start;
// when the record is done it publishes the finished status and ends. Otherwise it runs one pass
// at a time on the blocking pool, and while the earlier game runs waits retry_period on a timer
// (no thread held) before the next. Each pass gets the settings' install folder as it is then as
// one more protected folder. Every status change is written under the status lock and then, after
// the lock is released, pushed as the event "legacy_cleanup" with the payload
// {"state","freedBytes","noticePending"}. A pass's error is logged ("launcher: legacy cleanup
// failed: {}"), the status goes to "idle" with the record on disk, and the task ends; an exception
// escaping a pass is logged ("launcher: legacy cleanup join error: {}") and ends the task with no
// further change. Runs on the serial runtime; the pass and the record's loads on its pool.
//
// Not a long task of tasks/long_task.hpp: the launcher starts it by itself at start-up, and it
// runs beside an update or repair instead of excluding them (it takes no task slot, so the page is
// never refused "busy" because of it; the passes protect the install folder instead). The page
// follows it through its own status and event, never "progress", and its end is no "task_done".
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/state/event_sink.hpp"
#include "app/state/launcher.hpp"
#include "core/async/executors.hpp"
#include "core/async/runtime.hpp"
#include "legacy/cleanup_run.hpp"

namespace quarvel::legacy_cleanup {

inline constexpr std::string_view event_legacy_cleanup = "legacy_cleanup";

struct CleanupTimings {
  // The wait after a pass found the earlier game running.
  std::chrono::milliseconds retry_period{5000};
};

struct CleanupTaskHooks {
  // One pass (default: legacy::run_legacy_cleanup), called on the pool.
  std::function<Result<legacy::CleanupOutcome>(const legacy::LegacyEnv&)> pass;
  // The wait between passes (default: a timer on the task's executor).
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> wait;
  CleanupTimings timings;
};

// The event's payload: compact JSON, keys in this order.
std::string legacy_cleanup_payload(const state::LegacyCleanupStatus& status);

// The task; ends by itself. pool is where the passes run.
asio::awaitable<void> legacy_cleanup_task(async::PoolExecutor pool,
                                          std::shared_ptr<state::EventSink> sink,
                                          state::LauncherPtr launcher, CleanupTaskHooks hooks = {});

// Starts the task on the runtime as a task nobody awaits (what escapes it is logged,
// "launcher: legacy cleanup: {}"). The first of the start-up tasks of the set-up hook.
void start_legacy_cleanup(async::Runtime& runtime, std::shared_ptr<state::EventSink> sink,
                          state::LauncherPtr launcher);

// The body of ack_legacy_cleanup_notice: clears the pending notice in the record (built from the
// data folder and the settings' install folder as they are now; a failed save is dropped) and in
// the status, leaving its state. Pushes no event. Blocking file work on the caller's thread.
void ack_legacy_cleanup_notice(state::Launcher& launcher);

}  // namespace quarvel::legacy_cleanup
