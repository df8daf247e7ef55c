// The end of a game run: how it ended (LastExit), the crash fallback, the relay suggestion from the
// game log, the crash report hook, the end-of-game "game" event, and then the launcher window back
// or the launcher closed.
//
// game_session_watch runs for every end: on the game's own watch thread for a game that ran, on the
// blocking pool for one that ended within the start-up check. It takes the last-exit and settings
// locks one at a time and reads the game log with no lock held; it saves settings.json at most
// once. Events go through the state's sink and window requests through Shell::post, so both reach
// the UI thread in the order they were made.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/shell/shell.hpp"
#include "app/state/event_sink.hpp"
#include "app/state/launcher.hpp"
#include "core/json/writer.hpp"
#include "core/platform/spawn.hpp"

namespace quarvel::game_watch {

// The event names of a game run.
inline constexpr std::string_view event_game = "game";
inline constexpr std::string_view event_suggest_relay = "suggest_relay";

// What the game's end needs from the rest of the program. close_launcher ends the launcher (hides
// window "main", then exits); start_crash_report starts the crash report task and returns at once.
struct GameEndEnv {
  state::LauncherPtr launcher;
  app::ShellPtr shell;
  std::shared_ptr<state::EventSink> sink;
  std::function<void()> close_launcher;
  std::function<void()> start_crash_report;
};

// How waiting for the game came out: its end, or the OS error of the wait.
using ExitResult = std::variant<platform::ChildExit, int>;

// The result bits of game_session_watch.
inline constexpr std::uint32_t flag_crashed = 1U << 0;
inline constexpr std::uint32_t flag_fallback = 1U << 8;
inline constexpr std::uint32_t flag_relay = 1U << 16;
inline constexpr std::uint32_t flag_report = 1U << 24;
// The bits that ask for the player's attention (the report bit alone does not).
inline constexpr std::uint32_t attention_flags = flag_crashed | flag_fallback | flag_relay;

// What part of the game log is searched, and for what.
inline constexpr std::uint64_t game_log_search_bytes = 262'144;
inline constexpr std::string_view network_timeout_text = "[net] disconnected: Timeout";

// The LastExit record: {"code", "compat", "crashed", "signal"}; code and signal are null when
// unknown (a failed wait has neither; a death by a signal has no code). Crashed: a nonzero code or
// a signal.
json::Sorted last_exit_json(const ExitResult& result, bool compat);

// Records the end, switches crashFallback on for a crash in "auto" mode with the full renderer,
// suggests the relay when the route is "direct" and the game log's last 256 KiB show the network
// time-out, saves the settings once when either changed, pushes "suggest_relay" (before) and the
// end-of-game "game" event, and starts the crash report when crashReports is on. Returns the bits.
[[nodiscard]] std::uint32_t game_session_watch(const GameEndEnv& env, const ExitResult& result,
                                               bool compat, bool start_failed);

// What the play flow hands to the watch thread.
struct GameWatch {
  GameEndEnv env;
  platform::Child child;
  std::uint32_t pid = 0;
  bool compat = false;
  bool auto_close = false;  // autoCloseOnLaunch when the game was started
  // Ready once the play flow has pushed {"running":true} and made its window request; the watch
  // begins only then, so the end of the game is never reported before its start.
  std::shared_future<void> start;
};

// The body of the game's watch thread: waits for the end, clears the game-running flag, runs the
// session end, then unminimizes window "main" (autoCloseOnLaunch off), or shows, unminimizes and
// focuses it when the end needs attention, or closes the launcher.
void game_watch_thread(GameWatch watch);

// Posts one request on window "main" to the UI thread, done only when the window exists; a failure
// is ignored.
void post_window_ops(const app::ShellPtr& shell, std::vector<app::WindowOp> ops);

}  // namespace quarvel::game_watch
