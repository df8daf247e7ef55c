// The stand-in game in tests: its program copied into an install folder as the engine writes it
// (mode 0644), its report read back, and a guard that ends a started stand-in by its pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quarvel::testing {

// The built stand-in program (tools/game).
std::filesystem::path stand_in_game();

// Copies the stand-in to folder / relative (folders made), mode 0644, and returns the path.
std::filesystem::path install_stand_in(const std::filesystem::path& folder,
                                       std::string_view relative);

// The report at path once it exists (the stand-in renames it into place whole), waiting at most
// bound; none when it never came.
std::optional<nlohmann::json> wait_for_report(
    const std::filesystem::path& path, std::chrono::milliseconds bound = std::chrono::seconds(30));

// The stand-in's fingerprint of a launch code (64-bit FNV-1a, 16 hexadecimal digits).
std::string code_fingerprint(std::string_view code);

// Ends the process with SIGKILL and reaps it at the end of the scope, unless it was already
// reaped (then the pid is not touched again). Only that pid is signalled and waited for.
class KillAtEnd {
 public:
  explicit KillAtEnd(pid_t pid = -1) : pid_(pid) {}
  ~KillAtEnd();
  KillAtEnd(const KillAtEnd&) = delete;
  KillAtEnd& operator=(const KillAtEnd&) = delete;
  void watch(pid_t pid) { pid_ = pid; }
  void reaped() { pid_ = -1; }

 private:
  pid_t pid_;
};

}  // namespace quarvel::testing
