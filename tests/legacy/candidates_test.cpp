// Candidates and inspection on a test home: the search order and its realpath keys, links and
// mount roots passed over, and every sentence of the inspection, FIFOs and the size bound included.
#include "legacy/candidates.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "legacy/files.hpp"
#include "legacy/legacy_constants.hpp"
#include "legacy/path_guard.hpp"
#include "tests/legacy/legacy_home.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::legacy {
namespace {

namespace fs = std::filesystem;
using legacy::testing::kManifest;
using legacy::testing::plant;
using quarvel::testing::kChildCannotSetUp;
using quarvel::testing::run_in_child;
using quarvel::testing::write_text;

using Paths = std::vector<fs::path>;

// The search's home: HOME and the XDG folders in a temporary folder.
struct Home : legacy::testing::LegacyHome {
  std::string sentence(const fs::path& candidate) const {
    auto r = inspect_legacy_root(env, candidate);
    return r ? std::string("ok") : r.error().message();
  }
};

TEST(LegacyCandidates, SubfoldersInByteOrderAfterTheBaseAndEachFolderOnce) {
  Home h;
  for (const char* name : {"beta", "Gamma", "alpha"})
    plant(h.games / name);
  fs::create_directories(h.games / "no-meta");
  fs::create_directories(h.home.home() / "elsewhere");
  plant(h.home.home() / "elsewhere");
  fs::create_directory_symlink(h.home.home() / "elsewhere", h.games / "linked");
  MigrationState state;
  EXPECT_EQ(legacy_candidates(h.env, state),
            (Paths{h.games / "Gamma", h.games / "alpha", h.games / "beta"}))
      << "no base candidate, no link, no folder without .pmh";

  struct Case {
    std::string recorded;
    Paths expected;
  };
  fs::create_directory_symlink(h.games, h.home.home() / "games-link");
  const fs::path odd = h.home.home() / "odd\x01name";
  plant(odd);
  const std::vector<Case> cases = {
      {h.games.string() + "/", {h.games / "Gamma", h.games / "alpha", h.games / "beta"}},
      {(h.games / "alpha").string() + "//",
       {h.games / "Gamma", h.games / "alpha", h.games / "beta"}},
      {(h.home.home() / "games-link" / "beta").string(),
       {h.games / "Gamma", h.games / "alpha", h.games / "beta"}},
      {"   ", {h.games / "Gamma", h.games / "alpha", h.games / "beta"}},
      {"  " + (h.home.home() / "elsewhere").string() + "\t",
       {h.games / "Gamma", h.games / "alpha", h.games / "beta", h.home.home() / "elsewhere"}},
      {odd.string(), {h.games / "Gamma", h.games / "alpha", h.games / "beta"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recorded);
    state.legacy_install_dir = c.recorded;
    EXPECT_EQ(legacy_candidates(h.env, state), c.expected);
  }
}

TEST(LegacyCandidates, NamesThatDifferOnlyInIllFormedBytesAreTwoFolders) {
  Home h;
  // Both names read as "old\u{FFFD}" once made text; as paths they are two folders.
  plant(h.games / "old\xfe");
  plant(h.games / "old\xff");
  fs::create_directory_symlink(h.games / "old\xff", h.home.home() / "recorded");
  MigrationState state;
  state.legacy_install_dir = (h.home.home() / "recorded").string();
  EXPECT_EQ(legacy_candidates(h.env, state), (Paths{h.games / "old\xfe", h.games / "old\xff"}))
      << "each sibling once, and the recorded link to one of them adds nothing";
}

TEST(LegacyCandidates, AMetadataFolderWithoutItsManifestIsNoCandidate) {
  Home h;
  plant(h.games / "b-kept");
  fs::create_directories(h.games / "a-meta-only" / ".pmh");
  fs::create_directories(h.games / "c-meta-other" / ".pmh" / "other");
  fs::create_directories(h.games / "d-meta-file");
  write_text(h.games / "d-meta-file" / ".pmh", "a file named like the folder");
  EXPECT_EQ(legacy_candidates(h.env, {}), Paths{h.games / "b-kept"});
}

// Runs check in a child with each (source, target) bind-mounted in a private mount namespace;
// its exit code, or kChildCannotSetUp when the machine gives no such namespace.
template <typename Check>
int with_bind_mounts(const std::vector<std::pair<fs::path, fs::path>>& mounts, Check check) {
  return run_in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return kChildCannotSetUp;
    }
    for (const auto& [source, target] : mounts) {
      if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return kChildCannotSetUp;
    }
    return check();
  });
}

