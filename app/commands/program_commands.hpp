// The commands' environment as the program builds it: the one runtime, the machine description
// and graphics choice of the play flow, the orderly close, the migration record's notice, the
// process start instant and the plug points of the report bodies.
#pragma once

#include "app/commands/command_env.hpp"
#include "app/shell/shell.hpp"
#include "app/site/open_site_url.hpp"
#include "app/state/launcher.hpp"
#include "core/async/runtime.hpp"

namespace quarvel::commands {

// opener starts the browser (on Linux: xdg-open, from shell/).
CommandEnv program_command_env(state::LauncherPtr launcher, app::ShellPtr shell,
                               async::Runtime& runtime, site::Opener opener);

// The bodies of send_report and report_preview, from the report module.
PluggedBody send_report_body();
PluggedBody report_preview_body();

}  // namespace quarvel::commands
