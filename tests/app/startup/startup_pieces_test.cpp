// The start instant, the saved program identity and the placeholder dispatcher.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "app/startup/command_seam.hpp"
#include "app/startup/program_identity.hpp"
#include "app/startup/start_instant.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::startup {
namespace {

// Checks three small pieces that share no state with one another. The start instant must be the
// same on each reading. The program identity takes its path from an absolute APPIMAGE value and
// otherwise from the running file, while its arguments are those of argv. The placeholder
// dispatcher must answer a command with an error that names it.
TEST(StartupPiecesTest, TheStartInstantIsTakenOnce) {
  auto first = process_start();
  // The pause lets the steady clock move on, so a second reading of the clock would differ from
  // the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(process_start(), first);
  EXPECT_LE(first, std::chrono::steady_clock::now());
}

TEST(StartupPiecesTest, TheProgramPathComesFromAppImageOrTheRunningFile) {
  char arg0[] = "quarvel-launcher";
  char arg1[] = "discord-1://join/ABC123";
  char* argv[] = {arg0, arg1, nullptr};
  {
    testing::ScopedEnv appimage("APPIMAGE", std::nullopt);
    auto id = read_program_identity(2, argv);
    EXPECT_EQ(id.path, std::filesystem::read_symlink("/proc/self/exe"));
    // The first argument is kept as given, although the path above comes from the link and not
    // from it.
    EXPECT_EQ(id.arguments, (std::vector<std::string>{arg0, arg1}));
  }
  {
    testing::ScopedEnv appimage("APPIMAGE", "/opt/QUARVEL.AppImage");
    EXPECT_EQ(read_program_identity(2, argv).path, "/opt/QUARVEL.AppImage");
  }
  {
    testing::ScopedEnv appimage("APPIMAGE", "relative.AppImage");
    EXPECT_EQ(read_program_identity(2, argv).path, std::filesystem::read_symlink("/proc/self/exe"))
        << "a relative value is not a file to start";
  }
}

TEST(StartupPiecesTest, ThePlaceholderRefusesEveryCommandByName) {
  // Empty until the callback runs, which tells an error answer from no answer. It is checked right
  // after the call, so the dispatcher has to answer before it returns.
  std::optional<CommandAnswer> answer;
  placeholder_dispatcher()("get_state", PageArgs::read("{}"),
                           [&](CommandAnswer a) { answer = std::move(a); });
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, CommandAnswer(std::unexpected("Command get_state not found")));
}

}  // namespace
}  // namespace quarvel::startup
