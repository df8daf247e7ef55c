// quarvel-launcher: the program. Everything happens in run_launcher, which never returns.
#include <csignal>

#include "shell/program_parts.hpp"
#include "shell/run_launcher.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  quarvel::shell::run_launcher(argc, argv, quarvel::shell::program_parts());
}
