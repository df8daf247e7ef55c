// The stand-in game's installation, report and clean-up for tests.
#include "tests/support/stand_in_game.hpp"

#include <cstdio>
#include <thread>

#include "tests/support/spawn_child.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::testing {

// A test copies the built program into place with install_stand_in, and once it runs,
// wait_for_report polls for the JSON file it leaves. code_fingerprint computes a launch code's
// hash on the test's side, and KillAtEnd ends the process unless told it was reaped.
std::filesystem::path stand_in_game() {
  return QUARVEL_STAND_IN_GAME;
}

std::filesystem::path install_stand_in(const std::filesystem::path& folder,
                                       std::string_view relative) {
  const std::filesystem::path target = folder / relative;
  std::filesystem::create_directories(target.parent_path());
  std::filesystem::copy_file(stand_in_game(), target,
                             std::filesystem::copy_options::overwrite_existing);
  // copy_file carries the source's mode over; replacing it drops the execute bits, so the copy
  // cannot be run until something sets them.
  std::filesystem::permissions(
      target,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
          std::filesystem::perms::group_read | std::filesystem::perms::others_read,
      std::filesystem::perm_options::replace);
  return target;
}

std::optional<nlohmann::json> wait_for_report(const std::filesystem::path& path,
                                              std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec))
      return nlohmann::json::parse(read_text(path));
    // Checked after the look, so even a zero bound looks once.
    if (std::chrono::steady_clock::now() >= end)
      return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string code_fingerprint(std::string_view code) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // As unsigned char, a byte such as 0xe9 does not sign-extend into the upper bits of h.
  for (unsigned char c : code) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

KillAtEnd::~KillAtEnd() {
  // kill reads 0 and -1 as groups of processes, so an unset pid must not reach it.
  if (pid_ > 0)
    kill_child(pid_);
}

}  // namespace quarvel::testing
