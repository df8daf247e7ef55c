// quarvel-launcher: the program. Everything happens in run_launcher, which never returns.
#include <csignal>

#include "shell/run_launcher.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // The command table and the start-up tasks join here as they land; until then the page's
  // commands are refused as unknown.
  quarvel::shell::run_launcher(argc, argv, {});
}
