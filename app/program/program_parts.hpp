// What the program plugs into the shell: the page's command table and the start-up tasks, both on
// the runtime the start-up made. The program and its test builds (the probe, the driven launcher)
// compose the same parts.
#pragma once

#include "app/startup/program_parts.hpp"

namespace quarvel::program {

// The dispatcher of the command table and the starters of the set-up hook's tasks in their order
// (the self-update given the saved program path).
startup::ProgramParts program_parts();

}  // namespace quarvel::program
