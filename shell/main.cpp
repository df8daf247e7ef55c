// quarvel-launcher: the program. Everything happens in run_launcher, which never returns.
#include "app/program/program_parts.hpp"
#include "app/program/program_setup.hpp"
#include "shell/run_launcher.hpp"

int main(int argc, char** argv) {
  quarvel::program::apply_process_settings();
  quarvel::shell::run_launcher(argc, argv, quarvel::program::program_parts());
}
