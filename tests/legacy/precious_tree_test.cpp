// The clean-up against a home full of things it must never touch: the current install, the data
// folder, unrelated files, two old installs salted with links to those files and to "/", folders
// swapped for links mid-walk, mounts inside an old install, and manifests of the earlier game
// planted in every protected folder. After each run the precious tree is the same byte for byte
// and the old installs are gone. As root every run is a child that first drops to a user who owns
// only the sandbox, so a walk that followed a link out of it fails instead of harming the machine.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "legacy/candidates.hpp"
#include "legacy/removal.hpp"
#include "tests/legacy/legacy_home.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::legacy {
namespace {

namespace fs = std::filesystem;
using legacy::testing::LegacyHome;
using legacy::testing::plant;
using legacy::testing::run_as_sandbox_owner;
using legacy::testing::Snapshot;
using legacy::testing::snapshot;
using quarvel::testing::kChildCannotSetUp;
using quarvel::testing::write_text;

// A JSON text of the earlier game's manifest listing paths.
std::string manifest_of(const std::vector<std::string>& paths) {
  std::string files;
  for (const auto& p : paths) {
    if (!files.empty())
      files += ',';
    files += R"({"path":")" + p + R"(","size":1})";
  }
  return R"({"game":"pellmarsh","exe":"PELLMARSH.x86_64","files":[)" + files + "]}";
}

// Unsafe paths a manifest may hold; the inspection refuses them, and the removal skips them on
// its own too (they are added to the proved manifest before the removal).
const std::vector<std::string> kUnsafe = {
    "../../Documents/notes.txt", "/etc/hostname", "a//b", "./game.pck", "C:x", ".pmh/../../x"};

struct PreciousHome : LegacyHome {
  fs::path h = home.home();
  fs::path notes = h / "Documents" / "notes.txt";
  fs::path old_default = games / "x";        // ~/Games/PELLMARSH/x
  fs::path old_recorded = h / "Old" / "PM";  // the earlier launcher's recorded folder
  std::vector<fs::path> protected_folders;

  PreciousHome() {
    // The current install with its own metadata, the data folder, unrelated files.
    plant(env.install_dir, R"({"game":"quarvel","files":[{"path":"game.pck"}]})");
    write_text(env.install_dir / "game.pck", "current game");
    fs::create_directories(env.install_dir / "data");
    write_text(env.install_dir / "data" / "level.bin", "level");
    write_text(env.data_dir / "settings.json", "{}");
    write_text(env.data_dir / "session.json", "secret");
    ::chmod((env.data_dir / "session.json").c_str(), 0600);
    fs::create_directories(notes.parent_path());
    write_text(notes, "notes");
    write_text(h / "Documents" / "read-only.txt", "ro");
    ::chmod((h / "Documents" / "read-only.txt").c_str(), 0444);
    fs::create_directories(h / "Games" / "Other");
    write_text(h / "Games" / "Other" / "save.dat", "other game");
    fs::create_directories(home.data() / "godot" / "app_userdata" / "Other");
    write_text(home.data() / "godot" / "app_userdata" / "Other" / "save", "other save");
    fs::create_directory_symlink("/", h / "root-link");
    // Named like an old install's data folder, so a walk led into it would find its files.
    fs::create_directories(h / "Documents" / "data");
    write_text(h / "Documents" / "data" / "a.bin", "precious a");
    write_text(h / "Documents" / "data" / "ro.bin", "precious ro");

    old_install(old_default);
    old_install(old_recorded);
    fs::create_directories(home.data() / "godot" / "app_userdata" / "PELLMARSH");
    write_text(home.data() / "godot" / "app_userdata" / "PELLMARSH" / "save", "old save");
    fs::create_directory_symlink(h, home.data() / "godot" / "app_userdata" / "PELLMARSH" / "home");

    // The earlier game's manifest in every protected folder, listing the precious files there.
    protected_folders = {sandbox(),      h,
                         h / "Games",    h / ".local",
                         home.data(),    env.install_dir,
                         home.config(),  env.data_dir,
                         h / "Documents"};
    for (const auto& folder : protected_folders) {
      std::vector<std::string> listed;
      for (const auto& [path, what] : snapshot(folder)) {
        (void)what;
        if (fs::is_regular_file(fs::symlink_status(folder / path)))
          listed.push_back(path);
      }
      if (folder != h / "Documents")
        plant(folder, manifest_of(listed));
    }
  }

