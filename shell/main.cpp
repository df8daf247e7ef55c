// quarvel-launcher: the program. Everything happens in run_launcher, which never returns.
#include <csignal>

#include "app/startup/startup_tasks.hpp"
#include "shell/run_launcher.hpp"

int main(int argc, char** argv) {
  using namespace quarvel;
  std::signal(SIGPIPE, SIG_IGN);
  // The command table joins here as it lands; until then the page's commands are refused as
  // unknown.
  shell::run_launcher(argc, argv,
                      {.dispatcher = {},
                       .tasks = [](state::LauncherPtr launcher, app::ShellPtr ui_shell,
                                   const startup::ProgramIdentity& identity) {
                         return startup::startup_tasks({.launcher = std::move(launcher),
                                                        .shell = std::move(ui_shell),
                                                        .runtime = &startup::program_runtime(),
                                                        .program_path = identity.path});
                       }});
}
