// The background tasks that the set-up hook starts once window "main" exists, in their order, on
// the one async runtime that the start-up made and the asynchronous commands run on.
//
// Each starter spawns its task on the runtime and returns at once; nothing waits for a task,
// cancels it or looks at its result (an escaped exception is logged). The tasks own what they are
// given: the Launcher, the shell's event sink, the saved program path.
#pragma once

#include <filesystem>
#include <vector>

#include "app/shell/shell.hpp"
#include "app/startup/setup_hook.hpp"
#include "app/state/launcher.hpp"
#include "core/async/runtime.hpp"

namespace quarvel::program {

struct StartupTaskEnv {
  state::LauncherPtr launcher;
  app::ShellPtr shell;
  async::Runtime* runtime = nullptr;  // outlives the tasks
  // The program file a self-update replaces: the path saved at start-up.
  std::filesystem::path program_path;
};

// The starters in the set-up hook's order: the legacy clean-up, the system information (the
// "system" event), the self-update (which itself decides whether updates are switched off), and
// the remote refresh loop (the "remote" event after its first pass).
std::vector<startup::TaskStarter> startup_tasks(StartupTaskEnv env);

}  // namespace quarvel::program