TEST(LegacyCandidates, AMountedSubfolderIsNoCandidate) {
  Home h;
  plant(h.home.home() / "source");
  fs::create_directories(h.games / "mounted");
  plant(h.games / "plain");
  const int code = with_bind_mounts({{h.home.home() / "source", h.games / "mounted"}}, [&] {
    if (legacy_candidates(h.env, {}) != Paths{h.games / "plain"})
      return 1;
    auto r = inspect_legacy_root(h.env, h.games / "mounted");
    if (r || r.error().message() != "candidate is a symlink or reparse point")
      return 2;
    if (!list_dir_paths(h.games / "mounted").empty() || is_real_dir(h.games / "mounted"))
      return 3;
    return 0;
  });
  if (code == kChildCannotSetUp)
    GTEST_SKIP() << "cannot bind-mount in a private mount namespace here";
  EXPECT_EQ(code, 0) << "child: 1 the mount was a candidate, 2 its inspection passed, 3 it was "
                        "listed or taken for a real folder";
}

TEST(LegacyInspection, AMetadataFolderThatIsAMountRootIsRefused) {
  Home h;
  plant(h.home.home() / "source");
  const fs::path root = h.games / "x";
  plant(root);
  const int code = with_bind_mounts({{h.home.home() / "source" / ".pmh", root / ".pmh"}}, [&] {
    auto r = inspect_legacy_root(h.env, root);
    if (r)
      return 1;
    return r.error().message() == "missing or unsafe .pmh directory" ? 0 : 2;
  });
  if (code == kChildCannotSetUp)
    GTEST_SKIP() << "cannot bind-mount in a private mount namespace here";
  EXPECT_EQ(code, 0) << "child: 1 the inspection passed, 2 another sentence";
  EXPECT_EQ(h.sentence(root), "ok") << "the same folder unmounted passes";
}

TEST(LegacyInspection, TheWrittenFormIsGuardedBeforeItIsResolved) {
  Home h;
  plant(h.games / "x");
  fs::create_directories(h.games / "sub");
  // Both resolve to the planted install, whose canonical form the guard accepts.
  EXPECT_EQ(h.sentence(h.games / "sub" / ".." / "x"), "candidate path contains parent traversal");
  const int code = run_in_child([&] {
    if (::chdir(h.games.c_str()) != 0)
      return kChildCannotSetUp;
    auto relative = inspect_legacy_root(h.env, "sub/../x");
    auto plain = inspect_legacy_root(h.env, "x");
    if (relative || relative.error().message() != "candidate path is not absolute")
      return 1;
    if (plain || plain.error().message() != "candidate path is not absolute")
      return 2;
    return 0;
  });
  ASSERT_NE(code, kChildCannotSetUp);
  EXPECT_EQ(code, 0) << "child: 1 a relative path with \"..\" passed, 2 a relative path passed";
  EXPECT_EQ(h.sentence(h.games / "x"), "ok");
}

TEST(LegacyInspection, AcceptsTheEarlierGamesInstallAndHoldsItsFolder) {
  Home h;
  const fs::path root = h.games / "x";
  plant(root, R"({"game":"pellmarsh","exe":"PELLMARSH.x86_64","files":[{"path":"a/b","size":1}]})");
  auto r = inspect_legacy_root(h.env, root.string() + "/");
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(r->manifest.files.size(), 1U);
  fs::rename(root, h.games / "moved");
  EXPECT_EQ(*r->folder.list(), (std::vector<std::string>{".pmh"})) << "the folder proved";
  EXPECT_TRUE(r->folder.stat()->same_object(r->identity));
}

