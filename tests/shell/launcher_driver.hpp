// The driven program's body, in a library of its own (as the probe's: the program file holds only
// main, so the standard library's templates it uses stay inside the executable).
#pragma once

namespace quarvel::testing {

// Never returns (run_launcher ends the process).
int run_driven_launcher(int argc, char** argv);

}  // namespace quarvel::testing
