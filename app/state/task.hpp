// Starting and finishing the one long task (an update or a repair), its progress reporting, and
// the effects of the page's pause, resume, cancel and rate-limit changes on it.
//
// At most one task is active: the check and the store happen under one hold of the active_task
// lock. Lock order: the Launcher's task_events, then active_task, then task_progress. Events are
// pushed after every Guarded lock is released, with task_events still held so that they reach the
// page in the order of the changes they tell.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/state/event_sink.hpp"
#include "app/state/launcher.hpp"
#include "core/base/error.hpp"
#include "core/install/progress.hpp"
#include "core/install/task_control.hpp"

namespace quarvel::state {

// Whether the run state lets a start or a change of the install go ahead, for a caller that holds
// the active_task lock (active is its value): refused "running" while the game runs (tested
// first), "busy" while a task is active (page_codes::refusal).
Status check_run_state(const Launcher& launcher, const install::TaskControlPtr& active);

// A new TaskControl made the active task, or check_run_state's refusal.
Result<install::TaskControlPtr> task_start_check(Launcher& launcher);

// Clears the progress snapshot and the active task together (both locks, in their order), so a
// late report of the finished task can never bring its progress back.
void finish_task(Launcher& launcher);

// Ends the active task: finish_task, then "task_done" with the payload, in the task_events order,
// so a progress or pause push under way at that moment is told before the end.
void end_task(Launcher& launcher, EventSink& sink, std::string payload_json);

// Sets the record's paused state; a paused task reads a speed of 0.
void mark_paused(install::TaskProgress& progress, bool paused);

// Pushes "progress" with the record's JSON text.
void emit_progress(EventSink& sink, const install::TaskProgress& progress);

struct ProgressTimings {
  // While the phase and the paused state stay the same and the phase is not complete, at most one
  // report is pushed per interval.
  std::chrono::milliseconds emit_interval{120};
};

// The progress reporter of one task: stores every report as the Launcher's progress snapshot and
// pushes "progress" through the 120 ms gate. Callable from any thread. A report from a task that is
// no longer the active one is dropped, so get_state never shows a task after its "task_done".
class ProgressReporter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  ProgressReporter(std::shared_ptr<Launcher> launcher, std::shared_ptr<EventSink> sink,
                   install::TaskControlPtr control, ProgressTimings timings = {},
                   Clock clock = std::chrono::steady_clock::now);

  void operator()(const install::TaskProgress& progress);

 private:
  struct Emitted {
    std::chrono::steady_clock::time_point at;
    std::string kind;
    bool paused;
  };

  std::shared_ptr<Launcher> launcher_;
  std::shared_ptr<EventSink> sink_;
  install::TaskControlPtr control_;
  ProgressTimings timings_;
  Clock clock_;
  std::optional<Emitted> last_;  // guarded by the Launcher's task_events
};

using ProgressReporterPtr = std::shared_ptr<ProgressReporter>;

ProgressReporterPtr make_progress_reporter(std::shared_ptr<Launcher> launcher,
                                           std::shared_ptr<EventSink> sink,
                                           install::TaskControlPtr control);

// The page's pause and resume: set or clear paused on the active task and, when a progress snapshot
// exists, mark it (pause also zeroes its speed) and push it at once, outside the gate, in the
// Launcher's task_events order (so a task that ends at that moment tells its end after this push).
// Nothing happens while no task is active.
void pause_task(Launcher& launcher, EventSink& sink);
void resume_task(Launcher& launcher, EventSink& sink);
// Sets cancelled and clears paused on the active task.
void cancel_task(Launcher& launcher);
// A new limitMBps: the shared rate limit and the active task's limit, in bytes per second.
void apply_rate_limit(Launcher& launcher, std::uint64_t limit_mbps);

}  // namespace quarvel::state
