// Removal of an old installation and of the engine's user data on real folders: what goes, what
// stays and is counted, links and mount roots left alone, the freed bytes, the log lines.
#include "legacy/removal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/log/log.hpp"
#include "legacy/legacy_constants.hpp"
#include "tests/legacy/legacy_home.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::legacy {
namespace {

namespace fs = std::filesystem;
using legacy::testing::LegacyHome;
using legacy::testing::run_as_sandbox_owner;
using legacy::testing::Snapshot;
using legacy::testing::snapshot;
using quarvel::testing::kChildCannotSetUp;
using quarvel::testing::read_text;
using quarvel::testing::write_text;

// A root held open as the inspection holds it, with any manifest (unsafe paths included).
LegacyRoot held(const fs::path& root, LegacyManifest manifest) {
  // EXPECT only records a failure and goes on, so callers must pass a folder that exists.
  auto dir = platform::Dir::open(root);
  EXPECT_TRUE(dir) << root;
  // The identity is read from the open handle, not from the path, so both describe one folder even
  // if the name is reused later. It must be read before the handle is moved out below.
  auto identity = dir->stat();
  return LegacyRoot{std::move(manifest), std::move(*dir), *identity};
}

// Every entry claims 999 bytes, a size no test file has, so a freed total taken from the manifest
// instead of the disk would show at once.
LegacyManifest listing(std::vector<std::string> paths, std::string exe = "") {
  LegacyManifest m;
  m.game = "pellmarsh";
  m.exe = std::move(exe);
  for (auto& p : paths)
    m.files.push_back({std::move(p), 999});
  return m;
}

int count_of(const std::string& text, std::string_view what) {
  int n = 0;
  // The search resumes one character after each hit, so overlapping hits count as well: "aa" is
  // found twice in "aaa".
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

// Gives each test a fresh home, one old install at root_ and a log file to read back. Tests fill
// root_, run the removal on a held() root and compare bytes, counts, what is left on disk and the
// log text.
class Removal : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log lies outside root_, so it is never counted among the files left in the install.
    log_file_ = h_.sandbox() / "launcher.log";
    log::open_launcher_log(log_file_);
    root_ = h_.games / "x";
    fs::create_directories(root_);
  }
  // Runs before the fixture's members are destroyed, so the log is closed while its folder still
  // exists.
  void TearDown() override { log::close_launcher_log_for_tests(); }
  std::string log_text() const { return read_text(log_file_); }

  LegacyHome h_;
  fs::path log_file_;
  fs::path root_;
};

// "game.pck" is listed twice: the second time it is already gone, which adds no bytes and counts
// as no failure, just like "missing.bin". "data/sub" is a folder in the list of files and goes
// only because it is empty.
TEST_F(Removal, ListedFilesGoOnceAndForeignOnesStayCounted) {
  write_text(root_ / "game.pck", "12345");
  write_text(root_ / "PELLMARSH.x86_64", "123");
  fs::create_directories(root_ / "data" / "sub");
  write_text(root_ / "data" / "a.bin", "1234567");
  // Mode 0444 does not prevent the removal: on POSIX, unlinking needs write permission on the
  // folder, not on the file.
  write_text(root_ / "data" / "read-only", "12");
  ::chmod((root_ / "data" / "read-only").c_str(), 0444);
  write_text(root_ / "screenshot.png", "mine");
  write_text(root_ / "data" / "mod.txt", "mine");
  const auto removed = remove_legacy_root(
      h_.env, root_,
      held(root_, listing({"game.pck", "game.pck", "PELLMARSH.x86_64", "data/a.bin",
                           "data/read-only", "missing.bin", "data/sub"},
                          "PELLMARSH.x86_64")));
  EXPECT_EQ(removed.freed_bytes, 5U + 3 + 7 + 2) << "each file once, sizes from the disk";
  EXPECT_EQ(removed.foreign_files, 2U);
  EXPECT_EQ(snapshot(root_).size(), 3U) << "data, data/mod.txt, screenshot.png";
  EXPECT_TRUE(fs::exists(root_ / "screenshot.png"));
  EXPECT_TRUE(fs::exists(root_ / "data" / "mod.txt"));
  EXPECT_FALSE(fs::exists(root_ / "data" / "sub")) << "the empty listed folder tidied away";
  EXPECT_EQ(count_of(log_text(), "could not remove"), 0) << "a missing file is no failure";
}

