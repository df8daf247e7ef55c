// Fixtures of the clean-up pass: a test home whose proc root is a fake (no process, or one that
// runs the earlier game), planted installations and the launcher log.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/log/log.hpp"
#include "legacy/legacy_env.hpp"
#include "legacy/migration_record.hpp"
#include "tests/legacy/legacy_home.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::legacy::testing {

// A manifest of the earlier game listing game.pck (5 bytes as planted) and its program.
inline constexpr const char* kRootManifest =
    R"({"game":"pellmarsh","exe":"PELLMARSH.x86_64","files":[{"path":"game.pck","size":5}]})";

// An installation at root: .pmh/installed.json, game.pck (5 bytes) and the program (3).
inline void plant_root(const fs::path& root) {
  plant(root, kRootManifest);
  quarvel::testing::write_text(root / "game.pck", "12345");
  quarvel::testing::write_text(root / "PELLMARSH.x86_64", "123");
}

// The bytes a planted root frees: its files and the manifest.
inline std::uint64_t planted_root_bytes() {
  return 5 + 3 + std::string_view(kRootManifest).size();
}

// The record file's identity and last write, to show that nothing wrote it.
inline std::string record_stamp(const LegacyEnv& env) {
  struct stat st {};
  if (::stat(migration_state_path(env).c_str(), &st) != 0)
    return "missing";
  return std::to_string(st.st_ino) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

// A test home with the launcher log open in its sandbox and a fake proc root.
class CleanupHome {
 public:
  CleanupHome() {
    env.proc_root = h.sandbox() / "proc";
    fs::create_directories(env.proc_root);
    log::open_launcher_log(log_file());
  }
  ~CleanupHome() { log::close_launcher_log_for_tests(); }
  CleanupHome(const CleanupHome&) = delete;
  CleanupHome& operator=(const CleanupHome&) = delete;

  // The earlier game starts (in the fake proc root) or ends.
  void game_starts() const {
    fs::create_directories(env.proc_root / "4242");
    fs::create_symlink("/opt/g/PELLMARSH.x86_64", env.proc_root / "4242" / "exe");
  }
  void game_ends() const { fs::remove_all(env.proc_root / "4242"); }

  fs::path log_file() const { return h.sandbox() / "launcher.log"; }
  std::string log_text() const { return quarvel::testing::read_text(log_file()); }

  LegacyHome h;
  LegacyEnv env = h.env;
};

inline int count_of(const std::string& text, std::string_view what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

}  // namespace quarvel::legacy::testing
