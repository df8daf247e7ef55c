// The program's command environment.
#include "app/commands/program_commands.hpp"

#include <utility>

#include "app/startup/close_launcher.hpp"
#include "app/startup/start_instant.hpp"
#include "app/system/graphics_mode.hpp"
#include "app/system/system_info.hpp"
#include "legacy/ack_notice.hpp"
#include "legacy/legacy_env.hpp"

namespace quarvel::commands {

namespace {

// A plain coroutine, so what it needs lives in its own frame.
asio::awaitable<void> describe_machine(app::ShellPtr shell, asio::any_io_executor pool,
                                       state::LauncherPtr launcher) {
  auto task = system::system_info(system::SystemEnv{
      .shell = std::move(shell), .launcher = std::move(launcher), .pool = std::move(pool)});
  (void)co_await std::move(task);
}

tasks::PlayEnv play_env(const state::LauncherPtr& launcher, const app::ShellPtr& shell,
                        const std::shared_ptr<state::EventSink>& sink, async::Runtime& runtime) {
  tasks::PlayEnv play;
  play.end.launcher = launcher;
  play.end.shell = shell;
  play.end.sink = sink;
  play.end.close_launcher = [shell] { startup::close_launcher(shell); };
  play.end.start_crash_report = crash_report_starter(launcher, shell);
  play.blocking = runtime.pool();
  play.machine_description = [shell, pool = runtime.pool()](state::LauncherPtr l) {
    return describe_machine(shell, pool, std::move(l));
  };
  play.graphics = [](state::Launcher& l) {
    system::GraphicsChoice choice = system::resolve_graphics_mode(l);
    return tasks::GraphicsChoice{choice.compat, std::move(choice.reason)};
  };
  return play;
}

}  // namespace

PluggedBody send_report_body() {
  return {};
}

PluggedBody report_preview_body() {
  return {};
}

std::function<void()> crash_report_starter(const state::LauncherPtr&, const app::ShellPtr&) {
  return [] {};
}

CommandEnv program_command_env(state::LauncherPtr launcher, app::ShellPtr shell,
                               async::Runtime& runtime, site::Opener opener) {
  CommandEnv env;
  env.sink = app::event_sink(shell);
  env.play = play_env(launcher, shell, env.sink, runtime);
  env.launcher = std::move(launcher);
  env.shell = std::move(shell);
  env.executor = runtime.executor();
  env.pool = runtime.pool();
  env.opener = std::move(opener);
  env.ack_legacy_notice = [](const std::filesystem::path& data_dir,
                             const std::filesystem::path& install_dir) {
    (void)legacy::ack_legacy_notice(legacy::build_legacy_env(data_dir, install_dir));
  };
  env.clock.start = startup::process_start();
  env.clock.first_state = &first_state_flag();
  env.send_report = send_report_body();
  env.report_preview = report_preview_body();
  return env;
}

}  // namespace quarvel::commands
