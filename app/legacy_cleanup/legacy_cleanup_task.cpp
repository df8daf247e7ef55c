// The legacy clean-up task, its status and event, and the acknowledgement of its notice.
#include "app/legacy_cleanup/legacy_cleanup_task.hpp"

#include <fmt/format.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "core/async/on_pool.hpp"
#include "core/async/spawn_logged.hpp"
#include "core/json/writer.hpp"
#include "core/log/log.hpp"
#include "legacy/ack_notice.hpp"
#include "legacy/legacy_env.hpp"
#include "legacy/migration_record.hpp"

namespace quarvel::legacy_cleanup {
namespace {

using state::LegacyCleanupStatus;

constexpr std::string_view state_idle = "idle";
constexpr std::string_view state_running = "running";
constexpr std::string_view state_blocked = "blocked";
constexpr std::string_view state_done = "done";

// Suspends the calling coroutine on its own executor, so no thread is held during the wait.
asio::awaitable<void> timer_wait(std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor, period);
  co_await timer.async_wait(asio::use_awaitable);
}

std::filesystem::path current_install_dir(const state::Launcher& launcher) {
  // The lambda returns the path by value, so the caller gets a copy that stays valid after the
  // lock is released.
  return launcher.settings.with([](const state::Settings& s) { return s.install_dir; });
}

// Writes the status under its lock, then pushes it once the lock is released.
void publish(state::Launcher& launcher, state::EventSink& sink, LegacyCleanupStatus status) {
  launcher.legacy_cleanup.set(status);
  sink.emit(event_legacy_cleanup, legacy_cleanup_payload(status));
}

// Takes the freed bytes and the notice flag from the record, so that the status and the event
// agree with it; only the state word is the caller's choice.
void publish(state::Launcher& launcher, state::EventSink& sink, std::string_view state,
             const legacy::MigrationState& record) {
  publish(launcher, sink,
          LegacyCleanupStatus{std::string(state), record.freed_bytes, record.notice_pending});
}

// The finished status: "done" while the notice waits for the player, else "idle".
std::string_view finished_state(const legacy::MigrationState& record) {
  return record.notice_pending ? state_done : state_idle;
}

// A pass's own result, kept apart from an exception that escapes it (on_pool's error).
struct PassReport {
  Result<legacy::CleanupOutcome> outcome;
};

asio::awaitable<Result<legacy::MigrationState>> load_on_pool(async::PoolExecutor pool,
                                                             legacy::LegacyEnv env) {
  // The job owns its environment, because it runs on a pool thread and must not depend on the
  // caller's copy.
  auto job = [env = std::move(env)]() { return legacy::load_migration_state(env); };
  co_return co_await async::on_pool(std::move(pool), std::move(job), "load the migration record");
}

}  // namespace

std::string legacy_cleanup_payload(const LegacyCleanupStatus& status) {
  json::Ordered payload;
  payload["state"] = status.state;
  payload["freedBytes"] = status.freed_bytes;
  payload["noticePending"] = status.notice_pending;
  return json::write_compact(payload);
}