// Most of these spellings would reach a real file if they were tidied up first: "b//c" is b/c, and
// "./a" and "b/../a" are both a. The names with a backslash or a drive-like colon exist literally.
// All four files must therefore survive and be counted as foreign.
TEST_F(Removal, UnsafeListedPathsAreSkippedWithoutAMessage) {
  for (const char* name : {"a\\b", "C:x", "a"})
    write_text(root_ / name, "keep");
  fs::create_directories(root_ / "b");
  write_text(root_ / "b" / "c", "keep");
  const auto removed = remove_legacy_root(
      h_.env, root_, held(root_, listing({"", "/x", "a\\b", "C:x", "b//c", "./a", "b/../a"})));
  EXPECT_EQ(removed.freed_bytes, 0U);
  EXPECT_EQ(removed.foreign_files, 4U);
  EXPECT_EQ(count_of(log_text(), "could not remove"), 0);
}

TEST_F(Removal, LinksAreNeverFollowedNorRemovedOutsideTheMetadataFolder) {
  const fs::path precious = h_.home.home() / "precious";
  fs::create_directories(precious / "data");
  write_text(precious / "data" / "a.bin", "precious");
  write_text(precious / "note", "precious");
  const Snapshot before = snapshot(precious);
  // "data/a.bin" is listed below, so following this link would delete the precious file of that
  // name.
  fs::create_directory_symlink(precious / "data", root_ / "data");
  fs::create_symlink(precious / "note", root_ / "note");
  // Neither entry in the metadata folder is listed; the folder is removed whole all the same, and
  // its link is unlinked without touching the target.
  fs::create_directories(root_ / ".pmh");
  write_text(root_ / ".pmh" / "unlisted", "123");
  fs::create_symlink(precious / "note", root_ / ".pmh" / "link");
  for (const char* leftover : {"logs", "shader_cache", "cache"}) {
    fs::create_directories(root_ / leftover);
    write_text(root_ / leftover / "f", "1");
    fs::create_symlink(precious / "note", root_ / leftover / "link");
  }
  // Here the leftover folder is itself a link, so it stays and counts as one foreign entry, with
  // nothing behind it counted.
  fs::create_directory_symlink(precious, root_ / ".godot");
  const auto removed =
      remove_legacy_root(h_.env, root_, held(root_, listing({"data/a.bin", "note"})));
  EXPECT_EQ(snapshot(precious), before) << "nothing behind a link changed";
  EXPECT_FALSE(fs::exists(root_ / ".pmh")) << ".pmh goes whole, its link as a link";
  // Three bytes for "123" and one for each of the three "f" files; unlinking a link frees nothing
  // in this count.
  EXPECT_EQ(removed.freed_bytes, 3U + 3) << ".pmh/unlisted and the three leftover files";
  // data, note, .godot and one link in each of logs, shader_cache and cache.
  EXPECT_EQ(removed.foreign_files, 6U);
  // The file inside goes, but the remaining link keeps each folder from being empty, so the folder
  // cannot be tidied away.
  for (const char* leftover : {"logs", "shader_cache", "cache"}) {
    SCOPED_TRACE(leftover);
    EXPECT_TRUE(fs::is_symlink(root_ / leftover / "link")) << "the link and its folder stay";
    EXPECT_FALSE(fs::exists(root_ / leftover / "f"));
  }
  EXPECT_TRUE(fs::is_symlink(root_ / ".godot"));
}

