// The log file on real files: line format, start-up rewrite, rotation, a folder that can't be
// written.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/base/constants.hpp"
#include "core/log/log.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::log {
namespace {

using testing::read_text;
using testing::ScopedEnv;
using testing::TempFolder;
using testing::write_text;

// Runs the launcher log on real files in a temporary folder: a test lays down old files, calls
// open_launcher_log, may log some lines, and reads the files back. Opening does the start-up work
// of rotating and redacting, so the old files must be in place before it. The open log is shared
// by the whole process, so TearDown closes it for the next test. HOME and the three LOG_URLS
// variables steer redaction and are therefore fixed here; home_ uses folder_ and must be declared
// after it.
class LogFile : public ::testing::Test {
 protected:
  void TearDown() override { close_launcher_log_for_tests(); }
  TempFolder folder_;
  ScopedEnv home_{"HOME", (folder_.path() / "home").string()};
  ScopedEnv urls_{"QUARVEL_LOG_URLS", std::nullopt};
  ScopedEnv urls2_{"OSKIRA_LOG_URLS", std::nullopt};
  ScopedEnv urls3_{"PELLMARSH_LOG_URLS", std::nullopt};
  std::filesystem::path log_ = folder_ / "launcher.log";
  std::filesystem::path old_ = folder_ / "launcher.log.1";
};

TEST_F(LogFile, LinesAreTimeStampedRedactedAndAppended) {
  write_text(log_, "1 earlier line\n");
  open_launcher_log(log_);
  log_line(fmt::format("launcher: get https://{}:8093/quarvel/news.json", constants::origin_host));
  log_line("launcher: second\nwith a break");
  // The log is still open when the file is read, so the lines have to be flushed first.
  flush_log();
  const std::string text = read_text(log_);
  ASSERT_TRUE(text.starts_with("1 earlier line\n")) << text;
  // 15 is the length of "1 earlier line" with its line feed.
  const std::string rest = text.substr(15);
  const auto space = rest.find(' ');
  ASSERT_NE(space, std::string::npos);
  const std::string seconds = rest.substr(0, space);
  EXPECT_FALSE(seconds.empty());
  EXPECT_NE(seconds[0], '0') << "no leading zeros";
  // A message with a line break gets one time stamp at its start; the part after the break is
  // written as it is.
  EXPECT_EQ(rest.substr(space), " launcher: get origin/quarvel/news.json\n" + seconds +
                                    " launcher: second\nwith a break\n");
}

TEST_F(LogFile, StartUpRewritesOldFilesWithRedaction) {
  // The same text as HOME, so the rewrite of the older file has a profile path to turn into "~".
  const std::string home = (folder_.path() / "home").string();
  write_text(log_, fmt::format("5 get https://{}:8092/auth/login\n", constants::origin_host));
  write_text(old_, "4 " + home + "/x\n");
  open_launcher_log(log_);
  close_launcher_log_for_tests();
  EXPECT_EQ(read_text(log_), "5 get api/auth/login\n");
  EXPECT_EQ(read_text(old_), "4 ~/x\n");
}

TEST_F(LogFile, WithLogUrlsOnlyTheProfileIsRewritten) {
  // Set after the fixture has cleared the variable. With "1" the address stays; without it the
  // rewrite would make it <ip>.
  ScopedEnv on("QUARVEL_LOG_URLS", "1");
  const std::string line = "5 connect 10.0.0.7\n";
  write_text(log_, line);
  open_launcher_log(log_);
  close_launcher_log_for_tests();
  EXPECT_EQ(read_text(log_), line);
}

TEST_F(LogFile, NonUtf8OldLogIsLeftUntouched) {
  // The byte FF cannot occur in UTF-8. One such byte keeps the whole file from being rewritten, so
  // even the address beside it stays.
  const std::string line = "5 \xFF 10.0.0.7\n";
  write_text(log_, line);
  open_launcher_log(log_);
  close_launcher_log_for_tests();
  EXPECT_EQ(read_text(log_), line);
}

TEST_F(LogFile, RotatesOnlyAboveTwoMebibytes) {
  for (const std::uint64_t size : {rotate_bytes, rotate_bytes + 1}) {
    SCOPED_TRACE(size);
    // Clears what an earlier round may have left, so that the check for a missing launcher.log.1
    // tells about this round.
    std::filesystem::remove(old_);
    // A run of one letter holds nothing to redact, so the file's size changes only through
    // rotation.
    write_text(log_, std::string(size, 'a'));
    open_launcher_log(log_);
    close_launcher_log_for_tests();
    if (size == rotate_bytes) {
      EXPECT_EQ(std::filesystem::file_size(log_), size) << "exactly 2 MiB stays";
      EXPECT_FALSE(std::filesystem::exists(old_));
    } else {
      EXPECT_EQ(std::filesystem::file_size(old_), size) << "moved to launcher.log.1";
      EXPECT_EQ(std::filesystem::file_size(log_), 0u) << "a new empty log";
    }
  }
}

// A link in the place of either log file, to a file the launcher must never send or change: its
// text holds a built-in address (the rewrite would change it) and is over the rotation size.
TEST_F(LogFile, ALinkInALogFilesPlaceIsNeverFollowedWrittenOrCopied) {
  const std::filesystem::path secret = folder_ / "id_ed25519";
  const std::string secret_text = fmt::format("-----KEY {}:8092----- {}\n", constants::origin_host,
                                              std::string(rotate_bytes + 1, 'k'));
  struct Case {
    const char* name;
    bool current_linked;   // launcher.log is the link
    bool previous_linked;  // launcher.log.1 is the link
  };
  for (const Case c : {Case{"launcher.log", true, false}, Case{"launcher.log.1", false, true},
                       Case{"both", true, true}}) {
    SCOPED_TRACE(c.name);
    // remove takes away a link itself and not its target. Both names must be free, because
    // create_symlink fails on an existing one.
    std::filesystem::remove(log_);
    std::filesystem::remove(old_);
    write_text(secret, secret_text);
    // A fixed mode lets the test see a change of permissions as well as a change of text.
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    // Goes into launcher.log.1 when that is a real file; the address in it shows whether redaction
    // still reaches it.
    const std::string earlier = fmt::format("4 get https://{}:8092/x\n", constants::origin_host);
    if (c.current_linked)
      std::filesystem::create_symlink(secret, log_);
    if (c.previous_linked)
      std::filesystem::create_symlink(secret, old_);
    else
      write_text(old_, earlier);
    ::testing::internal::CaptureStderr();
    open_launcher_log(log_);
    log_line("launcher: after the open");
    const std::string echoed = ::testing::internal::GetCapturedStderr();
    close_launcher_log_for_tests();

    EXPECT_EQ(read_text(secret), secret_text) << "the target is unchanged";
    EXPECT_EQ(std::filesystem::status(secret).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(std::filesystem::is_symlink(log_), c.current_linked) << "launcher.log stays a link";
    EXPECT_EQ(std::filesystem::is_symlink(old_), c.previous_linked) << "launcher.log.1 stays one";
    if (c.current_linked) {
      EXPECT_EQ(std::filesystem::read_symlink(log_), secret);
      // The exact comparison also proves that the notice comes once and that the log line goes to
      // standard error without a time stamp.
      EXPECT_EQ(echoed, fmt::format("launcher: {} is not a regular file: not followed, logging "
                                    "to standard error only\nlauncher: after the open\n",
                                    log_.string()))
          << "said once, then every line on standard error only";
    } else {
      // Here only launcher.log.1 is a link, so launcher.log is created and used as normal. Only
      // the end is compared, since the line starts with the time.
      EXPECT_TRUE(read_text(log_).ends_with(" launcher: after the open\n")) << read_text(log_);
      // None of the link target's text may turn up in the new log.
      EXPECT_EQ(read_text(log_).find("KEY"), std::string::npos);
    }
    // With only launcher.log linked, the older file is still rewritten: the host with port 8092
    // becomes "api".
    if (!c.previous_linked) {
      EXPECT_EQ(read_text(old_), "4 get api/x\n") << "the real file beside it is still redacted";
    }
  }
}

TEST_F(LogFile, TheRewriteKeepsTheFilesModeAndLeavesNothingBeside) {
  write_text(log_, fmt::format("5 get https://{}:8092/auth/login\n", constants::origin_host));
  // A file put in place of the old one would bring its own mode, so the group's read right shows
  // that the mode is carried over.
  ASSERT_EQ(::chmod(log_.c_str(), 0640), 0);
  open_launcher_log(log_);
  close_launcher_log_for_tests();
  EXPECT_EQ(read_text(log_), "5 get api/auth/login\n");
  EXPECT_FALSE(std::filesystem::is_symlink(log_));
  EXPECT_EQ(std::filesystem::status(log_).permissions(), std::filesystem::perms::owner_read |
                                                             std::filesystem::perms::owner_write |
                                                             std::filesystem::perms::group_read);
  std::vector<std::string> names;
  // Lists the whole folder, so a leftover under whatever name would be found, as would an
  // unexpected launcher.log.1.
  for (const auto& entry : std::filesystem::directory_iterator(folder_.path()))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"launcher.log"}) << "no temporary file left";
}

TEST_F(LogFile, AFifoInTheLogsPlaceNeverBlocksTheStart) {
  // A plain open of a FIFO waits until the other end is opened too, and nothing here ever opens
  // it.
  ASSERT_EQ(::mkfifo(log_.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(old_.c_str(), 0600), 0);
  // In a child with an alarm: an open or a read that waited for a peer would hang there.
  const int code = quarvel::testing::run_in_child([&] {
    // The 0 is returned only if both calls come back.
    open_launcher_log(log_);
    log_line("launcher: still logged");
    return 0;
  });
  EXPECT_EQ(code, 0) << "-1: it hung";
}

TEST_F(LogFile, UnopenableLogGoesToStandardErrorOnly) {
  // A folder in the log file's place cannot be opened for appending, whatever the user's rights.
  std::filesystem::create_directory(log_);
  // Opened before the capture starts, so a message from the open itself is not part of the text
  // compared below.
  open_launcher_log(log_);
  ::testing::internal::CaptureStderr();
  log_line("launcher: still logged");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "launcher: still logged\n");
  EXPECT_TRUE(std::filesystem::is_directory(log_));
}

}  // namespace
}  // namespace quarvel::log
