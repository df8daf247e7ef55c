// The log file on real files: line format, start-up rewrite, rotation, a folder that can't be
// written.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/base/constants.hpp"
#include "core/log/log.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::log {
namespace {

using testing::read_text;
using testing::ScopedEnv;
using testing::TempFolder;
using testing::write_text;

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
  flush_log();
  const std::string text = read_text(log_);
  ASSERT_TRUE(text.starts_with("1 earlier line\n")) << text;
  const std::string rest = text.substr(15);
  const auto space = rest.find(' ');
  ASSERT_NE(space, std::string::npos);
  const std::string seconds = rest.substr(0, space);
  EXPECT_FALSE(seconds.empty());
  EXPECT_NE(seconds[0], '0') << "no leading zeros";
  EXPECT_EQ(rest.substr(space), " launcher: get origin/quarvel/news.json\n" + seconds +
                                    " launcher: second\nwith a break\n");
}

TEST_F(LogFile, StartUpRewritesOldFilesWithRedaction) {
  const std::string home = (folder_.path() / "home").string();
  write_text(log_, fmt::format("5 get https://{}:8092/auth/login\n", constants::origin_host));
  write_text(old_, "4 " + home + "/x\n");
  open_launcher_log(log_);
  close_launcher_log_for_tests();
  EXPECT_EQ(read_text(log_), "5 get api/auth/login\n");
  EXPECT_EQ(read_text(old_), "4 ~/x\n");
}

TEST_F(LogFile, WithLogUrlsOnlyTheProfileIsRewritten) {
  ScopedEnv on("QUARVEL_LOG_URLS", "1");
  const std::string line = "5 connect 10.0.0.7\n";
  write_text(log_, line);
  open_launcher_log(log_);
  close_launcher_log_for_tests();
  EXPECT_EQ(read_text(log_), line);
}

TEST_F(LogFile, NonUtf8OldLogIsLeftUntouched) {
  const std::string line = "5 \xFF 10.0.0.7\n";
  write_text(log_, line);
  open_launcher_log(log_);
  close_launcher_log_for_tests();
  EXPECT_EQ(read_text(log_), line);
}

TEST_F(LogFile, RotatesOnlyAboveTwoMebibytes) {
  for (const std::uint64_t size : {rotate_bytes, rotate_bytes + 1}) {
    SCOPED_TRACE(size);
    std::filesystem::remove(old_);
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

TEST_F(LogFile, UnopenableLogGoesToStandardErrorOnly) {
  // A folder in the log file's place cannot be opened for appending, whatever the user's rights.
  std::filesystem::create_directory(log_);
  open_launcher_log(log_);
  ::testing::internal::CaptureStderr();
  log_line("launcher: still logged");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "launcher: still logged\n");
  EXPECT_TRUE(std::filesystem::is_directory(log_));
}

}  // namespace
}  // namespace quarvel::log
