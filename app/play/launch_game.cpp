// The play flow: claim, checks, launch code, command line, start, start-up check and hand-over.
#include "app/play/launch_game.hpp"

#include <fmt/format.h>

#include <cstring>
#include <future>

#include "app/page_codes/page_codes.hpp"
#include "app/state/route.hpp"
#include "app/state/session.hpp"
#include "app/state/task.hpp"
#include "core/api/service_requests.hpp"
#include "core/async/on_pool.hpp"
#include "core/async/thread_task.hpp"
#include "core/env/env.hpp"
#include "core/install/layout.hpp"
#include "core/launch/game_args.hpp"
#include "core/log/log.hpp"
#include "core/records/manifest_check.hpp"
#include "core/text/utf8.hpp"

namespace quarvel::play {
namespace {

// Carries one game start from the page's request to its outcome. launch_game claims the running
// flag, collects the install folder, session token and launch code, spawns the program and waits
// briefly on the pool to see how it fares. A game that exits in that time is finished off here
// through game_session_watch; one that still runs is handed to a watch thread. The flag, the
// session and the join code are shared with the rest of the launcher and can change while the
// coroutine is suspended, so the flow works on copies of the token and join code.
constexpr std::string_view relay_route = "relay";
constexpr std::string_view game_args_setting = "GAME_ARGS";
constexpr std::string_view running_event = R"({"running":true})";

// The page's "start-failed", over the failure as the log line told it.
std::unexpected<Error> fail_start(const Error& cause) {
  return fail(page_codes::coded(page_codes::start_failed, cause));
}

// The settings the whole flow uses, copied once.
struct PlaySettings {
  std::string channel;
  std::string route;
  bool auto_close = false;
};

// Appends exe to the folder one part at a time: "bin/game" finds the slash at 3, adds "bin",
// restarts at 4 and adds "game". At the last part slash is npos, and substr clamps the huge length
// to the end of the string. Splitting also keeps a leading slash from replacing install_dir, as
// appending an absolute path would; it only gives an empty first part.
std::filesystem::path program_path(const std::filesystem::path& install_dir, std::string_view exe) {
  std::filesystem::path out = install_dir;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = exe.find('/', start);
    out /= std::string(exe.substr(start, slash - start));
    if (slash == std::string_view::npos)
      return out;
    start = slash + 1;
  }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> game_env(const std::string& launch_code,
                                                          const std::string& api_base) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string_view prefix : {"QUARVEL_", "OSKIRA_", "PELLMARSH_"}) {
    out.emplace_back(std::string(prefix) + "LAUNCH_CODE", launch_code);
    out.emplace_back(std::string(prefix) + "API", api_base);
  }
  return out;
}

// The comparison protects a newer code: if the start used "A" and "B" became pending during the
// start-up check, "B" stays for the next start. A start without a code clears nothing, even if one
// has arrived since.
void take_join_code(state::Launcher& launcher, const std::optional<std::string>& used) {
  if (!used)
    return;
  launcher.join_code.with([&](std::optional<std::string>& pending) {
    if (pending && *pending == *used)
      pending.reset();
  });
}

