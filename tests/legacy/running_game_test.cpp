// The running-game scan on fake proc roots: process ids, exe links, first arguments, names.
#include "legacy/running_game.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/process.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::legacy {
namespace {

namespace fs = std::filesystem;
using quarvel::testing::TempFolder;
using quarvel::testing::write_text;

// Each table row becomes a temporary folder shaped like /proc, with one subfolder per entry
// holding an optional exe link and cmdline file, and proc_has_legacy_game must say whether a
// matching program runs there. The later tests cover a missing root, the length bound on the first
// argument, and the helpers that read ids and names, on bare strings. The scan takes its root and
// the id to skip as arguments, so real processes on the machine don't affect the result.
struct Entry {
  std::string name;                    // the process folder's name
  std::optional<std::string> exe;      // the exe link's target
  // Unset means no file at all, while an empty string writes a file of zero bytes.
  std::optional<std::string> cmdline;  // the cmdline file's bytes
};

struct Case {
  const char* what;
  std::vector<Entry> entries;
  bool running;
};

// The same number is handed to the scan as the id to skip, so the row using it must give false
// although both its link and argument match.
const std::string kOwn = std::to_string(platform::process_id());
const std::string kGame = "/opt/g/PELLMARSH.x86_64";

TEST(ProcScan, Table) {
  using namespace std::string_literals;
  // The s suffix keeps bytes after an embedded NUL, which a plain literal would lose on
  // conversion. Ids end at 4294967295 (2^32 - 1).
  const std::vector<Case> cases = {
      {"self is no process id", {{"self", kGame, {}}}, false},
      {"our own process is passed over", {{kOwn, kGame, kGame + "\0"s}}, false},
      {"a plus sign before the digits", {{"+123", kGame, {}}}, true},
      {"two plus signs", {{"++123", kGame, {}}}, false},
      {"the largest 32-bit id", {{"4294967295", kGame, {}}}, true},
      {"an id past 32 bits", {{"4294967296", kGame, {}}}, false},
      {"digits then a letter", {{"1x", kGame, {}}}, false},
      {"a deleted program, marked twice", {{"123", kGame + " (deleted) (deleted)", {}}}, true},
      {"the first argument up to its NUL", {{"123", {}, "./PELLMARSH.x86_64\0-x"s}}, true},
      {"a first argument with blanks around it", {{"123", {}, "  PELLMARSH.x86_64 \0"s}}, true},
      {"the Windows build under Wine", {{"123", {}, "C:\\g\\PELLMARSH.EXE\0"s}}, true},
      {"only the first argument counts", {{"123", {}, "/bin/sleep\0PELLMARSH.x86_64\0"s}}, false},
      {"an empty cmdline", {{"123", {}, ""}}, false},
      {"an empty first argument", {{"123", {}, "\0PELLMARSH.x86_64"s}}, false},
      {"the Linux name in other letter case", {{"123", "/opt/g/pellmarsh.x86_64", {}}}, false},
      {"the Linux name in other case as an argument", {{"123", {}, "pellmarsh.x86_64"}}, false},
      {"a further extension", {{"123", kGame + ".bak", "PELLMARSH.x86_64.bak"}}, false},
      {"another program", {{"123", "/usr/bin/sleep", "sleep\0infinity"s}}, false},
      {"a later process matches", {{"1", "/sbin/init", "init"}, {"77", kGame, {}}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder root;
    for (const Entry& e : c.entries) {
      const fs::path process = root / e.name;
      fs::create_directories(process);
      // The target need not exist: the name is taken from the link's text.
      if (e.exe)
        fs::create_symlink(*e.exe, process / "exe");
      if (e.cmdline)
        write_text(process / "cmdline", *e.cmdline);
    }
    EXPECT_EQ(proc_has_legacy_game(root.path(), platform::process_id()), c.running);
  }
}

TEST(ProcScan, AMissingRootIsNoGame) {
  TempFolder root;
  EXPECT_FALSE(proc_has_legacy_game(root / "missing", platform::process_id()));
}

TEST(ProcScan, AFirstArgumentPastTheBoundNamesNothing) {
  TempFolder root;
  fs::create_directories(root / "123");
  // Both paths end in the same name, so only length differs: 71680 + 16 bytes name nothing, 61440
  // + 16 still match.
  write_text(root / "123" / "cmdline", std::string(70 * 1024, '/') + "PELLMARSH.x86_64");
  EXPECT_FALSE(proc_has_legacy_game(root.path(), platform::process_id()));
  write_text(root / "123" / "cmdline", std::string(60 * 1024, '/') + "PELLMARSH.x86_64");
  EXPECT_TRUE(proc_has_legacy_game(root.path(), platform::process_id()))
      << "a long first argument within the bound";
}

TEST(ProcScan, ProcessIds) {
  EXPECT_EQ(process_id_of("+0"), 0u);
  EXPECT_EQ(process_id_of("007"), 7u);
  EXPECT_EQ(process_id_of("+"), std::nullopt);
  EXPECT_EQ(process_id_of(""), std::nullopt);
  EXPECT_EQ(process_id_of("-1"), std::nullopt);
  EXPECT_EQ(process_id_of(" 1"), std::nullopt);
}

TEST(ProcScan, ProgramNames) {
  // Outer blanks go first, then the deleted mark at the end, then all up to the last slash or
  // backslash, leaving c.
  EXPECT_EQ(program_name_of(" /a/b\\c (deleted) "), "c");
  EXPECT_EQ(program_name_of("/a/b (deleted)x"), "b (deleted)x");
  EXPECT_EQ(program_name_of("plain"), "plain");
  // An invalid UTF-8 byte becomes U+FFFD.
  EXPECT_EQ(program_name_of("/a/\xff"), "\xEF\xBF\xBD");
  EXPECT_TRUE(is_legacy_program_name("pellmarsh.EXE"));
  // This check doesn't trim; program_name_of does that beforehand.
  EXPECT_FALSE(is_legacy_program_name("PELLMARSH.x86_64 "));
}

}  // namespace
}  // namespace quarvel::legacy
