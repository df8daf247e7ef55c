// Test fixtures of the clean-up: a test home with the launcher's folders, planted manifests, a
// snapshot of a tree that shows any change, and a run as an unprivileged owner of the sandbox.
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include "legacy/legacy_env.hpp"
#include "legacy/path_guard.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::legacy::testing {

namespace fs = std::filesystem;

inline constexpr const char* kManifest =
    R"({"game":"pellmarsh","exe":"PELLMARSH.x86_64","files":[]})";

inline void plant(const fs::path& root, const std::string& manifest = kManifest) {
  fs::create_directories(root / ".pmh");
  quarvel::testing::write_text(root / ".pmh" / "installed.json", manifest);
}

// HOME and the XDG folders in a temporary folder; the data folder and the current install made.
struct LegacyHome {
  quarvel::testing::TestHome home;
  LegacyEnv env;
  fs::path games;  // ~/Games/PELLMARSH, the earlier game's default folder
  LegacyHome() {
    env = build_legacy_env(home.config() / "quarvel-launcher", home.data() / "QUARVEL");
    fs::create_directories(env.data_dir);
    fs::create_directories(env.install_dir);
    games = *pellmarsh_game_dir(env);
    fs::create_directories(games);
  }
  // The temporary folder holding the home (everything a test makes lies in it).
  fs::path sandbox() const { return home.home().parent_path(); }
};

// What a tree holds, entry by entry (relative path -> type, mode, link target or content).
using Snapshot = std::map<std::string, std::string>;

inline Snapshot snapshot(const fs::path& root) {
  Snapshot out;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path p = it->path();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0)
      continue;
    std::string what = std::to_string(st.st_mode) + " ";
    if (S_ISLNK(st.st_mode))
      what += "-> " + fs::read_symlink(p, ec).string();
    else if (S_ISREG(st.st_mode))
      what += quarvel::testing::read_text(p);
    out[p.lexically_relative(root).string()] = what;  // never through a link
  }
  return out;
}

// An id no account of the machine uses: as root, removals run as this user, who owns only the
// sandbox, so a walk that followed a link out of it fails instead of harming the machine.
inline constexpr uid_t kSandboxUser = 54321;

inline void give_to_sandbox_user(const fs::path& folder) {
  std::error_code ec;
  ::lchown(folder.c_str(), kSandboxUser, kSandboxUser);
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    ::lchown(it->path().c_str(), kSandboxUser, kSandboxUser);
}

// Runs check in a child; as root the sandbox is given to kSandboxUser first and the child drops
// to that user before check runs. The child's exit code (kChildCannotSetUp when it could not drop).
template <typename Check>
int run_as_sandbox_owner(const fs::path& sandbox, Check check) {
  const bool root = ::geteuid() == 0;
  if (root)
    give_to_sandbox_user(sandbox);
  return quarvel::testing::run_in_child([&] {
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(kSandboxUser) != 0 ||
                 ::setuid(kSandboxUser) != 0)) {
      return quarvel::testing::kChildCannotSetUp;
    }
    return check();
  });
}

}  // namespace quarvel::legacy::testing
