// The desktop integration clean-up on a temporary XDG tree: which entries and AppImages go, what
// stays byte for byte, the mimeapps.list edits, the program token, and no home at all.
#include "legacy/desktop.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "legacy/path_guard.hpp"
#include "tests/legacy/cleanup_test_support.hpp"

namespace quarvel::legacy {
namespace {

namespace fs = std::filesystem;
using legacy::testing::CleanupHome;
using legacy::testing::count_of;
using legacy::testing::Snapshot;
using legacy::testing::snapshot;
using quarvel::testing::read_text;
using quarvel::testing::ScopedEnv;
using quarvel::testing::TempFolder;
using quarvel::testing::write_text;

// The exec text goes in exactly as given; quotes and field codes are up to the caller.
std::string entry_for(const std::string& exec) {
  return "[Desktop Entry]\nType=Application\nName=Old\nExec=" + exec + "\nIcon=pellmarsh\n";
}

struct Inode {
  ino_t inode = 0;
  unsigned mode = 0;
};
// st starts zeroed, so a path that cannot be read gives inode 0 and mode 0. The mask drops the
// file type: 0100600 becomes 0600.
Inode inode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return {st.st_ino, st.st_mode & 07777U};
}

// Most checks here compare a snapshot of the home before and after, so an unexpected change
// anywhere in it fails, not only one in the files a test names.
class Desktop : public ::testing::Test {
 protected:
  // The snapshot of the home with the given paths (relative to it) taken out.
  Snapshot without(Snapshot s, const std::vector<fs::path>& gone) const {
    // The snapshot is a copy, so the caller's stays whole. Expecting one erased entry per path
    // catches a mistyped path, or a file that was never there to remove.
    for (const auto& p : gone) {
      const std::string rel = p.lexically_relative(home()).string();
      EXPECT_EQ(s.erase(rel), 1U) << "expected in the tree before: " << rel;
    }
    return s;
  }
  fs::path home() const { return c_.h.home.home(); }
  fs::path apps() const { return c_.h.home.data() / "applications"; }
  std::string shown(const fs::path& p) const { return log::redact_profile_path(p.string()); }

