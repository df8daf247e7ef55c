// The update and repair tasks, their start, their first step and their "task_done" payloads.
#include "app/tasks/update_tasks.hpp"

#include <fmt/format.h>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <span>
#include <vector>

#include "app/remote/refresh_remote.hpp"
#include "app/state/route.hpp"
#include "core/async/async.hpp"
#include "core/async/on_pool.hpp"
#include "core/install/install_run.hpp"
#include "core/install/progress_ticker.hpp"
#include "core/records/manifest_check.hpp"
#include "core/repair/repair_scan.hpp"

namespace quarvel::tasks {
namespace {

using async::cancelled_error;

asio::awaitable<Result<json::Sorted>> update_body(LongTask& task) {
  const TaskEnv& env = task.env();
  auto manifest = co_await update_driver_step(env, task.control(), task.channel());
  if (!manifest)
    co_return fail(std::move(manifest.error()));
  auto context = state::install_context(*env.launcher, task.channel(), task.control());
  auto locked = co_await task.lock_install_folder(context->install_dir);
  if (!locked)
    co_return fail(std::move(locked.error()));
  auto stats = co_await install::run_install(context, std::move(*manifest), task.progress_sink(),
                                             env.engine);
  if (!stats)
    co_return fail(std::move(stats.error()));
  co_return json::Sorted{{"report", install::task_stats_json(*stats)}};
}

asio::awaitable<Result<json::Sorted>> repair_body(LongTask& task) {
  const TaskEnv& env = task.env();
  const install::TaskControlPtr& control = task.control();
  auto manifest = co_await update_driver_step(env, control, task.channel());
  if (!manifest)
    co_return fail(std::move(manifest.error()));
  auto context = state::install_context(*env.launcher, task.channel(), control);
  auto locked = co_await task.lock_install_folder(context->install_dir);
  if (!locked)
    co_return fail(std::move(locked.error()));
  const install::Counter bytes = install::new_counter();
  const install::Counter files = install::new_counter();
  std::uint64_t total_bytes = 0;
  const records::SharedManifest& release = *manifest;
  for (const auto& f : release->files)
    total_bytes += f.size;
  auto ticker = install::start_progress_ticker(
      {env.executor, control, task.progress_sink(), env.engine.limits, env.engine.now},
      {std::string(install::phase_verify), total_bytes, release->files.size(), bytes, files});
  // The scan holds the shared release while it reads it: no second copy of the file list.
  auto scan_work = [dir = context->install_dir, control, bytes, files, release,
                    limits = env.engine.limits] {
    const std::span<const records::FileEntry> entries(release->files);
    return repair::verify_installed_files(dir, *control, entries, *bytes, *files, limits);
  };
  auto scanned =
      co_await async::on_pool(env.engine.blocking, std::move(scan_work), "verify task", *control);
  co_await ticker.stop();
  if (!scanned)
    co_return fail(std::move(scanned.error()));
  std::vector<std::string> repaired = std::move(*scanned);
  auto stats = co_await install::run_install(context, release, task.progress_sink(), env.engine);
  if (!stats)
    co_return fail(std::move(stats.error()));
  co_return json::Sorted{{"repaired", repaired.size()},
                         {"files", repaired},
                         {"report", install::task_stats_json(*stats)}};
}

}  // namespace

Status start_update(const TaskEnv& env) {
  return run_long_task(env, {kind_download, install::phase_prepare, "update task"}, update_body);
}

Status start_repair(const TaskEnv& env) {
  return run_long_task(env, {kind_verify, install::phase_verify, "repair task"}, repair_body);
}

asio::awaitable<Result<records::SharedManifest>> update_driver_step(const TaskEnv& env,
                                                                    install::TaskControlPtr control,
                                                                    std::string channel) {
  if (control->cancelled())
    co_return fail(cancelled_error());
  state::Launcher& launcher = *env.launcher;
  const bool known = launcher.manifests.with(
      [&](const std::map<std::string, records::SharedManifest>& m) { return m.contains(channel); });
  std::function<asio::awaitable<void>(state::LauncherPtr)> refresh = env.refresh;
  if (!refresh)
    refresh = [](state::LauncherPtr l) { return remote::refresh_remote(std::move(l)); };
  // At the deadline (with a known manifest) or at a cancel the refresh is abandoned; what it
  // stored so far stays.
  const auto budget = known ? env.engine.limits.known_manifest_refresh_budget
                            : std::chrono::milliseconds(std::chrono::hours(24 * 365));
  // Named first: GCC 12 mishandles awaitables made inside the co_await expression of a race.
  auto refreshing = refresh(env.launcher);
  // Which end came first does not matter: the manifests below say what the refresh stored.
  auto raced = async::with_deadline(std::move(refreshing), budget, *control);
  co_await std::move(raced);
  if (control->cancelled())
    co_return fail(cancelled_error());
  // The task's release is the one held now: a later refresh replaces the held pointer, never the
  // release this task reads.
  records::SharedManifest manifest =
      launcher.manifests.with([&](const std::map<std::string, records::SharedManifest>& m) {
        const auto found = m.find(channel);
        return found == m.end() ? records::SharedManifest() : found->second;
      });
  if (!manifest)
    co_return fail(ErrorKind::network, "no release of channel {} from any content source", channel);
  if (auto product = records::check_product(*manifest); !product)
    co_return fail(std::move(product.error()));
  co_return manifest;
}

}  // namespace quarvel::tasks
