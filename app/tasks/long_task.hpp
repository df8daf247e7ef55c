// The one lifecycle of the page's long tasks (update and repair): run_long_task.
//
// A start is refused "running" or "busy" (task_start_check), otherwise makes the task's control
// the active one, reports the first progress record, starts the task on the async runtime and
// returns at once. The task's body runs with a LongTask: its control, channel and progress
// reporter, and the install folder's lock (".pmh/lock"), which the body takes before its first
// write and the lifecycle lets go of before the end. Whatever the body does, the task ends exactly
// once: an exception that escapes it becomes its Error ("{kind.what}: {text}"), the active task
// and the progress snapshot are cleared, the lock is let go of, and then one "task_done" is
// pushed: the body's payload with "kind", or report_task_failure's. So a get_state in answer to
// "task_done" shows no task, and a start in answer to it finds the folder free.
//
// The other long-running work of the launcher (the legacy clean-up, the self-update, play and the
// crash report) holds no task slot, pushes no "progress" and ends with no "task_done"; each says in
// its header why it runs apart. What all of them share with these tasks is the runtime and
// async::spawn_logged for an exception that escapes.
#pragma once

#include <asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/state/event_sink.hpp"
#include "app/state/launcher.hpp"
#include "app/state/task.hpp"
#include "core/async/executors.hpp"
#include "core/base/error.hpp"
#include "core/install/engine_env.hpp"
#include "core/install/install_lock.hpp"
#include "core/install/progress_ticker.hpp"
#include "core/json/writer.hpp"

namespace quarvel::tasks {

// What the tasks run with. refresh is the remote refresh run before the first step of the update
// and repair tasks (remote::refresh_remote unless a test hands its own).
struct TaskEnv {
  state::LauncherPtr launcher;
  std::shared_ptr<state::EventSink> sink;
  async::SerialExecutor executor;
  install::EngineEnv engine;
  std::function<asio::awaitable<void>(state::LauncherPtr)> refresh;
};

// What a long task is: its name in "task_done" ("download"), the phase of its first progress
// record, and its name in the log and in an escaped exception's error ("update task").
struct LongTaskKind {
  std::string_view name;
  std::string_view first_phase;
  std::string_view what;
};

// One running task, as its body sees it. Lives on the task's coroutine; its members are the
// body's to read.
class LongTask {
 public:
  LongTask(TaskEnv env, install::TaskControlPtr control, std::string channel,
           state::ProgressReporterPtr reporter);

  const TaskEnv& env() const { return env_; }
  const install::TaskControlPtr& control() const { return control_; }
  const std::string& channel() const { return channel_; }
  // Reports to the task's progress reporter, from any thread.
  install::ProgressSink progress_sink() const;

  // Takes the install folder's lock on the blocking pool and holds it to the task's end. Errors:
  // busy when another launcher holds it, or the file system's.
  [[nodiscard]] asio::awaitable<Status> lock_install_folder(std::filesystem::path install_dir);

  // The end of the task: the reporter gone, the active task and its progress cleared, the lock
  // let go of, then "task_done" with the payload. Called once, by the lifecycle.
  void end(const json::Sorted& payload);

 private:
  TaskEnv env_;
  install::TaskControlPtr control_;
  std::string channel_;
  state::ProgressReporterPtr reporter_;
  std::optional<install::InstallLock> lock_;
};

// A task's body: its success payload (the fields beside "kind"), or the Error it failed with.
using LongTaskBody = std::function<asio::awaitable<Result<json::Sorted>>(LongTask&)>;

// The failed or cancelled "task_done" payload ({"kind", "error": page_code} or {"kind",
// "cancelled": true}), after the log line "launcher: {kind} failed: {full text}": the one place a
// task's failure is logged and made the page's code.
json::Sorted report_task_failure(std::string_view kind, const Error& error);

// The command body of a long task: done when the task started (the command replies null), else
// the start's refusal ("running" or "busy", page_codes::refusal).
[[nodiscard]] Status run_long_task(const TaskEnv& env, LongTaskKind kind, LongTaskBody body);

}  // namespace quarvel::tasks