  // An old install: listed real, duplicate, missing and read-only files, a listed folder, a hard
  // link to a precious file, and links to precious files and to "/" everywhere.
  void old_install(const fs::path& root) {
    const std::string through_root = "root/" + notes.relative_path().string();
    plant(root, manifest_of({"game.pck", "game.pck", "PELLMARSH.x86_64", "data/a.bin",
                             "data/ro.bin", "gone.bin", "data", "hard", "notes-link", "root",
                             through_root, "data/root/" + notes.relative_path().string()}));
    write_text(root / "game.pck", "old game");
    write_text(root / "PELLMARSH.x86_64", "old exe");
    fs::create_directories(root / "data");
    write_text(root / "data" / "a.bin", "a");
    write_text(root / "data" / "ro.bin", "ro");
    ::chmod((root / "data" / "ro.bin").c_str(), 0444);
    fs::create_hard_link(notes, root / "hard");
    fs::create_symlink(notes, root / "notes-link");
    fs::create_directory_symlink("/", root / "root");
    fs::create_directory_symlink("/", root / "data" / "root");
    fs::create_directory_symlink("/", root / ".godot");
    fs::create_directories(root / "cache" / "sub");
    write_text(root / "cache" / "sub" / "c.bin", "c");
    fs::create_directory_symlink("/", root / "cache" / "root");
    fs::create_symlink(notes, root / "cache" / "notes");
    fs::create_directory_symlink("/", root / ".pmh" / "root");
    fs::create_symlink(notes, root / ".pmh" / "notes");
    fs::create_directories(root / "logs");
    write_text(root / "logs" / "game.log", "log");
    fs::create_directory_symlink("/", root / "logs" / "root");
  }

  // Everything but the old installs (and where a test moves them) and the earlier game's user
  // data.
  Snapshot precious() const {
    Snapshot all = snapshot(sandbox());
    std::erase_if(all, [&](const auto& entry) {
      const fs::path p = sandbox() / entry.first;
      return is_same_or_ancestor(games, p, false) || is_same_or_ancestor(old_recorded, p, false) ||
             is_same_or_ancestor(old_recorded.string() + ".moved", p, false) ||
             is_same_or_ancestor(home.data() / "godot" / "app_userdata" / "PELLMARSH", p, false);
    });
    return all;
  }

  // One clean-up over both old installs, then one with each protected folder recorded as the
  // earlier launcher's install folder. between runs after each inspection, before its removal.
  void clean_up(const std::function<void(const fs::path&)>& between = {}) const {
    std::vector<std::string> recorded = {old_recorded.string()};
    for (const auto& folder : protected_folders)
      recorded.push_back(folder.string());
    for (const auto& text : recorded) {
      MigrationState state;
      state.legacy_install_dir = text;
      for (const auto& candidate : legacy_candidates(env, state)) {
        auto root = inspect_legacy_root(env, candidate);
        if (!root)
          continue;
        if (between)
          between(candidate);
        for (const auto& unsafe : kUnsafe)
          root->manifest.files.push_back({unsafe, 1});
        remove_legacy_root(env, candidate, *root);
      }
    }
    remove_legacy_userdata(env);
  }
};

// Runs the clean-up as the sandbox's owner and checks the precious tree afterwards.
void expect_precious_kept(const PreciousHome& home, const Snapshot& before,
                          const std::function<int()>& run) {
  const int code = run_as_sandbox_owner(home.sandbox(), run);
  if (code == kChildCannotSetUp)
    GTEST_SKIP() << "cannot drop to an unprivileged user";
  ASSERT_EQ(code, 0) << "the clean-up's child failed";
  const Snapshot after = home.precious();
  for (const auto& [path, what] : before) {
    const auto found = after.find(path);
    EXPECT_TRUE(found != after.end() && found->second == what)
        << "changed: " << path << " was " << what << " now "
        << (found == after.end() ? std::string("gone") : found->second);
  }
  EXPECT_EQ(after.size(), before.size()) << "nothing added to the precious tree";
}

TEST(PreciousTree, TheOldInstallsGoAndNothingElseChanges) {
  PreciousHome home;
  const Snapshot before = home.precious();
  ASSERT_GT(before.size(), 30U) << "the fixture is built";
  expect_precious_kept(home, before, [&] {
    home.clean_up();
    return 0;
  });
  // Each old install keeps exactly its links (foreign, never followed); its files are gone.
  for (const auto& root : {home.old_default, home.old_recorded}) {
    SCOPED_TRACE(root.string());
    for (const char* gone : {"game.pck", "PELLMARSH.x86_64", "data/a.bin", "data/ro.bin", "hard",
                             ".pmh", "cache/sub", "logs/game.log"}) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(root / gone))) << gone;
    }
    for (const char* kept :
         {"notes-link", "root", "data/root", ".godot", "cache/root", "cache/notes", "logs/root"}) {
      EXPECT_TRUE(fs::is_symlink(root / kept)) << kept;
    }
  }
  EXPECT_FALSE(fs::exists(home.home.data() / "godot" / "app_userdata" / "PELLMARSH" / "save"));
  EXPECT_TRUE(fs::is_symlink(home.home.data() / "godot" / "app_userdata" / "PELLMARSH" / "home"));
  EXPECT_TRUE(fs::exists(home.h / "Games")) << "~/Games kept";
}

