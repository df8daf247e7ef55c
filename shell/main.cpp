// quarvel-launcher: the program. Everything happens in run_launcher, which never returns.
#include <csignal>

#include "app/commands/dispatcher.hpp"
#include "app/commands/program_commands.hpp"
#include "core/async/runtime.hpp"
#include "shell/browser_opener.hpp"
#include "shell/run_launcher.hpp"

namespace {

// The one runtime of the commands and the start-up tasks, built when the program first needs it
// and never destroyed (the process ends without destructors).
quarvel::async::Runtime& program_runtime() {
  static auto runtime = quarvel::async::Runtime::start();
  return *runtime;
}

quarvel::startup::CommandDispatcher command_dispatcher(quarvel::state::LauncherPtr launcher,
                                                       quarvel::app::ShellPtr shell) {
  return quarvel::commands::make_command_dispatcher(quarvel::commands::program_command_env(
      std::move(launcher), std::move(shell), program_runtime(), quarvel::shell::open_in_browser));
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // The start-up tasks join here as they land.
  quarvel::shell::run_launcher(argc, argv, {.dispatcher = command_dispatcher, .tasks = {}});
}
