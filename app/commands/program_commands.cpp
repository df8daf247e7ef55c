// The program's command environment.
#include "app/commands/program_commands.hpp"

#include <utility>

#include "app/startup/program_setup.hpp"
#include "app/startup/start_instant.hpp"
#include "app/system/report_upload.hpp"
#include "app/tasks/play_env.hpp"

namespace quarvel::commands {

namespace {

// Assembles the environment that the program's commands run with, from the launcher, the shell,
// the runtime and the browser opener. The order of the assignments matters, because launcher and
// shell are moved into the environment once the parts that need them are built. Members not set
// here, such as the plan, the sites and the empty refresh, keep the defaults of CommandEnv.
system::ReportEnv report_env(const CommandEnv& env) {
  return system::ReportEnv{
      system::SystemEnv{.shell = env.shell, .launcher = env.launcher, .pool = env.pool}, env.sink};
}

}  // namespace

PluggedBody send_report_body() {
  return [](const CommandEnv& env) { return system::send_report_command(report_env(env)); };
}

PluggedBody report_preview_body() {
  return [](const CommandEnv& env) { return system::report_preview_command(report_env(env)); };
}

CommandEnv program_command_env(state::LauncherPtr launcher, app::ShellPtr shell,
                               async::Runtime& runtime, site::Opener opener) {
  CommandEnv env;
  // Made first, as the play environment below shares this same sink.
  env.sink = app::event_sink(shell);
  env.play = tasks::play_env(tasks::PlayParts{.shell = shell,
                                              .launcher = launcher,
                                              .sink = env.sink,
                                              .runtime = runtime.executor(),
                                              .pool = runtime.pool()});
  // From here on the launcher parameter is empty, and after the next line the shell too; later
  // code has to use the members of env.
  env.launcher = std::move(launcher);
  env.shell = std::move(shell);
  env.executor = runtime.executor();
  env.pool = runtime.pool();
  // The engine runs with what the program set up for it (the benchmark's driver takes the same).
  const install::EngineEnv engine = startup::program_engine_env(runtime);
  env.engine_limits = engine.limits;
  // A plain pointer, so the object must outlive every copy of the environment.
  env.health = engine.health;
  env.opener = std::move(opener);
  env.clock.start = startup::process_start();
  // Copies of the environment point at the same flag, so a first get_state is recorded once for
  // the process.
  env.clock.first_state = &first_state_flag();
  env.send_report = send_report_body();
  env.report_preview = report_preview_body();
  return env;
}

}  // namespace quarvel::commands
