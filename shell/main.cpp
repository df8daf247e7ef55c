// quarvel-launcher: the program. Everything happens in run_launcher, which never returns.
#include "app/startup/program_setup.hpp"
#include "shell/program_parts.hpp"
#include "shell/run_launcher.hpp"

int main(int argc, char** argv) {
  quarvel::startup::apply_process_settings();
  quarvel::shell::run_launcher(argc, argv, quarvel::shell::program_parts());
}
