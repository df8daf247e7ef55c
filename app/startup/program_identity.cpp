// Reading the program's own path and arguments.
#include "app/startup/program_identity.hpp"

#include <cstdlib>
#include <system_error>

namespace quarvel::startup {

ProgramIdentity read_program_identity(int argc, char** argv) {
  ProgramIdentity id;
  for (int i = 0; i < argc; ++i) {
    id.arguments.emplace_back(argv[i]);
  }
  // An empty APPIMAGE counts as unset, since an empty path is not absolute.
  if (const char* appimage = std::getenv("APPIMAGE");
      appimage != nullptr && std::filesystem::path(appimage).is_absolute()) {
    id.path = appimage;
    return id;
  }
  std::error_code ec;
  id.path = std::filesystem::read_symlink("/proc/self/exe", ec);
  // A failed read_symlink leaves the path empty, so argv[0] stands in as given, even when
  // relative; without arguments it stays empty.
  if (ec && !id.arguments.empty()) {
    id.path = id.arguments.front();
  }
  return id;
}

}  // namespace quarvel::startup
