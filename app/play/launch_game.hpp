// The play flow: the page command "play" from the claim of the game-running flag to a game that
// runs (watched by its own thread), ended at once, or could not start.
//
// The claim happens under the active_task lock, so a game start and an update or repair start
// exclude each other; "busy" is tested before "running". From the claim on, a RunningGuard clears
// the flag on every failure and on the two ends within the start-up check; it is disarmed only when
// the game still runs, and the watch thread clears the flag at the game's end. The flow runs as a
// coroutine on the async runtime: the launch request is asynchronous, the start-up check and the
// session work of an early end run on the blocking pool, the watch of a running game on a thread
// of its own for that game (one of core/async's background threads). Settings are copied once
// (channel, route, autoCloseOnLaunch), so the launch code's API, the game's API and the relay host
// always belong to one route.
//
// Not a long task of tasks/long_task.hpp: play claims the game-running flag, not a task slot (so
// an update refused "running" while the game runs, and play refused "busy" while a task is
// active, are the two sides of one run-state rule); its command answers when the game runs or
// could not start, rather than at once; and the running game's end belongs to the watch thread
// (game_watch), which tells the page itself. There is no progress, pause or cancel.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/game_watch/game_watch.hpp"
#include "app/state/launcher.hpp"
#include "app/system/graphics_mode.hpp"
#include "core/async/executors.hpp"
#include "core/launch/game_process.hpp"

namespace quarvel::play {

struct PlayEnv {
  game_watch::GameEndEnv end;
  async::PoolExecutor blocking;  // the blocking-thread pool
  // Awaited before the launch request, so the machine class is known and a slow first query
  // cannot age the launch code. Its result is the Launcher's.
  std::function<asio::awaitable<void>(state::LauncherPtr)> machine_description;
  // The graphics mode of this start, asked after the machine description is known.
  std::function<system::GraphicsChoice(state::Launcher&)> graphics;
  std::chrono::milliseconds startup_check = launch::startup_check_timeout;
};

// Sets the game-running flag back to false when dropped while armed. Disarmed once, when the game
// runs and its watch thread takes over the clearing.
class RunningGuard {
 public:
  explicit RunningGuard(state::LauncherPtr launcher) : launcher_(std::move(launcher)) {}
  ~RunningGuard() {
    if (armed_)
      launcher_->game_running.store(false);
  }
  RunningGuard(const RunningGuard&) = delete;
  RunningGuard& operator=(const RunningGuard&) = delete;
  void disarm() { armed_ = false; }

 private:
  state::LauncherPtr launcher_;
  bool armed_ = true;
};

// The six variables handed to the game, in order: QUARVEL_, OSKIRA_, PELLMARSH_ each with
// LAUNCH_CODE and API.
std::vector<std::pair<std::string, std::string>> game_env(const std::string& launch_code,
                                                          const std::string& api_base);

// Clears the pending join code when it still equals the code used for the start.
void take_join_code(state::Launcher& launcher, const std::optional<std::string>& used);

// The command body: done when the game runs or ended cleanly at once, else the failure the page's
// code is made from: refusals "busy", "running", "not-installed", "session-expired" (also when
// the service refused the session, which is then dropped), an installed build of another product
// (wrong_product), the launch-code request's own failure, and "start-failed" over the failure its
// log line told (the program could not be made executable or started, the start-up check failed,
// the game ended at once with an error, its watch could not start).
[[nodiscard]] asio::awaitable<Status> launch_game(PlayEnv env);

}  // namespace quarvel::play
