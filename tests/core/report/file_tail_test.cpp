// Log tails on real files: the limit, the partial first line, invalid UTF-8, the redaction, and
// the game log's location from the setting or the engine's folder.
#include "core/report/file_tail.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/child_process.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::report {
namespace {

using quarvel::testing::ScopedEnv;
using quarvel::testing::TempFolder;

// Checks how read_file_tail turns the end of a real file into text and how game_log_path picks the
// game's log. A tail covers the last `limit` bytes; if the file is larger, `cut` is set and the
// text up to and including the tail's first line feed is dropped, or nothing if there is none.
// Invalid UTF-8 becomes U+FFFD, and the profile folder and IP addresses are masked. The path tests
// share a fixture that unsets the settings, so that each test decides alone which setting or
// folder exists.
TEST(ReadFileTail, Table) {
  struct Case {
    const char* name;
    std::string content;
    std::uint64_t limit;
    std::string text;
    bool cut;
  };
  const std::vector<Case> cases = {
      {"smaller than the limit", "a\nb\n", 10, "a\nb\n", false},
      {"exactly the limit: whole, not cut", "ab\ncd", 5, "ab\ncd", false},
      {"one byte more: partial first line dropped", "xab\ncd", 5, "cd", true},
      {"tail starting at a line start still drops its first line", "ab\ncd\nef", 5, "ef", true},
      {"no line feed in the tail: kept whole", "0123456789", 4, "6789", true},
      {"empty file", "", 8, "", false},
      {"invalid UTF-8 replaced", "ok\xFF\n", 10, "ok\xEF\xBF\xBD\n", false},
      {"a cut character is replaced, not kept", "\xC3\xA9\xC3\xA9", 3, "\xEF\xBF\xBD\xC3\xA9",
       true},
  };
  TempFolder temp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = temp / "log.txt";
    quarvel::testing::write_text(file, c.content);
    const auto tail = read_file_tail(file, c.limit);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->text, c.text);
    // The size on disk, not that of the text: "ok\xFF\n" has 4 bytes and gives a text of 6.
    EXPECT_EQ(tail->file_bytes, c.content.size());
    EXPECT_EQ(tail->cut, c.cut);
  }
}

TEST(ReadFileTail, RedactsTheProfileFolderAndAddresses) {
  TempFolder temp;
  // The folder is never created; only its path in the text matters.
  ScopedEnv home("HOME", (temp / "home").string());
  ScopedEnv urls("QUARVEL_LOG_URLS", std::nullopt);
  const auto file = temp / "godot.log";
  quarvel::testing::write_text(file, "open " + (temp / "home").string() + "/x from 203.0.113.9\n");
  const auto tail = read_file_tail(file, 1024);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->text, "open ~/x from <ip>\n");
}

TEST(ReadFileTail, NoneWhenTheFileCannotBeRead) {
  TempFolder temp;
  EXPECT_FALSE(read_file_tail(temp / "missing", 10)) << "missing";
  EXPECT_FALSE(read_file_tail(temp.path(), 10)) << "a folder cannot be read";
}

// A log in the player's folders that is a link (to a key, say) or no regular file counts as
// absent: nothing of what it leads to is read, and a FIFO never blocks the read.
TEST(ReadFileTail, NoneForALinkOrAnythingButARegularFile) {
  TempFolder temp;
  const auto secret = temp / "id_ed25519";
  quarvel::testing::write_text(secret, "-----SECRET KEY-----\n");
  std::filesystem::create_symlink(secret, temp / "linked.log");
  std::filesystem::create_symlink(temp / "gone", temp / "dangling.log");
  std::filesystem::create_directory_symlink(temp.path(), temp / "folder-link.log");
  // Opening a FIFO to read waits for a writer, and none comes here.
  ASSERT_EQ(::mkfifo((temp / "fifo.log").c_str(), 0600), 0);
  for (const char* name : {"linked.log", "dangling.log", "folder-link.log", "fifo.log"}) {
    SCOPED_TRACE(name);
    // Runs in a child process, so a read that hangs yields a code instead of stopping the whole
    // test run.
    const int code = quarvel::testing::run_in_child(
        [&] { return read_file_tail(temp / name, 1024).has_value() ? 1 : 0; });
    EXPECT_EQ(code, 0) << "1: a tail was read; -1: it hung";
  }
  // Shows that the link was refused above, not the file's content or its permissions.
  EXPECT_TRUE(read_file_tail(secret, 1024)) << "the file itself is read";
}

TEST(ReadFileTail, ReadsOnlyTheLastBytesOfALargeFile) {
  TempFolder temp;
  const auto file = temp / "big.log";
  // The tail begins among the x's: 262,133 of them and the line feed are dropped as a partial
  // line, which leaves the last ten bytes.
  std::string content(1024 * 1024, 'x');
  content += "\nlast line\n";
  quarvel::testing::write_text(file, content);
  const auto tail = read_file_tail(file, 262144);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->text, "last line\n");
  EXPECT_TRUE(tail->cut);
  EXPECT_EQ(tail->file_bytes, content.size());
}

class GameLogPath : public ::testing::Test {
 protected:
  quarvel::testing::TestHome home_;
  // Unset, so that a value from the developer's own environment cannot decide a test.
  ScopedEnv q_{"QUARVEL_GAME_LOG", std::nullopt};
  ScopedEnv o_{"OSKIRA_GAME_LOG", std::nullopt};
  ScopedEnv p_{"PELLMARSH_GAME_LOG", std::nullopt};

  // Only builds the path; a test that needs the file or its folders creates them.
  std::filesystem::path candidate(const char* game) const {
    return home_.data() / "godot" / "app_userdata" / game / "logs" / "godot.log";
  }
};

TEST_F(GameLogPath, TheSettingIsTakenUnchecked) {
  ScopedEnv set("OSKIRA_GAME_LOG", std::string("/nowhere/at all.log"));
  EXPECT_EQ(game_log_path(), std::filesystem::path("/nowhere/at all.log"));
  // Both settings are in force now, and the QUARVEL one wins. Neither file exists.
  ScopedEnv first("QUARVEL_GAME_LOG", std::string("/first.log"));
  EXPECT_EQ(game_log_path(), std::filesystem::path("/first.log")) << "prefix order";
}

// Nothing is removed between the steps: each adds a candidate that ranks before the last one,
// which shows the order QUARVEL, OSKIRA, PELLMARSH.
TEST_F(GameLogPath, TheFirstExistingCandidateElseTheFirst) {
  EXPECT_EQ(game_log_path(), candidate("QUARVEL")) << "no engine folder at all";
  std::filesystem::create_directories(candidate("PELLMARSH").parent_path());
  quarvel::testing::write_text(candidate("PELLMARSH"), "p");
  EXPECT_EQ(game_log_path(), candidate("PELLMARSH")) << "the only existing one";
  std::filesystem::create_directories(candidate("OSKIRA"));  // anything at the path counts
  EXPECT_EQ(game_log_path(), candidate("OSKIRA")) << "earlier candidate wins";
  std::filesystem::create_directories(candidate("QUARVEL").parent_path());
  quarvel::testing::write_text(candidate("QUARVEL"), "q");
  EXPECT_EQ(game_log_path(), candidate("QUARVEL"));
}

TEST_F(GameLogPath, NoneWithoutADataFolder) {
  // Both variables have to go, since by the XDG rules the data folder falls back to one below
  // HOME.
  ScopedEnv no_home("HOME", std::nullopt);
  ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
  EXPECT_FALSE(game_log_path());
}

}  // namespace
}  // namespace quarvel::report