  CleanupHome c_;
};

TEST_F(Desktop, EntriesGoOnlyWhenTheyPointIntoWhatWasRemoved) {
  fs::create_directories(apps());
  for (const char* folder : {"Apps", "My Apps", "run", "Quarvel", "icons"})
    fs::create_directories(home() / folder);
  // The removed install: its key recorded while it existed, then it went.
  const fs::path root = c_.h.games / "old";
  fs::create_directories(root);
  // The folder is gone before the clean-up runs, so this key is all that ties the game's entry to
  // a removed installation.
  const std::string key = legacy_root_key(root);
  fs::remove(root);
  // An old AppImage started by two entries; a missing one; one with a space in its folder.
  const fs::path image = home() / "Apps" / "pellmarsh-launcher-1.0.AppImage";
  write_text(image, "0123456789");
  const fs::path spaced = home() / "My Apps" / "Pellmarsh-Launcher-3.APPIMAGE";
  write_text(spaced, "1234");
  // The AppImage running now, named through a linked folder; one under a Quarvel folder.
  const fs::path running = home() / "run" / "pellmarsh-launcher-2.AppImage";
  write_text(running, "running");
  fs::create_directory_symlink(home() / "run", home() / "runlink");
  // The environment holds the direct path and the entry goes through runlink. Comparing the two as
  // text would miss the match and delete the running program.
  c_.env.appimage = running.string();
  const fs::path product = home() / "Quarvel" / "pellmarsh-launcher-q.AppImage";
  write_text(product, "product");
  // One in the launcher's own data folder, which the path guard protects.
  const fs::path own = c_.env.data_dir / "pellmarsh-launcher-own.AppImage";
  write_text(own, "own");
  // A relative program, and an entry that cannot be read as text.
  const fs::path unread_image = home() / "Apps" / "pellmarsh-launcher-u.AppImage";
  write_text(unread_image, "unread");
  write_text(home() / "icons" / "pellmarsh.png", "icon");

  // Entries that must go. Names match in any case and with text before "pellmarsh"; two share one
  // image, so both go although it can be removed only once; a program already missing is enough;
  // the last has a quoted path and a CRLF ending.
  const std::vector<std::pair<std::string, std::string>> gone = {
      {"pellmarsh.desktop", entry_for(image.string() + " %U")},
      {"PellMarsh-Two.DESKTOP", entry_for("\"" + image.string() + "\"")},
      {"pellmarsh-game.desktop", entry_for(root.string() + "/PELLMARSH.x86_64 --fullscreen")},
      {"pellmarsh-missing.desktop",
       entry_for(home().string() + "/Apps/pellmarsh-launcher-0.9.appimage")},
      {"x-pellmarsh-spaced.desktop", "Exec=\"" + spaced.string() + "\" --x %u\r\n"},
  };
  // Entries that must stay, each for one reason: a running, protected or relative program, a
  // foreign program, a byte that is not UTF-8, a wrong file ending, or a name without "pellmarsh".
  // The last two name a removable image, so the file name alone decides.
  const std::vector<std::pair<std::string, std::string>> kept = {
      {"pellmarsh-running.desktop",
       entry_for((home() / "runlink" / "pellmarsh-launcher-2.AppImage").string())},
      {"pellmarsh-product.desktop", entry_for(product.string())},
      {"pellmarsh-own.desktop", entry_for(own.string())},
      {"pellmarsh-relative.desktop", entry_for("pellmarsh-launcher-1.0.AppImage")},
      {"pellmarsh-other.desktop", entry_for("/usr/bin/true")},
      {"pellmarsh-unread.desktop", "Exec=" + unread_image.string() + "\n\xff\n"},
      {"pellmarsh.desktop.bak", entry_for(image.string())},
      {"other.desktop", entry_for(image.string())},
  };
  for (const auto& [name, text] : gone)
    write_text(apps() / name, text);
  for (const auto& [name, text] : kept)
    write_text(apps() / name, text);
  // A link and a folder with matching names. Neither is among the expected removals, so both must
  // survive, even though the link's target goes.
  fs::create_symlink(apps() / "pellmarsh.desktop", apps() / "pellmarsh-link.desktop");
  fs::create_directories(apps() / "pellmarsh-folder.desktop");
  write_text(apps() / "pellmarsh-folder.desktop" / "x", entry_for(image.string()));
  // The working folder holds a file of the relative program's name.
  TempFolder work;
  write_text(work / "pellmarsh-launcher-1.0.AppImage", "relative");
  const fs::path before_dir = fs::current_path();
  // Makes the relative program name resolve to a real file, which would be deleted if the name
  // were looked up from here.
  fs::current_path(work.path());

  // Taken once everything is planted; from here on only the clean-up may change the home.
  const Snapshot before = snapshot(home());
  std::uint64_t entry_bytes = 0;
  for (const auto& [name, text] : gone)
    entry_bytes += text.size();
  const std::uint64_t freed = remove_desktop_integration(c_.env, {key});
  // Restored ahead of the checks, and before TempFolder deletes the folder that the process is
  // standing in.
  fs::current_path(before_dir);

  // 10 bytes for the image shared by two entries, counted once, and 4 for the spaced one. The
  // missing program and the removed root add nothing.
  EXPECT_EQ(freed, entry_bytes + 10 + 4) << "the entries and the two AppImages";
  std::vector<fs::path> removed = {image, spaced};
  for (const auto& [name, text] : gone)
    removed.push_back(apps() / name);
  EXPECT_EQ(snapshot(home()), without(before, removed)) << "all else byte for byte";
  EXPECT_EQ(read_text(work / "pellmarsh-launcher-1.0.AppImage"), "relative");
  const std::string log = c_.log_text();
  EXPECT_EQ(count_of(log, "launcher: legacy cleanup removed old AppImage " + shown(image) +
                              " freed=10 bytes\n"),
            1)
      << log;
  // One line per image, not per entry: five entries go, but only two files stood behind them.
  EXPECT_EQ(count_of(log, "removed old AppImage"), 2) << log;
  EXPECT_EQ(count_of(log, "launcher: legacy cleanup removed desktop entry " +
                              shown(apps() / "PellMarsh-Two.DESKTOP") + "\n"),
            1)
      << log;
  EXPECT_EQ(count_of(log, "removed desktop entry"), 5) << log;
}

TEST_F(Desktop, AProgramThatIsALinkIsNeverRemoved) {
  fs::create_directories(apps());
  const fs::path target = home() / "target";
  write_text(target, "precious");
  // Its name is that of a removable AppImage, so being a link is the only thing that keeps it.
  const fs::path link = home() / "pellmarsh-launcher.AppImage";
  fs::create_symlink(target, link);
  write_text(apps() / "pellmarsh.desktop", entry_for(link.string()));
  EXPECT_EQ(remove_desktop_integration(c_.env, {}), 0U);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_text(target), "precious");
  // An entry goes only together with its program. As the link stays, the entry would still start
  // something.
  EXPECT_TRUE(fs::exists(apps() / "pellmarsh.desktop")) << "its program is not gone";
}

TEST_F(Desktop, SchemeLinesGoFromBothListsKeepingEverythingElse) {
  fs::create_directories(apps());
  const fs::path data_list = apps() / "mimeapps.list";
  const fs::path config_list = c_.env.config_base / "mimeapps.list";
  // Leading spaces and tabs do not hide a scheme line, but the match is case-sensitive, so the
  // capitalised one stays with its CRLF. The last line has no line end, to show that none is
  // added.
  write_text(data_list,
             "[Default Applications]\n  x-scheme-handler/pellmarsh=pellmarsh.desktop\n"
             "X-Scheme-Handler/pellmarsh=keep.desktop\r\n\tx-scheme-handler/pellmarsh=b\n"
             "text/html=web.desktop");
  ::chmod(data_list.c_str(), 0600);
  write_text(config_list, "[Added Associations]\nx-scheme-handler/pellmarsh=pellmarsh.desktop;\n");
  // Two files get shorter, yet the result is 0: stripped lines do not count as freed bytes.
  EXPECT_EQ(remove_desktop_integration(c_.env, {}), 0U);
  EXPECT_EQ(read_text(data_list),
            "[Default Applications]\nX-Scheme-Handler/pellmarsh=keep.desktop\r\n"
            "text/html=web.desktop")
      << "indented lines dropped, no final line end added";
  EXPECT_EQ(inode_of(data_list).mode, 0600U) << "the mode is kept";
  // A section left without lines keeps its heading, and the file itself stays.
  EXPECT_EQ(read_text(config_list), "[Added Associations]\n");
  const std::string log = c_.log_text();
  EXPECT_EQ(count_of(log, "launcher: legacy cleanup stripped x-scheme-handler/pellmarsh from " +
                              shown(data_list) + "\n"),
            1)
      << log;
  EXPECT_EQ(count_of(log, "stripped x-scheme-handler/pellmarsh from"), 2);
}