TEST_F(Removal, AnEmptyRootGoesThenItsParentWhenEmptyAndGuarded) {
  write_text(root_ / "game.pck", "1");
  // These nested folders hold no files, so they have to be removed from the innermost outwards
  // before the root can go.
  fs::create_directories(root_ / "a" / "b" / "c");
  fs::create_directories(root_ / "cache" / "deep" / "er");
  const fs::path second = h_.games / "y";
  fs::create_directories(second);
  write_text(second / "game.pck", "1");
  // The order of the two removals matters: after this one the parent still holds "y", and only the
  // next one leaves it empty.
  remove_legacy_root(h_.env, root_, held(root_, listing({"game.pck"})));
  EXPECT_FALSE(fs::exists(root_)) << "empty folders went, then the root";
  EXPECT_TRUE(fs::exists(h_.games)) << "the parent holds another install";
  const auto last = remove_legacy_root(h_.env, second, held(second, listing({"game.pck"})));
  EXPECT_EQ(last.foreign_files, 0U);
  EXPECT_FALSE(fs::exists(h_.games)) << "the default folder went with its last install";
  EXPECT_TRUE(fs::exists(h_.home.home() / "Games")) << "~/Games is protected";
}

TEST_F(Removal, TheRootIsRemovedOnlyWhileItIsTheFolderThatWasProved) {
  write_text(root_ / "game.pck", "1");
  // The handle is taken before the rename and stays with the folder itself, so the files are
  // cleared under the new name, while the old name now leads elsewhere.
  LegacyRoot proved = held(root_, listing({"game.pck"}));
  fs::rename(root_, h_.games / "moved");
  fs::create_directories(root_);  // an empty stand-in under the old name
  remove_legacy_root(h_.env, root_, proved);
  EXPECT_FALSE(fs::exists(h_.games / "moved" / "game.pck")) << "the proved folder was cleared";
  EXPECT_TRUE(fs::exists(root_)) << "the stand-in was not proved, so it stays";
}

TEST_F(Removal, DeeperThanTheBoundStaysAndIsCounted) {
  // cache/d/.../d: the walk that starts in cache enters max_removal_depth - 1 levels below it.
  fs::path last_entered = root_ / "cache";
  // Appends one "d" fewer than the bound. With a bound of 3, for instance, cache/d/d would be the
  // last folder entered and cache/d/d/d the first one left alone.
  for (std::size_t i = 1; i < max_removal_depth; ++i)
    last_entered /= "d";
  fs::create_directories(last_entered / "d");
  write_text(last_entered / "f", "1");
  write_text(last_entered / "d" / "f", "333");
  write_text(root_ / "cache" / "top", "12");
  const auto removed = remove_legacy_root(h_.env, root_, held(root_, listing({})));
  // Two bytes for "top" and one for the "f" in the last folder entered; the three bytes of the
  // deeper "f" are not freed.
  EXPECT_EQ(removed.freed_bytes, 2U + 1) << "the files within the bound";
  EXPECT_EQ(removed.foreign_files, 1U) << "the folder past the bound counts as one";
  EXPECT_TRUE(fs::exists(last_entered / "d" / "f"));
  EXPECT_FALSE(fs::exists(last_entered / "f"));
}