TEST(PreciousTree, ARootSwappedForALinkAfterItsInspection) {
  PreciousHome home;
  const Snapshot before = home.precious();
  expect_precious_kept(home, before, [&] {
    home.clean_up([&](const fs::path& root) {
      fs::rename(root, root.string() + ".moved");
      fs::create_directory_symlink(root.string().find("Old") != std::string::npos ? "/" : home.h,
                                   root);
    });
    return 0;
  });
  for (const auto& root : {home.old_default, home.old_recorded}) {
    SCOPED_TRACE(root.string());
    EXPECT_TRUE(fs::is_symlink(root)) << "the stand-in link stays";
    EXPECT_FALSE(fs::exists(fs::path(root.string() + ".moved") / "game.pck"))
        << "the proved folder was cleared";
  }
}

// Swaps the named entry of an old install's folder for a link when the walk is about to act on
// it, moving the real entry aside.
struct Swap {
  fs::path folder;
  std::string name;
  fs::path target;
};

TEST(PreciousTree, EntriesSwappedForLinksBetweenListingAndAction) {
  PreciousHome home;
  const Snapshot before = home.precious();
  const fs::path one = home.old_default;
  const fs::path two = home.old_recorded;
  const std::vector<Swap> swaps = {
      // A listed file's folder on the way, for a precious folder holding files of those names.
      {one, "data", home.h / "Documents" / "data"},
      {one, "cache", home.h},  // a leftover folder
      {two, "cache", "/"},
      {two / "data", "a.bin", home.notes},  // a listed file itself
      {two / "logs", "game.log", home.notes},
      {one / ".pmh", "installed.json", home.notes},
  };
  std::vector<std::string> done;
  expect_precious_kept(home, before, [&] {
    ScopedRemovalHook hook([&](const std::string& folder, std::string_view name) {
      for (const auto& s : swaps) {
        if (folder != s.folder.string() || name != s.name || fs::is_symlink(s.folder / s.name))
          continue;
        std::error_code ec;
        fs::rename(s.folder / s.name, s.folder / (s.name + ".aside"), ec);
        fs::create_symlink(s.target, s.folder / s.name, ec);
      }
    });
    home.clean_up();
    for (const auto& s : swaps) {
      // Links in the metadata folder go, as links; every other one stays, never followed.
      if (s.folder.filename() != ".pmh" && !fs::is_symlink(s.folder / s.name))
        return 1;
      if (!fs::exists(fs::symlink_status(s.folder / (s.name + ".aside"))))
        return 2;
    }
    return 0;
  });
}

// A bind mount of a precious folder and a tmpfs inside an old install, mounted in the child's own
// mount namespace before it drops its rights: neither is entered nor unlinked.
TEST(PreciousTree, MountsInsideAnOldInstallAreNeverEntered) {
  PreciousHome home;
  const fs::path bound = home.old_default / "mods" / "bound";
  const fs::path scratch = home.old_default / "cache" / "tmp";
  fs::create_directories(bound);
  fs::create_directories(scratch);
  plant(home.old_default, manifest_of({"game.pck", "mods/bound/notes.txt", "cache/tmp/kept"}));
  const Snapshot before = home.precious();
  const bool root = ::geteuid() == 0;
  if (root)
    legacy::testing::give_to_sandbox_user(home.sandbox());
  const int code = quarvel::testing::run_in_child([&] {
    if (::unshare(root ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(home.notes.parent_path().c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount("tmpfs", scratch.c_str(), "tmpfs", 0, "size=64k,mode=0777") != 0) {
      return kChildCannotSetUp;
    }
    write_text(scratch / "kept", "in the tmpfs");
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(legacy::testing::kSandboxUser) != 0 ||
                 ::setuid(legacy::testing::kSandboxUser) != 0)) {
      return kChildCannotSetUp;
    }
    home.clean_up();
    if (!fs::exists(scratch / "kept"))
      return 1;
    if (!fs::exists(bound / "notes.txt"))
      return 2;
    if (fs::exists(home.old_default / "game.pck"))
      return 3;
    return 0;
  });
  if (code == kChildCannotSetUp)
    GTEST_SKIP() << "cannot mount in a private mount namespace here";
  ASSERT_EQ(code, 0) << "child: 1 the tmpfs was entered, 2 the bind mount was entered, 3 the "
                        "install was not removed";
  EXPECT_EQ(home.precious(), before);
}

}  // namespace
}  // namespace quarvel::legacy
