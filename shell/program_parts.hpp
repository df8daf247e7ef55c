// What the program plugs into the shell: the page's command table and the start-up tasks, both on
// the program's one runtime. The program and its test build (the probe) compose the same parts.
#pragma once

#include "shell/run_launcher.hpp"

namespace quarvel::shell {

// The dispatcher of the command table and the starters of the set-up hook's tasks in their order
// (the self-update given the saved program path).
ProgramParts program_parts();

}  // namespace quarvel::shell