TEST_F(Removal, AListedFileThatCannotBeRemovedIsLoggedOnceAndCounted) {
  fs::create_directories(root_ / "locked");
  write_text(root_ / "locked" / "held.bin", "1234");
  write_text(root_ / "game.pck", "12");
  ::chmod((root_ / "locked").c_str(), 0555);
  // Root ignores folder modes: the removal runs as the sandbox's own unprivileged user.
  const int code = run_as_sandbox_owner(h_.sandbox(), [&] {
    const auto removed =
        remove_legacy_root(h_.env, root_, held(root_, listing({"locked/held.bin", "game.pck"})));
    // The outcome travels as an exit code, because an expectation that failed in a child process
    // would not reach this one. Two bytes are game.pck, and the one foreign file is held.bin.
    return removed.freed_bytes == 2 && removed.foreign_files == 1 ? 0 : 1;
  });
  ::chmod((root_ / "locked").c_str(), 0755);
  // The folder's mode is put back before this possible early return, since its contents could not
  // be deleted while it is read-only.
  if (code == kChildCannotSetUp)
    GTEST_SKIP() << "cannot drop to an unprivileged user";
  EXPECT_EQ(code, 0) << "child: wrong bytes or count";
  EXPECT_TRUE(fs::exists(root_ / "locked" / "held.bin"));
  EXPECT_FALSE(fs::exists(root_ / "game.pck")) << "the rest was still processed";
  const std::string log = log_text();
  EXPECT_EQ(count_of(log, "launcher: legacy cleanup could not remove "), 1) << log;
  EXPECT_NE(log.find("~/Games/PELLMARSH/x/locked/held.bin: Permission denied"), std::string::npos)
      << "the path with the home shown as ~, and the system's text: " << log;
}

TEST_F(Removal, TheHookSeesEveryEntryBetweenItsListingAndItsAction) {
  fs::create_directories(root_ / "cache" / "sub");
  write_text(root_ / "cache" / "sub" / "f", "1");
  write_text(root_ / "listed", "1");
  std::vector<std::string> seen;
  // Declared after seen, so it is destroyed before the vector its callback writes to.
  ScopedRemovalHook hook([&](const std::string& folder, std::string_view name) {
    // The hook gets the folder's full path; made relative, the root itself reads as ".".
    seen.push_back(fs::path(folder).lexically_relative(root_).string() + "|" + std::string(name));
  });
  remove_legacy_root(h_.env, root_, held(root_, listing({"listed"})));
  // The order in which a folder lists its entries is not fixed, so only the set of calls is
  // compared.
  std::sort(seen.begin(), seen.end());
  // "/" sorts before "|" in ASCII, which puts "cache/sub|f" ahead of "cache|sub". The root has no
  // entry of its own here.
  EXPECT_EQ(seen, (std::vector<std::string>{".|cache", ".|listed", "cache/sub|f", "cache|sub"}));
}

TEST_F(Removal, TreeCountingByPathNeverEntersALink) {
  const fs::path precious = h_.home.home() / "precious";
  fs::create_directories(precious);
  write_text(precious / "f", "precious");
  fs::create_directory_symlink(precious, h_.sandbox() / "tree-link");
  // The flag that allows links to be removed applies to links found inside a tree; a link given as
  // the tree itself is left alone.
  EXPECT_EQ(remove_tree_counting(h_.sandbox() / "tree-link", true), 0U);
  EXPECT_EQ(remove_tree_counting((h_.sandbox() / "tree-link").string() + "/", true), 0U)
      << "a trailing / does not make the link its target";
  EXPECT_EQ(read_text(precious / "f"), "precious");
  const fs::path tree = h_.sandbox() / "tree";
  fs::create_directories(tree / "a");
  write_text(tree / "a" / "f", "123");
  fs::create_symlink(precious / "f", tree / "link");
  // The three bytes of a/f are freed, but the tree stays because its link does.
  EXPECT_EQ(remove_tree_counting(tree, false), 3U);
  EXPECT_TRUE(fs::is_symlink(tree / "link")) << "links stay without remove_links";
  // Nothing is left to free: the file went in the first pass, and removing the link adds no bytes.
  EXPECT_EQ(remove_tree_counting(tree, true), 0U);
  EXPECT_FALSE(fs::exists(tree)) << "removed with its link";
  EXPECT_EQ(read_text(precious / "f"), "precious");
  // A link in place of the folder is reported as not empty but with no files, so a caller cannot
  // take it for a cleared folder.
  const auto left = count_left_files(h_.sandbox() / "tree-link");
  EXPECT_FALSE(left.empty);
  EXPECT_EQ(left.files, 0U);
}