TEST_F(Desktop, AListWithoutSchemeLinesIsNotRewritten) {
  const fs::path list = c_.env.config_base / "mimeapps.list";
  // Near misses: one differs by a capital letter, the other has a longer scheme name. A search for
  // a loose prefix would drop the second.
  write_text(list, "X-scheme-handler/pellmarsh=x\nx-scheme-handler/pellmarshx=y\n");
  const Inode before = inode_of(list);
  EXPECT_TRUE(strip_scheme_handler(list));
  // A new file put in its place would have another inode.
  EXPECT_EQ(inode_of(list).inode, before.inode) << "not rewritten";
  EXPECT_EQ(count_of(c_.log_text(), "stripped"), 0);
  // A missing list is a success with nothing to do, not an error.
  EXPECT_TRUE(strip_scheme_handler(c_.env.config_base / "missing.list"));
  const fs::path linked = c_.env.config_base / "linked.list";
  fs::create_symlink(list, linked);
  // Now the target does hold a line to strip, so only the refusal to follow the link can keep it.
  write_text(list, "x-scheme-handler/pellmarsh=x\n");
  EXPECT_TRUE(strip_scheme_handler(linked));
  EXPECT_EQ(read_text(list), "x-scheme-handler/pellmarsh=x\n") << "a link is not followed";
  EXPECT_TRUE(fs::is_symlink(linked));
}

// With no home the base folder becomes ".", so each path built from it would point at the decoys
// planted in the working folder.
TEST_F(Desktop, WithoutAHomeNothingInTheWorkingFolderIsTouched) {
  TempFolder work;
  fs::create_directories(work / "applications");
  write_text(work / "mimeapps.list", "x-scheme-handler/pellmarsh=a\n");
  write_text(work / "applications" / "mimeapps.list", "x-scheme-handler/pellmarsh=a\n");
  write_text(work / "pellmarsh-launcher.AppImage", "x");
  write_text(work / "applications" / "pellmarsh.desktop", entry_for("pellmarsh-launcher.AppImage"));
  const Snapshot before = snapshot(work.path());
  const fs::path before_dir = fs::current_path();
  fs::current_path(work.path());
  {
    // The variables are unset only inside this block and come back at its end. The environment
    // must be built within it, since c_.env already points at the test home.
    ScopedEnv home("HOME", std::nullopt);
    ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    LegacyEnv env = build_legacy_env("quarvel-launcher", "QUARVEL");
    env.proc_root = c_.env.proc_root;
    EXPECT_EQ(env.config_base, fs::path("."));
    EXPECT_EQ(remove_desktop_integration(env, {}), 0U);
  }
  fs::current_path(before_dir);
  EXPECT_EQ(snapshot(work.path()), before);
}

// How the program is taken from an Exec value: the first word, with quotes and backslashes
// resolved.
TEST(ExecToken, Table) {
  struct Case {
    const char* value;
    const char* token;
  };
  // Quoted and bare parts join into one word, so '/a b'/c gives /a b/c. A trailing backslash is
  // dropped and an open quote runs to the end. A no-break space ends a bare word but stays inside
  // quotes, and a backslash keeps a whole two-byte character. Some literals are split because a
  // "b" after \xA0 would be read as a hex digit.
  const Case cases[] = {
      {"/a/b %U", "/a/b"},
      {"\"/a b/c\" --x %u", "/a b/c"},
      {"'/a b'/c d", "/a b/c"},
      {"/a\\ b/c d", "/a b/c"},
      {"\"/a\\\"b\" c", "/a\"b"},
      {"'/a\"b' c", "/a\"b"},
      {"/a\\", "/a"},
      {"\"/open quote", "/open quote"},
      {"/a\xC2\xA0"
       "b",
       "/a"},
      {"\"/a\xC2\xA0"
       "b\"",
       "/a\xC2\xA0"
       "b"},
      {"/a\tb", "/a"},
      {"\\\xC3\xA9x", "\xC3\xA9x"},
      {"\"\"", ""},
      {"", ""},
      {"env X=1 /p", "env"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(exec_program_token(c.value), c.token);
  }
}

}  // namespace
}  // namespace quarvel::legacy
