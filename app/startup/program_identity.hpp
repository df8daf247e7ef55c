// The program's own path and start-up arguments, saved once at start for the restart.
//
// The path is read at once, because after a self-update /proc/self/exe names a deleted file; when
// the launcher runs from an AppImage, the APPIMAGE variable names the file to start again.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quarvel::startup {

struct ProgramIdentity {
  std::filesystem::path path;
  std::vector<std::string> arguments;  // argv, the program's own name first
};

// $APPIMAGE when it is set and absolute, else the target of /proc/self/exe, else argv[0].
ProgramIdentity read_program_identity(int argc, char** argv);

}  // namespace quarvel::startup
