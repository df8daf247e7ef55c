// The play flow: the page command "play" from the claim of the game-running flag to a game that
// runs (watched by its own thread), ended at once, or could not start.
//
// The claim happens under the active_task lock, so a game start and an update or repair start
// exclude each other; "busy" is tested before "running". From the claim on, a RunningGuard clears
// the flag on every failure and on the two ends within the start-up check; it is disarmed only when
// the game still runs, and the watch thread clears the flag at the game's end. The flow runs as a
// coroutine on the async runtime: the launch request is asynchronous, the start-up check and the
// session work of an early end run on the blocking pool, the watch of a running game on a thread
// of its own. Settings are copied once (channel, route, autoCloseOnLaunch), so the launch code's
// API, the game's API and the relay host always belong to one route.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/state/launcher.hpp"
#include "app/system/game_watch.hpp"
#include "app/system/graphics_mode.hpp"
#include "core/launch/game_process.hpp"

namespace quarvel::tasks {

// The play flow's own codes (an installed build of another product, the service's codes and
// "network"/"http-{}" come from page_code).
inline constexpr std::string_view code_not_installed = "not-installed";
inline constexpr std::string_view code_start_failed = "start-failed";

struct PlayEnv {
  system::GameEndEnv end;
  asio::any_io_executor blocking;  // the blocking-thread pool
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

// The command body: none on success, else the code the page gets.
[[nodiscard]] asio::awaitable<std::optional<std::string>> launch_game(PlayEnv env);

}  // namespace quarvel::tasks
