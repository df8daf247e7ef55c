// The play flow's real surroundings: the system side, the crash report and the orderly close.
#include "app/play/play_env.hpp"

#include <utility>

#include "app/reports/report_upload.hpp"

namespace quarvel::play {
namespace {

// The description is cached in the Launcher; the flow only needs it known.
asio::awaitable<void> describe_machine(system::SystemEnv env) {
  (void)co_await system::system_info(std::move(env));
}

}  // namespace

PlayEnv play_env(PlayParts parts) {
  const system::SystemEnv system_env{parts.shell, parts.launcher, parts.pool, parts.query};
  PlayEnv env;
  env.end.launcher = parts.launcher;
  env.end.shell = parts.shell;
  env.end.sink = parts.sink;
  env.end.close_launcher = [shell = parts.shell, timings = parts.exit_timings,
                            end = parts.end_process] {
    startup::close_launcher(shell, timings, end);
  };
  env.end.start_crash_report = [runtime = parts.runtime,
                                report = reports::ReportEnv{system_env, parts.sink}] {
    reports::start_crash_report(runtime, report);
  };
  env.blocking = parts.pool;
  env.machine_description = [system_env](const state::LauncherPtr&) {
    return describe_machine(system_env);
  };
  env.graphics = [](state::Launcher& launcher) { return system::resolve_graphics_mode(launcher); };
  return env;
}

}  // namespace quarvel::play
