// The probe program's body, in a library of its own: the program file holds only main, so the
// standard library's templates it uses stay inside the executable (see the CMake file).
#pragma once

namespace quarvel::testing {

// Never returns (run_launcher ends the process).
int run_probe(int argc, char** argv);

}  // namespace quarvel::testing