asio::awaitable<Status> launch_game(PlayEnv env) {
  const state::LauncherPtr launcher = env.end.launcher;

  // The claim: "busy" before "running", both under the run-state lock.
  const auto refusal = launcher->active_task.with(
      [&](const install::TaskControlPtr& task) -> const page_codes::PageCode* {
        if (task)
          return &page_codes::busy;
        bool expected = false;
        // Tests and sets the flag in one step, so of two simultaneous starts just one sees false
        // and wins. On failure the flag is left as it was, since it belongs to the other game.
        if (!launcher->game_running.compare_exchange_strong(expected, true))
          return &page_codes::running;
        return nullptr;
      });
  if (refusal)
    co_return fail(page_codes::refusal(*refusal));
  // Nothing can suspend or return between the claim and this guard, so the flag is never left set
  // without an owner. It is optional so that an early game end can release the flag before the
  // coroutine finishes.
  std::optional<RunningGuard> guard(std::in_place, launcher);

  const PlaySettings settings = launcher->settings.with([](const state::Settings& s) {
    return PlaySettings{s.channel, s.route, s.auto_close_on_launch};
  });
  const bool relay = settings.route == relay_route;
  // The context is built just for its install folder; the TaskControl is a throwaway that never
  // becomes the active task.
  const std::filesystem::path install_dir =
      state::install_context(*launcher, settings.channel, std::make_shared<install::TaskControl>())
          ->install_dir;
  const auto installed = install::read_installed_manifest(install_dir);
  if (!installed)
    co_return fail(
        page_codes::refusal(page_codes::not_installed).wrap("play {}", settings.channel));
  if (auto product = records::check_product(*installed); !product)
    co_return fail(std::move(product.error()).wrap("play {}", settings.channel));
  // The token is copied out so that the session lock is not held across the awaits below.
  const auto token = launcher->session.with(
      [](const std::optional<state::Session>& s) -> std::optional<std::string> {
        if (!s)
          return std::nullopt;
        return s->token;
      });
  if (!token)
    co_return fail(page_codes::refusal(page_codes::session_expired));

  // The machine description before the launch code, so the code is used as soon as it arrives.
  if (env.machine_description) {
    auto describing = env.machine_description(launcher);
    co_await std::move(describing);
  }

  const std::string api_base = relay ? launcher->endpoints.relay_api : launcher->endpoints.api;
  api::ApiContext context{api_base, launcher->service_client};
  auto requesting = api::request_launch_code(std::move(context), *token);
  auto reply = co_await std::move(requesting);
  if (!reply) {
    const std::string code = page_codes::page_code(reply.error());
    // Both codes mean the service no longer accepts this session, so the page gets
    // "session-expired" for either. Memory is cleared before the save, because save_session is
    // given the launcher's session itself and must find it already empty.
    if (code == page_codes::session_expired.text || code == page_codes::bad_credentials.text) {
      launcher->session.set(std::nullopt);
      auto save = [launcher] {
        return state::save_session(launcher->data_dir, launcher->session, launcher->settings);
      };
      // save_session logs its own failure; the session is gone from memory either way.
      (void)co_await async::on_pool(env.blocking, std::move(save), "save session");
      co_return fail(page_codes::coded(page_codes::session_expired, reply.error()));
    }
    // The session is kept on other failures, and the wrap leaves the error's kind for page_code to
    // read.
    co_return fail(std::move(reply.error()).wrap("request a launch code"));
  }
  const std::string launch_code = std::move(reply->code);

  const std::filesystem::path program = program_path(install_dir, installed->exe);
  const system::GraphicsChoice graphics =
      env.graphics ? env.graphics(*launcher) : system::GraphicsChoice{};
  const std::optional<std::string> relay_host =
      relay ? std::optional<std::string>(launcher->endpoints.relay_host) : std::nullopt;
  // Kept for the whole flow: take_join_code later needs the exact value this start used.
  const std::optional<std::string> join_code = launcher->join_code.get();
  const std::vector<std::string> args = launch::game_launch_args(
      graphics.compat, relay_host, join_code, env::env_setting(game_args_setting));
  const std::string display = log::redact_profile_path(text::to_utf8_lossy(program.string()));
  log::log_line(fmt::format("launcher: start {} compat={} ({}) api={} args={}", display,
                            graphics.compat, graphics.reason, api_base,
                            launch::args_display(args)));

  // The launch code goes to the game through the environment alone; the arguments, which were just
  // logged, are built without it.
  const launch::LaunchSpec spec{program, install_dir, launch::to_command_args(args),
                                game_env(launch_code, api_base)};
  // The engine writes every file 0644; the program needs its execute bits before the start.
  if (auto made = platform::make_executable(program); !made) {
    const Error why = std::move(made.error()).wrap("start {}", display);
    log::log_line("launcher: " + why.full_text());
    co_return fail_start(why);
  }
  auto started = launch::spawn_breakaway(spec);
  if (!started) {
    const Error why = Error(started.error().text).wrap("start {}", display);
    log::log_line("launcher: " + why.full_text());
    co_return fail_start(why);
  }
  // Read now, because the child is moved into the check next and the later messages still need its
  // id.
  const std::uint32_t pid = started->id();

  // The lambda owns the child while it waits on a pool thread; a child that outlives the timeout
  // comes back inside StillRunning.
  auto check = [child = std::move(*started), timeout = env.startup_check]() mutable {
    return launch::wait_child(std::move(child), timeout);
  };
  auto checked = co_await async::on_pool(env.blocking, std::move(check), "startup check");
  if (!checked) {
    const Error why = std::move(checked.error()).wrap("startup check join error");
    log::log_line("launcher: " + why.full_text());
    co_return fail_start(why);
  }
  if (const auto* wait_failed = std::get_if<launch::WaitFailed>(&*checked)) {
    const Error why = Error::format(ErrorKind::io, "startup check failed for pid={}", pid)
                          .caused_by(std::strerror(wait_failed->os_error))
                          .with_os_code(wait_failed->os_error);
    log::log_line("launcher: " + why.full_text());
    co_return fail_start(why);
  }
  if (const auto* exited = std::get_if<launch::Exited>(&*checked)) {
    const platform::ChildExit exit = exited->exit;
    const std::string status = launch::exit_status_text(exit);
    // Clean means no signal and exit code 0. A missing code counts as 0, so the signal test is
    // what makes a killed game, which has a signal and no code, an error.
    const bool clean = !exit.signal && exit.code.value_or(0) == 0;
    if (clean)
      take_join_code(*launcher, join_code);
    else
      log::log_line(fmt::format(
          "launcher: game pid={} exited immediately with error ({}); keeping launcher open", pid,
          status));
    // The game is gone, so the flag is released before the session work; otherwise a new start
    // would be refused "running" until that work ended.
    guard.reset();
    auto end_work = [end = env.end, exit, compat = graphics.compat, start_failed = !clean] {
      return game_watch::game_session_watch(end, game_watch::ExitResult(exit), compat,
                                            start_failed);
    };
    auto flags = co_await async::on_pool(env.blocking, std::move(end_work), "session end");
    // A failed session end is only logged. The play command still succeeds after a clean exit, but
    // the empty flags prevent the auto-close below.
    if (!flags)
      log::log_line(fmt::format("launcher: {}", flags.error().full_text()));
    if (!clean)
      co_return fail_start(
          Error::format(ErrorKind::other, "game pid={} exited immediately ({})", pid, status));
    // The launcher closes itself only if the session work finished and set none of the attention
    // bits; a single one keeps it open.
    if (flags && (*flags & game_watch::attention_flags) == 0 && settings.auto_close) {
      log::log_line(
          fmt::format("launcher: game pid={} handed off cleanly ({}); closing launcher "
                      "(autoCloseOnLaunch=true)",
                      pid, status));
      // Flushed first, because the close may end the process before buffered lines are written.
      log::flush_log();
      if (env.end.close_launcher)
        env.end.close_launcher();
    }
    co_return Status{};
  }

  // Still running: its watch thread exists before the flag is handed over to it, and begins
  // only after the start event and the window request.
  auto& running = std::get<launch::StillRunning>(*checked);
  std::promise<void> go;
  // A thread of its own for each started game, held until the game's end has been handled.
  auto watching = async::background_threads().start(
      [watch = game_watch::GameWatch{env.end, std::move(running.child), pid, graphics.compat,
                                     settings.auto_close, go.get_future().share()}]() mutable {
        game_watch::game_watch_thread(std::move(watch));
      },
      "game watch");
  // The guard is still armed here, so this return clears the flag.
  if (!watching) {
    const Error why = Error::format(ErrorKind::other, "game pid={} cannot be watched", pid)
                          .caused_by(watching.error().full_text());
    log::log_line("launcher: " + why.full_text());
    co_return fail_start(why);
  }
  // Taken only once the game has stayed up; the failure returns above leave the code pending for
  // another try.
  take_join_code(*launcher, join_code);
  // Must follow the successful thread start. Disarmed earlier, a failed start would leave the flag
  // set with nobody to clear it, and later plays would be refused "running".
  guard->disarm();
  env.end.sink->emit(game_watch::event_game, std::string(running_event));
  game_watch::post_window_ops(
      env.end.shell, {settings.auto_close ? app::WindowOp::hide : app::WindowOp::minimize});
  if (settings.auto_close) {
    log::log_line(fmt::format(
        "launcher: game pid={} running; hiding launcher and watching exit (autoCloseOnLaunch=true)",
        pid));
    log::flush_log();
  }
  // Released last: a game that ends right away could otherwise have its end reported before the
  // running event.
  go.set_value();
  co_return Status{};
}

}  // namespace quarvel::play
