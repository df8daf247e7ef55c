// The update and repair tasks: the start_update and start_repair command bodies, the first step
// that refreshes the remote data and takes the channel's manifest, the install engine's run (after
// the repair scan for a repair), and the "task_done" payloads with the page's failure codes.
//
// A start refuses with "running" or "busy" (task_start_check), otherwise makes the task's control
// the active one, reports the first progress record, starts the task on the async runtime and
// returns at once. The task holds the install folder's lock (".pmh/lock") from before its first
// write to its end, so a second launcher process gets "busy"; it clears the active task and the
// progress snapshot before it pushes "task_done", so a get_state in answer shows no task. Every
// failure is logged once: "launcher: {download|verify} failed: {full error text}". The page's code
// comes from the error's kind, never from its wording.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/state/event_sink.hpp"
#include "app/state/launcher.hpp"
#include "app/state/task.hpp"
#include "core/base/error.hpp"
#include "core/install/engine_env.hpp"
#include "core/json/writer.hpp"
#include "core/records/manifest.hpp"

namespace quarvel::tasks {

// The two task kinds as the page names them in "task_done".
inline constexpr std::string_view kind_download = "download";
inline constexpr std::string_view kind_verify = "verify";

// What the tasks run with. refresh is the remote refresh run before the task's first step
// (remote::refresh_remote unless a test hands its own).
struct TaskEnv {
  state::LauncherPtr launcher;
  std::shared_ptr<state::EventSink> sink;
  asio::any_io_executor executor;
  install::EngineEnv engine;
  std::function<asio::awaitable<void>(state::LauncherPtr)> refresh;
};

// The command bodies: none when the task started (the command replies null), else the refusal
// code ("running" or "busy").
std::optional<std::string> start_update(const TaskEnv& env);
std::optional<std::string> start_repair(const TaskEnv& env);

// The first step of both tasks: "cancelled" when cancelled before or after the refresh; the
// refresh awaited to its end, or for at most the known-manifest budget (3 s) when the channel's
// manifest is already known (then abandoned); a copy of the channel's manifest, "network" when
// there is none, "this build is not QUARVEL" (wrong_product) when it is another product's.
asio::awaitable<Result<records::Manifest>> update_driver_step(const TaskEnv& env,
                                                              install::TaskControlPtr control,
                                                              std::string channel);

asio::awaitable<void> update_task(TaskEnv env, install::TaskControlPtr control, std::string channel,
                                  state::ProgressReporterPtr reporter);
asio::awaitable<void> repair_task(TaskEnv env, install::TaskControlPtr control, std::string channel,
                                  state::ProgressReporterPtr reporter);

// The page's code for an error, from its kind: "cancelled", "disk-full", "hash-mismatch",
// "file-locked", "this build is not QUARVEL", "busy", else "network".
std::string_view failure_code(const Error& error);

// The failed or cancelled "task_done" payload ({"kind", "error"} or {"kind", "cancelled": true}),
// after the log line "launcher: {kind} failed: {full text}".
json::Sorted report_task_failure(std::string_view kind, const Error& error);

}  // namespace quarvel::tasks
