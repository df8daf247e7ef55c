// get_state and check_server.
#include "app/commands/state_commands.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "app/commands/command_constants.hpp"
#include "app/commands/reply.hpp"
#include "app/commands/snapshot.hpp"
#include "app/remote/refresh_remote.hpp"
#include "core/log/log.hpp"

namespace quarvel::commands {

namespace {

// Times the building of the snapshot, then returns its text or its error; the other command awaits
// a single refresh and reports nothing back. The log lines are written before the failure is
// returned, so a failed first call also uses up the ready line.
std::int64_t whole_ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

std::atomic<bool>& first_state_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

asio::awaitable<Answer> get_state_command(state::LauncherPtr launcher,
                                          std::optional<std::uint64_t> news_rev,
                                          SnapshotEnv snapshot_env, StateClock clock) {
  const auto started = clock.now();
  auto building = state_snapshot(std::move(launcher), news_rev, std::move(snapshot_env));
  auto snapshot = co_await std::move(building);
  const auto ended = clock.now();
  std::atomic<bool>& first = clock.first_state ? *clock.first_state : first_state_flag();
  // The exchange returns the old value, so of several calls that finish together one sees false
  // and logs.
  if (!first.exchange(true))
    log::log_line(fmt::format("launcher: ui ready {} ms", whole_ms(ended - clock.start)));
  // Fractions are cut off: 500.9 ms counts as 500 and is not slow, 501 ms is.
  const std::int64_t took = whole_ms(ended - started);
  if (took > slow_get_state.count() || !snapshot)
    log::log_line(fmt::format("launcher: get_state {} ms ok={}", took, bool(snapshot)));
  if (!snapshot)
    co_return fail(std::move(snapshot.error()));
  co_return answer_value(*snapshot);
}

asio::awaitable<void> check_server_command(
    state::LauncherPtr launcher, std::function<asio::awaitable<void>(state::LauncherPtr)> refresh) {
  // An injected refresh is a parameter held by this coroutine, so it outlives the pass it started.
  auto pass = refresh ? refresh(std::move(launcher)) : remote::refresh_remote(std::move(launcher));
  co_await std::move(pass);
}

}  // namespace quarvel::commands
