// The update and repair tasks, their start, their first step and their "task_done" payloads.
#include "app/tasks/update_tasks.hpp"

#include <fmt/format.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <span>
#include <variant>

#include "app/remote/refresh_remote.hpp"
#include "app/state/route.hpp"
#include "core/repair/repair_scan.hpp"
#include "core/async/spawn_logged.hpp"
#include "core/async/async.hpp"
#include "core/install/install_lock.hpp"
#include "core/install/install_run.hpp"
#include "core/install/progress_ticker.hpp"
#include "core/log/log.hpp"
#include "core/records/manifest_check.hpp"

namespace quarvel::tasks {
namespace {

using namespace asio::experimental::awaitable_operators;

Error cancelled_error() {
  return Error("cancelled", ErrorKind::cancelled);
}

install::ProgressSink sink_of(const state::ProgressReporterPtr& reporter) {
  return [reporter](const install::TaskProgress& p) { (*reporter)(p); };
}

// The clean end of a task: the reporter gone, the active task and its progress cleared, then
// "task_done" with the payload.
void end_task(const TaskEnv& env, state::ProgressReporterPtr& reporter,
              const json::Sorted& payload) {
  reporter.reset();
  state::finish_task(*env.launcher);
  env.sink->emit(state::event_task_done, json::write_compact(payload));
}

// The install folder's lock, taken on the blocking pool.
asio::awaitable<Result<install::InstallLock>> lock_folder(const TaskEnv& env,
                                                          const std::filesystem::path& dir) {
  auto work = [dir] { return install::lock_install_folder(dir); };
  auto locked = co_await async::on_pool(env.engine.blocking, std::move(work), "lock task");
  if (!locked)
    co_return fail(std::move(locked.error()));
  co_return std::move(*locked);
}

std::optional<std::string> start_task(const TaskEnv& env, bool repair) {
  auto check = state::task_start_check(*env.launcher);
  if (auto* code = std::get_if<std::string>(&check))
    return *code;
  install::TaskControlPtr control = std::get<install::TaskControlPtr>(std::move(check));
  std::string channel =
      env.launcher->settings.with([](const state::Settings& s) { return s.channel; });
  auto reporter = state::make_progress_reporter(env.launcher, env.sink, control);
  install::TaskProgress first;
  first.kind = std::string(repair ? install::phase_verify : install::phase_prepare);
  (*reporter)(first);
  if (repair) {
    async::spawn_logged(env.executor, repair_task(env, control, std::move(channel), reporter),
                          "repair task");
  } else {
    async::spawn_logged(env.executor, update_task(env, control, std::move(channel), reporter),
                          "update task");
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> start_update(const TaskEnv& env) {
  return start_task(env, false);
}

std::optional<std::string> start_repair(const TaskEnv& env) {
  return start_task(env, true);
}

asio::awaitable<Result<records::Manifest>> update_driver_step(const TaskEnv& env,
                                                              install::TaskControlPtr control,
                                                              std::string channel) {
  if (control->cancelled())
    co_return fail(cancelled_error());
  state::Launcher& launcher = *env.launcher;
  const bool known = launcher.manifests.with(
      [&](const std::map<std::string, records::Manifest>& m) { return m.contains(channel); });
  std::function<asio::awaitable<void>(state::LauncherPtr)> refresh = env.refresh;
  if (!refresh)
    refresh = [](state::LauncherPtr l) { return remote::refresh_remote(std::move(l)); };
  // At the deadline (with a known manifest) or at a cancel the refresh is abandoned; what it
  // stored so far stays.
  const auto budget = known ? env.engine.limits.known_manifest_refresh_budget
                            : std::chrono::milliseconds(std::chrono::hours(24 * 365));
  // Named first: GCC 12 mishandles awaitables made inside the co_await expression of a race.
  auto refreshing = refresh(env.launcher);
  // The token's sleep ends at the cancel, or when the refresh ended first.
  auto waiting = control->sleep(budget);
  (void)co_await (std::move(refreshing) || std::move(waiting));
  if (control->cancelled())
    co_return fail(cancelled_error());
  auto manifest = launcher.manifests.with(
      [&](const std::map<std::string, records::Manifest>& m) -> std::optional<records::Manifest> {
        const auto found = m.find(channel);
        if (found == m.end())
          return std::nullopt;
        return records::clone_manifest(found->second);
      });
  if (!manifest)
    co_return fail(ErrorKind::network, "network");
  if (manifest->game != records::manifest_game)
    co_return fail(ErrorKind::wrong_product, "this build is not QUARVEL");
  co_return std::move(*manifest);
}

asio::awaitable<void> update_task(TaskEnv env, install::TaskControlPtr control, std::string channel,
                                  state::ProgressReporterPtr reporter) {
  Result<install::TaskStats> stats = fail(ErrorKind::other, "update task did not run");
  try {
    auto manifest = co_await update_driver_step(env, control, channel);
    if (!manifest) {
      stats = fail(std::move(manifest.error()));
    } else {
      auto context = state::install_context(*env.launcher, channel, control);
      auto lock = co_await lock_folder(env, context->install_dir);
      if (!lock)
        stats = fail(std::move(lock.error()));
      else
        stats = co_await install::run_install(context, std::move(*manifest), sink_of(reporter),
                                              env.engine);
    }
  } catch (...) {
    stats = fail(escaped_error("update task", std::current_exception()));
  }
  const json::Sorted payload =
      stats ? json::Sorted{{"kind", kind_download}, {"report", install::task_stats_json(*stats)}}
            : report_task_failure(kind_download, stats.error());
  end_task(env, reporter, payload);
}

asio::awaitable<void> repair_task(TaskEnv env, install::TaskControlPtr control, std::string channel,
                                  state::ProgressReporterPtr reporter) {
  Result<install::TaskStats> stats = fail(ErrorKind::other, "repair task did not run");
  std::vector<std::string> repaired;
  try {
    auto manifest = co_await update_driver_step(env, control, channel);
    if (!manifest) {
      stats = fail(std::move(manifest.error()));
    } else {
      auto context = state::install_context(*env.launcher, channel, control);
      auto lock = co_await lock_folder(env, context->install_dir);
      if (!lock) {
        stats = fail(std::move(lock.error()));
      } else {
        const install::Counter bytes = install::new_counter();
        const install::Counter files = install::new_counter();
        std::uint64_t total_bytes = 0;
        for (const auto& f : manifest->files)
          total_bytes += f.size;
        auto ticker = install::start_progress_ticker(
            env.executor, control, std::string(install::phase_verify), total_bytes,
            manifest->files.size(), bytes, files, sink_of(reporter), env.engine.limits);
        auto scan_work = [dir = context->install_dir, control, bytes, files,
                          entries = manifest->files, limits = env.engine.limits] {
          return repair::verify_installed_files(dir, *control, entries, *bytes, *files, limits);
        };
        auto scanned =
            co_await async::on_pool(env.engine.blocking, std::move(scan_work), "verify task");
        co_await ticker.stop();
        if (!scanned) {
          stats = fail(std::move(scanned.error()));
        } else {
          repaired = std::move(*scanned);
          stats = co_await install::run_install(context, std::move(*manifest), sink_of(reporter),
                                                env.engine);
        }
      }
    }
  } catch (...) {
    stats = fail(escaped_error("repair task", std::current_exception()));
  }
  json::Sorted payload;
  if (stats) {
    payload = json::Sorted{{"kind", kind_verify},
                           {"repaired", repaired.size()},
                           {"files", repaired},
                           {"report", install::task_stats_json(*stats)}};
  } else {
    payload = report_task_failure(kind_verify, stats.error());
  }
  end_task(env, reporter, payload);
}

std::string_view failure_code(const Error& error) {
  switch (error.kind()) {
    case ErrorKind::cancelled:
      return "cancelled";
    case ErrorKind::disk_full:
      return "disk-full";
    case ErrorKind::hash_mismatch:
      return "hash-mismatch";
    case ErrorKind::file_locked:
      return "file-locked";
    case ErrorKind::wrong_product:
      return "this build is not QUARVEL";
    case ErrorKind::busy:
      return "busy";
    default:
      return "network";
  }
}

json::Sorted report_task_failure(std::string_view kind, const Error& error) {
  log::log_line(fmt::format("launcher: {} failed: {}", kind, error.full_text()));
  const std::string_view code = failure_code(error);
  if (code == "cancelled")
    return json::Sorted{{"kind", kind}, {"cancelled", true}};
  return json::Sorted{{"kind", kind}, {"error", code}};
}

}  // namespace quarvel::tasks
