// Starts the program as a child bound to the test and waits on the child's own pid.
#include "tests/support/run_program.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <stdexcept>

#include "tests/support/spawn_child.hpp"

namespace quarvel::testing {

int run_program(std::vector<std::string> argv) {
  pid_t pid = -1;
  try {
    pid = spawn_child(argv);
  } catch (const std::runtime_error&) {
    return -1;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace quarvel::testing
