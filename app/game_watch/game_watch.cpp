// The session end of a game run and the watch thread of a running game.
#include "app/game_watch/game_watch.hpp"

#include <fmt/format.h>

#include "app/state/settings.hpp"
#include "core/log/log.hpp"
#include "core/report/file_tail.hpp"

namespace quarvel::game_watch {
namespace {

constexpr std::string_view direct_route = "direct";
constexpr std::string_view auto_graphics = "auto";

std::string optional_text(const std::optional<std::uint64_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

const platform::ChildExit* exit_of(const ExitResult& result) {
  return std::get_if<platform::ChildExit>(&result);
}

bool crashed_of(const ExitResult& result) {
  const auto* exit = exit_of(result);
  // A failed wait holds an int and no ChildExit, so it does not count as a crash. Code 0 without a
  // signal gives false; code 1, or any signal, gives true.
  return exit != nullptr && (exit->signal.has_value() || exit->code.value_or(0) != 0);
}

// Whether the game log's tail holds the network time-out; false without a log.
bool log_shows_timeout() {
  const auto path = report::game_log_path();
  if (!path)
    return false;
  const auto tail = report::read_file_tail(*path, game_log_search_bytes);
  return tail && tail->text.find(network_timeout_text) != std::string::npos;
}

}  // namespace

json::Sorted last_exit_json(const ExitResult& result, bool compat) {
  json::Sorted out = json::Sorted::object();
  const auto* exit = exit_of(result);
  out["code"] = exit && exit->code ? json::Sorted(*exit->code) : json::Sorted(nullptr);
  out["compat"] = compat;
  out["crashed"] = crashed_of(result);
  out["signal"] = exit && exit->signal ? json::Sorted(*exit->signal) : json::Sorted(nullptr);
  return out;
}

std::uint32_t game_session_watch(const GameEndEnv& env, const ExitResult& result, bool compat,
                                 bool start_failed) {
  state::Launcher& launcher = *env.launcher;
  const auto* exit = exit_of(result);
  const std::optional<std::uint64_t> code =
      exit && exit->code ? std::optional<std::uint64_t>(*exit->code) : std::nullopt;
  const std::optional<std::uint64_t> signal =
      exit && exit->signal ? std::optional<std::uint64_t>(*exit->signal) : std::nullopt;
  const bool crashed = crashed_of(result);
  log::log_line(fmt::format("launcher: game ended code={} signal={} crashed={} compat={}",
                            optional_text(code), optional_text(signal), crashed, compat));
  json::Sorted last_exit = last_exit_json(result, compat);
  launcher.last_exit.set(last_exit);

  // The two values are copied out so that the settings lock is free again before the log is read,
  // which can mean 262,144 bytes of file access.
  const auto [route, suggested] = launcher.settings.with([](const state::Settings& s) {
    return std::pair<std::string, bool>(s.route, s.relay_suggested);
  });
  // The cheap tests stand first, so the log is read only on the direct route and while no relay
  // has been suggested yet.
  const bool found = route == direct_route && !suggested && log_shows_timeout();

  std::uint32_t flags = crashed ? flag_crashed : 0;
  launcher.settings.with([&](state::Settings& s) {
    if (crashed) {
      // An earlier fallback leaves the flag bit clear, so a later crash neither reports a new
      // fallback nor causes another save for it.
      if (!compat && s.graphics_mode == auto_graphics && !s.crash_fallback) {
        s.crash_fallback = true;
        flags |= flag_fallback;
      }
      if (s.crash_reports)
        flags |= flag_report;
    }
    // Route and suggestion are tested again because the settings may have changed while the log
    // was read without the lock.
    if (s.route == direct_route && !s.relay_suggested && found) {
      s.relay_suggested = true;
      flags |= flag_relay;
    }
  });
  if (flags & flag_relay)
    log::log_line("launcher: the game log has a network timeout: suggest the relay");
  // Only these two bits stand for changed settings; a crash or a report alone has nothing to save.
  if (flags & (flag_fallback | flag_relay))
    // A failed save keeps the choice in memory; the next change saves the file again.
    (void)state::save_settings(launcher.data_dir, launcher.settings);
  if (flags & flag_relay)
    env.sink->emit(event_suggest_relay, "null");
  json::Sorted event = json::Sorted::object();
  event["code"] = last_exit["code"];
  event["crashed"] = crashed;
  event["fallback"] = (flags & flag_fallback) != 0;
  event["running"] = false;
  event["startFailed"] = start_failed;
  env.sink->emit(event_game, json::write_compact(event));
  if ((flags & flag_report) && env.start_crash_report)
    env.start_crash_report();
  // A first crash with the full renderer in "auto" mode, with crash reports on and no relay hint,
  // returns bits 0, 8 and 24, that is 0x01000101.
  return flags;
}

void post_window_ops(const app::ShellPtr& shell, std::vector<app::WindowOp> ops) {
  // The closure owns its ShellPtr and its list, since the caller may have returned before it runs.
  // Whether the window exists is asked inside it, as the window may go away between the post and
  // the run.
  shell->post([shell, ops = std::move(ops)] {
    if (!shell->main_window_exists())
      return;
    for (app::WindowOp op : ops)
      (void)shell->window(op);  // a refused window operation changes nothing else
  });
}

void game_watch_thread(GameWatch watch) {
  // A default-made future has no shared state and must not be waited on. wait() is used rather
  // than get(), which would throw if the promise was dropped without a value.
  if (watch.start.valid())
    watch.start.wait();  // a flow that gave up without setting it still lets the watch run
  auto waited = platform::wait_end(watch.child);
  const ExitResult result = waited ? ExitResult(*waited) : ExitResult(waited.error());
  // Cleared before the session end runs, so whoever reacts to the "game" event with running false
  // finds the flag already down.
  watch.env.launcher->game_running.store(false);
  const std::uint32_t flags = game_session_watch(watch.env, result, watch.compat, false);
  if (!watch.auto_close) {
    post_window_ops(watch.env.shell, {app::WindowOp::unminimize});
  } else if (flags & attention_flags) {
    log::log_line(fmt::format(
        "launcher: game pid={} needs attention (crashed={} fallback={} relay={}); restoring "
        "launcher window",
        watch.pid, (flags & flag_crashed) != 0, (flags & flag_fallback) != 0,
        (flags & flag_relay) != 0));
    // The operations run in list order within one posted call, so the window is shown and restored
    // before it is asked to take the focus.
    post_window_ops(watch.env.shell,
                    {app::WindowOp::show, app::WindowOp::unminimize, app::WindowOp::focus});
  } else {
    log::log_line(fmt::format(
        "launcher: game pid={} exited cleanly; closing launcher (autoCloseOnLaunch=true)",
        watch.pid));
    // Flushed first because close_launcher ends the program, and the line above should be in the
    // log by then.
    log::flush_log();
    if (watch.env.close_launcher)
      watch.env.close_launcher();
  }
}

}  // namespace quarvel::game_watch
