// The program's parts: the command table and the start-up tasks on the one runtime.
#include "shell/program_parts.hpp"

#include <utility>

#include "app/startup/startup_tasks.hpp"

namespace quarvel::shell {

ProgramParts program_parts() {
  return {// The command table joins here as it lands; until then the page's commands are refused
          // as unknown.
          .dispatcher = {},
          .tasks = [](state::LauncherPtr launcher, app::ShellPtr ui_shell,
                      const startup::ProgramIdentity& identity) {
            return startup::startup_tasks({.launcher = std::move(launcher),
                                           .shell = std::move(ui_shell),
                                           .runtime = &startup::program_runtime(),
                                           .program_path = identity.path});
          }};
}

}  // namespace quarvel::shell