TEST(LegacyInspection, EachSentence) {
  Home h;
  const fs::path g = h.games;
  auto make = [&](const char* name, const std::string& manifest) {
    plant(g / name, manifest);
    return g / name;
  };
  fs::create_directories(h.home.home() / "target");
  plant(h.home.home() / "target");
  fs::create_directory_symlink(h.home.home() / "target", g / "link");
  write_text(g / "file", "x");
  fs::create_directories(g / "no-meta");
  fs::create_directories(g / "meta-link");
  fs::create_directory_symlink(h.home.home() / "target" / ".pmh", g / "meta-link" / ".pmh");
  fs::create_directories(g / "json-folder" / ".pmh" / "installed.json");
  fs::create_directories(g / "json-link" / ".pmh");
  fs::create_symlink(h.home.home() / "target" / ".pmh" / "installed.json",
                     g / "json-link" / ".pmh" / "installed.json");
  fs::create_directories(g / "json-fifo" / ".pmh");
  ASSERT_EQ(::mkfifo((g / "json-fifo" / ".pmh" / "installed.json").c_str(), 0600), 0);
  fs::create_directories(g / "json-missing" / ".pmh");

  struct Case {
    fs::path candidate;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {g / "link", "candidate is a symlink or reparse point"},
      {g / "link/", "candidate is a symlink or reparse point"},
      {g / "file", "candidate is not a real directory"},
      {g / "missing", "candidate is not a real directory"},
      {h.env.install_dir, "candidate touches protected QUARVEL/OSKIRA path"},
      {g / "no-meta", "missing or unsafe .pmh directory"},
      {g / "meta-link", "missing or unsafe .pmh directory"},
      {g / "json-missing", "missing .pmh/installed.json"},
      {g / "json-folder", ".pmh/installed.json is not a regular file"},
      {g / "json-link", ".pmh/installed.json is not a regular file"},
      {g / "json-fifo", ".pmh/installed.json is not a regular file"},
      {make("not-json", "{} x"), "parse legacy .pmh/installed.json"},
      {make("other-game", R"({"game":"Pellmarsh","exe":"PELLMARSH.x86_64"})"),
       "manifest is not PELLMARSH"},
      {make("exe-in-folder", R"({"exe":"bin/PELLMARSH.exe"})"), "manifest is not PELLMARSH"},
      {make("exe-only", R"({"game":"","exe":"PELLMARSH.x86_64"})"), "ok"},
      {make("bad-exe", R"({"game":"pellmarsh","exe":"../PELLMARSH.exe"})"),
       "unsafe exe path in legacy manifest"},
      {make("bad-file", R"({"game":"pellmarsh","files":[{"path":"ok"},{"path":"data\\x.pck"}]})"),
       "unsafe file path in legacy manifest: data\\x.pck"},
      {make("meta-first", R"({"game":"pellmarsh","files":[{"path":".pmh/x"}]})"),
       "unsafe file path in legacy manifest: .pmh/x"},
      {make("control", R"({"game":"pellmarsh","files":[{"path":"a\u0001b"}]})"),
       "unsafe file path in legacy manifest: a\x01"
       "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.candidate.string());
    EXPECT_EQ(h.sentence(c.candidate), c.sentence);
  }
  const auto missing = inspect_legacy_root(h.env, g / "json-missing");
  EXPECT_FALSE(missing.error().causes().empty()) << "the system error is attached";
  const auto parse = inspect_legacy_root(h.env, g / "not-json");
  EXPECT_FALSE(parse.error().causes().empty()) << "the parse error is attached";
}

TEST(LegacyInspection, TheInstallFolderWithoutMetadataFailsOnTheGuard) {
  Home h;
  h.env.install_dir = h.home.home() / "Play" / "Q";
  fs::create_directories(h.env.install_dir);
  EXPECT_EQ(h.sentence(h.env.install_dir), "candidate overlaps protected QUARVEL/OSKIRA subtree");
  // Through a link to it: the written form passes, the canonical one is the install folder.
  fs::create_directories(h.games / "old");
  fs::create_directory_symlink(h.home.home() / "Play", h.games / "old" / "play");
  EXPECT_TRUE(legacy_path_guard(h.env, h.games / "old" / "play" / "Q"));
  EXPECT_EQ(h.sentence(h.games / "old" / "play" / "Q"),
            "candidate overlaps protected QUARVEL/OSKIRA subtree");
  // Written through a link itself, the install folder is met by its canonical form.
  h.env.install_dir = h.games / "old" / "play" / "Q";
  EXPECT_EQ(h.sentence(h.home.home() / "Play" / "Q"),
            "candidate overlaps canonical QUARVEL/OSKIRA subtree");
}

TEST(LegacyInspection, TheSizeBoundHoldsAtTheLastByte) {
  Home h;
  const fs::path root = h.games / "big";
  plant(root);
  const fs::path file = root / ".pmh" / "installed.json";
  // A valid record padded with white space up to the bound (sparse: no real disk use).
  for (const std::uint64_t size : {max_manifest_bytes, max_manifest_bytes + 1}) {
    SCOPED_TRACE(size);
    write_text(file, kManifest);
    fs::resize_file(file, size);
    // The padding is NUL bytes: not white space, so the exact-size file fails the parse, which
    // shows it was read; the larger one never gets that far.
    EXPECT_EQ(h.sentence(root), size == max_manifest_bytes
                                    ? "parse legacy .pmh/installed.json"
                                    : ".pmh/installed.json exceeds max size");
  }
  std::string padded = kManifest;
  padded.resize(max_manifest_bytes, ' ');
  write_text(file, padded);
  EXPECT_EQ(h.sentence(root), "ok") << "exactly the bound, white space after the value";
}

}  // namespace
}  // namespace quarvel::legacy
