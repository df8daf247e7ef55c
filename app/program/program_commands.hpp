// The commands' environment as the program builds it: the one runtime, the play flow's real
// surroundings (machine description, graphics choice, crash report, orderly close), the install
// engine's environment, the browser opener and the process start instant.
#pragma once

#include "app/commands/command_env.hpp"
#include "app/shell/shell.hpp"
#include "app/site/open_site_url.hpp"
#include "app/state/launcher.hpp"
#include "core/async/runtime.hpp"

namespace quarvel::program {

// opener starts the browser (on Linux: xdg-open).
commands::CommandEnv program_command_env(state::LauncherPtr launcher, app::ShellPtr shell,
                                         async::Runtime& runtime, site::Opener opener);

}  // namespace quarvel::program