// Reuses the log and the home of Removal, and names the two folders on the way to the game's user
// data.
class Userdata : public Removal {
 protected:
  fs::path engine() const { return h_.home.data() / "godot"; }
  fs::path game() const { return engine() / "app_userdata" / "PELLMARSH"; }
};

TEST_F(Userdata, TheGamesFolderUnderTheLocalDataGoesAndIsLogged) {
  fs::create_directories(game() / "saves");
  write_text(game() / "saves" / "s1", "12345");
  write_text(engine() / "app_userdata" / "other", "keep");
  EXPECT_EQ(remove_legacy_userdata(h_.env), 5U);
  EXPECT_FALSE(fs::exists(game()));
  EXPECT_TRUE(fs::exists(engine() / "app_userdata" / "other"));
  EXPECT_NE(log_text().find("launcher: legacy cleanup removed userdata "
                            "~/.local/share/godot/app_userdata/PELLMARSH freed=5 bytes"),
            std::string::npos)
      << log_text();
  // The second run finds an empty folder: it is still removed and logged, so a result of 0 bytes
  // does not by itself mean that nothing was done.
  fs::create_directories(game());
  EXPECT_EQ(remove_legacy_userdata(h_.env), 0U);
  EXPECT_FALSE(fs::exists(game())) << "an empty folder goes";
  EXPECT_NE(log_text().find("PELLMARSH freed=0 bytes"), std::string::npos) << "logged with 0";
}

TEST_F(Userdata, NothingIsTouchedThroughALinkOrAFile) {
  const fs::path precious = h_.home.home() / "precious";
  fs::create_directories(precious / "app_userdata" / "PELLMARSH");
  write_text(precious / "app_userdata" / "PELLMARSH" / "save", "precious");
  const Snapshot before = snapshot(precious);
  // Each round puts the link at a different level of godot/app_userdata/PELLMARSH, since checking
  // only the last folder would miss a link further up.
  struct Case {
    const char* name;
    fs::path link;
    fs::path target;
  };
  for (const Case& c : {Case{"godot", engine(), precious},
                        Case{"app_userdata", engine() / "app_userdata", precious / "app_userdata"},
                        Case{"PELLMARSH", game(), precious / "app_userdata" / "PELLMARSH"}}) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The leftovers of the round before are removed from the inside out, as remove() takes only
    // empty folders. The error code absorbs levels that do not exist yet.
    fs::remove(game(), ec);
    fs::remove(engine() / "app_userdata", ec);
    fs::remove(engine(), ec);
    fs::create_directories(c.link.parent_path());
    fs::create_directory_symlink(c.target, c.link);
    EXPECT_EQ(remove_legacy_userdata(h_.env), 0U);
    EXPECT_EQ(snapshot(precious), before);
    // Removes the link, not its target, so that the next round's paths do not lead through it into
    // the precious folder.
    fs::remove(c.link);
  }
  // In the last case the folders are real but the final name is a plain file, which is left as it
  // is.
  fs::create_directories(engine() / "app_userdata");
  write_text(game(), "a file");
  EXPECT_EQ(remove_legacy_userdata(h_.env), 0U);
  EXPECT_EQ(read_text(game()), "a file");
  // Covers all four attempts: unlike the removal of an empty folder, a refused one leaves no line
  // in the log.
  EXPECT_EQ(count_of(log_text(), "removed userdata"), 0) << "nothing ran";
}

TEST_F(Userdata, AFolderTheGuardRefusesStays) {
  fs::create_directories(game());
  write_text(game() / "save", "kept");
  // The user data now lies inside the protected install, so the guard refuses it although every
  // folder on the way is real.
  h_.env.install_dir = engine();  // the current install holds the engine's folder
  EXPECT_EQ(remove_legacy_userdata(h_.env), 0U);
  EXPECT_EQ(read_text(game() / "save"), "kept");
  EXPECT_EQ(count_of(log_text(), "removed userdata"), 0);
}

}  // namespace
}  // namespace quarvel::legacy
