// The one lifecycle of a long task: its start, its folder lock, its one end.
#include "app/tasks/long_task.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "app/page_codes/page_codes.hpp"
#include "core/async/on_pool.hpp"
#include "core/async/spawn_logged.hpp"
#include "core/install/stale_temporaries.hpp"
#include "core/log/log.hpp"

namespace quarvel::tasks {
namespace {

// Carries a background job from its start to its closing event. run_long_task does the start check
// and the first progress report on the caller's side, then spawns the coroutine below, which owns
// the LongTask and awaits the body. A result, a returned error and an escaped exception all become
// one payload and meet at end(), which gives back what the task held.
asio::awaitable<void> long_task(LongTask task, LongTaskKind kind, LongTaskBody body) {
  Result<json::Sorted> out = fail(ErrorKind::other, "{} did not run", kind.what);
  try {
    out = co_await body(task);
  } catch (...) {
    // Caught so that end() below is still reached; skipping it would leave the task active and the
    // page without its closing event.
    out = fail(escaped_error(kind.what, std::current_exception()));
  }
  json::Sorted payload;
  if (out) {
    payload = std::move(*out);
    payload["kind"] = kind.name;
  } else {
    payload = report_task_failure(kind.name, out.error());
  }
  task.end(payload);
}

}  // namespace

LongTask::LongTask(TaskEnv env, install::TaskControlPtr control, std::string channel,
                   state::ProgressReporterPtr reporter)
    : env_(std::move(env)),
      control_(std::move(control)),
      channel_(std::move(channel)),
      reporter_(std::move(reporter)) {}

// The sink holds its own copy of the reporter pointer, not this, so it can still be called after
// end() has reset reporter_.
install::ProgressSink LongTask::progress_sink() const {
  return [reporter = reporter_](const install::TaskProgress& p) { (*reporter)(p); };
}

asio::awaitable<Status> LongTask::lock_install_folder(std::filesystem::path install_dir) {
  // With the lock held no write into the folder is under way: what killed atomic writes left
  // behind goes now.
  auto work = [dir = std::move(install_dir)] {
    auto lock = install::lock_install_folder(dir);
    // Only the lock's holder may remove temporaries: without the lock they may belong to a write
    // still under way. A failed removal does not fail the task.
    if (lock)
      (void)install::remove_stale_temporaries(dir);
    return lock;
  };
  auto locked =
      co_await async::on_pool(env_.engine.blocking, std::move(work), "lock task", *control_);
  if (!locked)
    co_return fail(std::move(locked.error()));
  lock_ = std::move(*locked);
  co_return Status{};
}

void LongTask::end(const json::Sorted& payload) {
  reporter_.reset();
  // The folder is let go before the task is: a task started at once after the end finds it free.
  lock_.reset();
  state::end_task(*env_.launcher, *env_.sink, json::write_compact(payload));
}

json::Sorted report_task_failure(std::string_view kind, const Error& error) {
  log::log_line(fmt::format("launcher: {} failed: {}", kind, error.full_text()));
  const std::string code = page_codes::page_code(error);
  if (code == page_codes::cancelled.text)
    return json::Sorted{{"kind", kind}, {"cancelled", true}};
  return json::Sorted{{"kind", kind}, {"error", code}};
}

// The texts behind kind must outlive the task, since the coroutine keeps views of them; string
// literals do.
Status run_long_task(const TaskEnv& env, LongTaskKind kind, LongTaskBody body) {
  auto check = state::task_start_check(*env.launcher);
  if (!check)
    return fail(std::move(check.error()));
  install::TaskControlPtr control = std::move(*check);
  std::string channel =
      env.launcher->settings.with([](const state::Settings& s) { return s.channel; });
  auto reporter = state::make_progress_reporter(env.launcher, env.sink, control);
  // Reported before the spawn, so it comes ahead of any progress from the body.
  install::TaskProgress first;
  first.kind = std::string(kind.first_phase);
  (*reporter)(first);
  LongTask task(env, std::move(control), std::move(channel), std::move(reporter));
  async::spawn_logged(env.executor, long_task(std::move(task), kind, std::move(body)),
                      std::string(kind.what));
  return {};
}

}  // namespace quarvel::tasks
