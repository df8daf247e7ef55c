// What the program plugs into the shell once the Launcher, the shell and the runtime exist: the
// dispatcher of the page's commands and the background tasks that the set-up hook starts, in their
// order (given the program's path and arguments as saved at start).
//
// The shell's entry point takes them as a value, so the program (app/program) and its test builds
// (the probe, the driven launcher) compose the same start-up around parts of their own. Both are
// called once, on the main thread, before the event loop runs; the runtime outlives everything
// they make.
#pragma once

#include <functional>
#include <vector>

#include "app/shell/shell.hpp"
#include "app/startup/command_seam.hpp"
#include "app/startup/program_identity.hpp"
#include "app/startup/setup_hook.hpp"
#include "app/state/launcher.hpp"
#include "core/async/runtime.hpp"

namespace quarvel::startup {

struct ProgramParts {
  std::function<CommandDispatcher(state::LauncherPtr, app::ShellPtr, async::Runtime&)> dispatcher;
  std::function<std::vector<TaskStarter>(state::LauncherPtr, app::ShellPtr, const ProgramIdentity&,
                                         async::Runtime&)>
      tasks;
};

}  // namespace quarvel::startup
