// The program's entry point: start-up in its fixed order, the event loop, and the one end path.
#pragma once

#include <functional>
#include <vector>

#include "app/context/app_context.hpp"
#include "app/startup/command_seam.hpp"
#include "app/startup/program_identity.hpp"
#include "app/startup/setup_hook.hpp"
#include "app/state/launcher.hpp"

namespace quarvel::shell {

// The context thread's body: builds the application context around the embedded page files.
Result<context::AppContext> run_context_builder(const context::PageFiles& files);

// The stack size and name of the context thread.
inline constexpr std::size_t context_thread_stack = 8 * 1024 * 1024;
inline constexpr const char* context_thread_name = "gen-app-context";

// What the program plugs into the shell once the Launcher and the shell exist: the dispatcher of
// the page's commands and the background tasks that the set-up hook starts, in their order (given
// the program's path and arguments as saved at start).
struct ProgramParts {
  std::function<startup::CommandDispatcher(state::LauncherPtr, app::ShellPtr)> dispatcher;
  std::function<std::vector<startup::TaskStarter>(state::LauncherPtr, app::ShellPtr,
                                                  const startup::ProgramIdentity&)>
      tasks;
};

// Never returns. In order: the start instant; the program's path and arguments saved; the
// Launcher built (on failure "launcher state: {error}", exit 101, no window); the context built on
// its own thread and joined; GTK started without touching the arguments (no display: exit 101);
// the set-up hook at the loop's first idle; the loop; then the log flushed and the process ended
// with the loop's exit code. No exception leaves it.
[[noreturn]] void run_launcher(int argc, char** argv, ProgramParts parts);

}  // namespace quarvel::shell
