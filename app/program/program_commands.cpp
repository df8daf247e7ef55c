// The program's command environment.
#include "app/program/program_commands.hpp"

#include <utility>

#include "app/play/play_env.hpp"
#include "app/program/program_setup.hpp"
#include "app/startup/start_instant.hpp"

namespace quarvel::program {

// Builds the environment the page commands work with, by filling one CommandEnv from the launcher,
// the shell and the runtime. The play flow and the other commands share the same event sink,
// launcher, serial executor and pool, so their work meets on one runtime. The engine's limits and
// health come from program_engine_env.
commands::CommandEnv program_command_env(state::LauncherPtr launcher, app::ShellPtr shell,
                                         async::Runtime& runtime, site::Opener opener) {
  commands::CommandEnv env;
  env.sink = app::event_sink(shell);
  env.play = play::play_env(play::PlayParts{.shell = shell,
                                            .launcher = launcher,
                                            .sink = env.sink,
                                            .runtime = runtime.executor(),
                                            .pool = runtime.pool()});
  // Moved only now, since the sink and the play parts above still needed both pointers; moving
  // them earlier would hand play_env empty ones.
  env.launcher = std::move(launcher);
  env.shell = std::move(shell);
  env.executor = runtime.executor();
  env.pool = runtime.pool();
  // The engine runs with what the program set up for it (the benchmark's driver takes the same).
  const install::EngineEnv engine = program_engine_env(runtime);
  env.engine_limits = engine.limits;
  env.health = engine.health;
  env.opener = std::move(opener);
  env.clock.start = startup::process_start();
  env.clock.first_state = &commands::first_state_flag();
  return env;
}

}  // namespace quarvel::program
