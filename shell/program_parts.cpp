// The program's parts: the command table and the start-up tasks on the one runtime.
#include "shell/program_parts.hpp"

#include <utility>

#include "app/commands/dispatcher.hpp"
#include "app/commands/program_commands.hpp"
#include "app/site/browser_opener.hpp"
#include "app/startup/startup_tasks.hpp"

namespace quarvel::shell {

// Supplies the two factories from which start-up gets the page's command dispatcher and its list
// of start-up tasks. Nothing is built here: each lambda captures nothing and does its work when
// called with the launcher and the shell. Both take the runtime from program_runtime().
ProgramParts program_parts() {
  return {.dispatcher =
              [](state::LauncherPtr launcher, app::ShellPtr ui_shell) {
                return commands::make_command_dispatcher(commands::program_command_env(
                    std::move(launcher), std::move(ui_shell), startup::program_runtime(),
                    site::browser_opener()));
              },
          .tasks =
              [](state::LauncherPtr launcher, app::ShellPtr ui_shell,
                 const startup::ProgramIdentity& identity) {
                // The runtime goes in as a pointer, so it must outlive the tasks that use it.
                return startup::startup_tasks({.launcher = std::move(launcher),
                                               .shell = std::move(ui_shell),
                                               .runtime = &startup::program_runtime(),
                                               .program_path = identity.path});
              }};
}

}  // namespace quarvel::shell
