// The program's parts: the command table and the start-up tasks on the one runtime.
#include "app/program/program_parts.hpp"

#include <utility>

#include "app/commands/dispatcher.hpp"
#include "app/program/program_commands.hpp"
#include "app/program/startup_tasks.hpp"
#include "app/site/browser_opener.hpp"

namespace quarvel::program {

// Supplies two factories the start-up calls later, so nothing is built when this function runs.
// One makes the command dispatcher, the other the start-up tasks. Neither captures anything:
// launcher, shell and runtime arrive as arguments, which puts both on the caller's runtime.
startup::ProgramParts program_parts() {
  return {.dispatcher =
              [](state::LauncherPtr launcher, app::ShellPtr ui_shell, async::Runtime& runtime) {
                return commands::make_command_dispatcher(program_command_env(
                    std::move(launcher), std::move(ui_shell), runtime, site::browser_opener()));
              },
          .tasks =
              [](state::LauncherPtr launcher, app::ShellPtr ui_shell,
                 const startup::ProgramIdentity& identity, async::Runtime& runtime) {
                // The tasks get the runtime by address, not as a copy, so it has to outlive their
                // use of it.
                return startup_tasks({.launcher = std::move(launcher),
                                      .shell = std::move(ui_shell),
                                      .runtime = &runtime,
                                      .program_path = identity.path});
              }};
}

}  // namespace quarvel::program