asio::awaitable<void> legacy_cleanup_task(async::PoolExecutor pool,
                                          std::shared_ptr<state::EventSink> sink,
                                          state::LauncherPtr launcher, CleanupTaskHooks hooks) {
  // An empty hook is filled in here, so the loop below can call both without testing them.
  if (!hooks.pass) {
    hooks.pass = [](const legacy::LegacyEnv& env) { return legacy::run_legacy_cleanup(env); };
  }
  if (!hooks.wait)
    hooks.wait = &timer_wait;

  const legacy::LegacyEnv env =
      legacy::build_legacy_env(launcher->data_dir, current_install_dir(*launcher));
  // If the record cannot be loaded, the task ends before any pass and leaves the status as it was,
  // without an event.
  auto record = co_await load_on_pool(pool, env);
  if (!record) {
    log::log_line(
        fmt::format("launcher: legacy cleanup join error: {}", record.error().full_text()));
    co_return;
  }
  // A finished clean-up needs no pass, but its status is still published: "done" while the notice
  // is pending, "idle" once it has been acknowledged.
  if (record->done) {
    publish(*launcher, *sink, finished_state(*record), *record);
    co_return;
  }

  for (;;) {
    // Only the state word changes here; the freed bytes and the notice flag keep their values from
    // the round before. The lambda returns a copy, so the event is sent with the lock released.
    const LegacyCleanupStatus running = launcher->legacy_cleanup.with([](LegacyCleanupStatus& s) {
      s.state = std::string(state_running);
      return s;
    });
    sink->emit(event_legacy_cleanup, legacy_cleanup_payload(running));

    legacy::LegacyEnv pass_env = env;
    // The install directory is read again in each round, since it may change during the wait
    // between passes. Adding it to a fresh copy of env keeps the directory known at the start and
    // does not pile up those of earlier rounds.
    pass_env.more_protected_subtrees.push_back(current_install_dir(*launcher));
    // The hook is copied, not moved, because a blocked pass needs it again in the next round.
    auto job = [pass = hooks.pass, pass_env = std::move(pass_env)]() {
      return PassReport{pass(pass_env)};
    };
    auto report = co_await async::on_pool(pool, std::move(job), "legacy cleanup pass");
    if (!report) {
      log::log_line(
          fmt::format("launcher: legacy cleanup join error: {}", report.error().full_text()));
      co_return;
    }
    const Result<legacy::CleanupOutcome>& outcome = report->outcome;
    // Here the job itself ran and the pass returned an error, unlike the check above, which covers
    // the pool call.
    if (!outcome) {
      log::log_line(
          fmt::format("launcher: legacy cleanup failed: {}", outcome.error().full_text()));
      // The record is read anew because the failed pass has handed back no state to publish. If
      // that read fails too, a default record stands in, and the state is "idle" either way.
      auto now = co_await load_on_pool(pool, env);
      publish(*launcher, *sink, state_idle, now ? *now : legacy::MigrationState{});
      co_return;
    }
    switch (outcome->end) {
      case legacy::CleanupEnd::blocked:
        publish(*launcher, *sink, state_blocked, outcome->state);
        co_await hooks.wait(hooks.timings.retry_period);
        // Continues the for loop, not the switch: a blocked clean-up is tried again after each
        // retry period, for as long as it stays blocked.
        continue;
      case legacy::CleanupEnd::completed:
        // A pass that has just completed is published as "done" whatever its notice flag says;
        // only the already_done case below chooses between "done" and "idle".
        publish(*launcher, *sink, state_done, outcome->state);
        co_return;
      case legacy::CleanupEnd::already_done:
        publish(*launcher, *sink, finished_state(outcome->state), outcome->state);
        co_return;
    }
    co_return;
  }
}

void start_legacy_cleanup(async::Runtime& runtime, std::shared_ptr<state::EventSink> sink,
                          state::LauncherPtr launcher) {
  // The coroutine runs on the runtime's executor and sends its file work to the pool. It takes
  // both pointers by value, so its frame keeps the sink and the launcher alive after this function
  // returns.
  async::spawn_logged(runtime.executor(),
                      legacy_cleanup_task(runtime.pool(), std::move(sink), std::move(launcher)),
                      "legacy cleanup");
}

void ack_legacy_cleanup_notice(state::Launcher& launcher) {
  const legacy::LegacyEnv env =
      legacy::build_legacy_env(launcher.data_dir, current_install_dir(launcher));
  (void)legacy::ack_legacy_notice(env);
  // Only the notice flag in memory is cleared; the state word stays as it is and no event is
  // pushed from here.
  launcher.legacy_cleanup.with([](LegacyCleanupStatus& s) { s.notice_pending = false; });
}

}  // namespace quarvel::legacy_cleanup
