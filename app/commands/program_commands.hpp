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

// The plug points of the report module: the bodies of send_report and report_preview, and the
// crash report a game's end starts. Until the report module lands, the two commands answer
// reports_not_built and a crash starts no report.
PluggedBody send_report_body();
PluggedBody report_preview_body();
std::function<void()> crash_report_starter(const state::LauncherPtr& launcher,
                                           const app::ShellPtr& shell);

}  // namespace quarvel::commands
