// The earlier game as a real process: a stand-in named PELLMARSH.x86_64 seen on /proc (also once
// its file is deleted, and as another program's first argument), gone once killed, and a real
// clean-up pass blocked by it. These cases share one resource lock: no two run at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/platform/process.hpp"
#include "legacy/cleanup_run.hpp"
#include "legacy/migration_record.hpp"
#include "legacy/path_guard.hpp"
#include "legacy/running_game.hpp"
#include "tests/legacy/cleanup_test_support.hpp"
#include "tests/legacy/stand_in_process.hpp"

namespace quarvel::legacy {
namespace {

namespace fs = std::filesystem;
using legacy::testing::CleanupHome;
using legacy::testing::plant_root;
using legacy::testing::record_stamp;
using legacy::testing::StandInProcess;
using quarvel::testing::TempFolder;

// Scans the machine's real process table, so an earlier game started by anything else would be
// seen too.
bool seen_on_proc() {
  return proc_has_legacy_game("/proc", platform::process_id());
}

TEST(StandIn, SeenByItsProgramFileAlsoOnceDeletedAndGoneOnceKilled) {
  TempFolder folder;
  ASSERT_FALSE(seen_on_proc()) << "no earlier game runs before the test";
  // The first argument is "sleeper", so only the program file's name can give the match.
  StandInProcess game(folder.path(), "PELLMARSH.x86_64", "sleeper");
  EXPECT_TRUE(seen_on_proc()) << "by its exe link alone";
  // Linux keeps a deleted program running, but its exe link then reads "PELLMARSH.x86_64
  // (deleted)", which a comparison with the bare name would miss.
  fs::remove(game.program());
  EXPECT_TRUE(seen_on_proc()) << "a deleted program's link is marked \" (deleted)\"";
  game.stop();
  EXPECT_FALSE(seen_on_proc()) << "killed and reaped";
}

TEST(StandIn, SeenByItsFirstArgument) {
  TempFolder folder;
  // The reverse of the case above: the program's own name does not match, only its first argument
  // does.
  StandInProcess game(folder.path(), "other-program", "PELLMARSH.x86_64");
  EXPECT_TRUE(seen_on_proc());
  LegacyEnv env = build_legacy_env(folder / "data", folder / "install");
  EXPECT_TRUE(legacy_game_running(env)) << "the environment's proc root is /proc";
  game.stop();
  EXPECT_FALSE(legacy_game_running(env));
}

class RealPass : public ::testing::Test {
 protected:
  void SetUp() override { c_.env.proc_root = "/proc"; }
  CleanupHome c_;
  TempFolder programs_;
};

TEST_F(RealPass, BlockedWhileTheGameRunsAndNoRecordWritten) {
  plant_root(c_.h.games / "a");
  StandInProcess game(programs_.path(), "PELLMARSH.x86_64", "PELLMARSH.x86_64");
  auto out = run_legacy_cleanup(c_.env);
  // Being blocked is a normal outcome, not an error: the call succeeds and the end value says why
  // nothing was removed.
  ASSERT_TRUE(out);
  EXPECT_EQ(out->end, CleanupEnd::blocked);
  EXPECT_EQ(record_stamp(c_.env), "missing");
  EXPECT_TRUE(fs::exists(c_.h.games / "a" / "game.pck"));
}

TEST_F(RealPass, TheGameStartedAfterTheFirstRootBlocksTheSecond) {
  const fs::path a = c_.h.games / "a";
  const fs::path b = c_.h.games / "b";
  plant_root(a);
  plant_root(b);
  // Empty at first, so that the hook can start the game in the middle of the pass and the test can
  // end it before the next one.
  std::optional<StandInProcess> game;
  CleanupHooks hooks;
  hooks.after_step = [&](std::string_view step) {
    if (step == step_root && !game)
      game.emplace(programs_.path(), "PELLMARSH.x86_64", "./PELLMARSH.x86_64");
  };
  auto first = run_legacy_cleanup(c_.env, hooks);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->end, CleanupEnd::blocked);
  // Root a is already on record although the pass ended blocked, so progress is saved root by root
  // and not only at the end.
  EXPECT_EQ(load_migration_state(c_.env).completed_roots,
            std::vector<std::string>{legacy_root_key(a)});
  EXPECT_TRUE(fs::exists(b / "game.pck"));
  // The game must be gone before the second pass, or that pass would be blocked as well.
  game.reset();

  auto second = run_legacy_cleanup(c_.env);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->end, CleanupEnd::completed);
  // The second pass resumes: a keeps its place, b is added after it, and the count goes from 1 to
  // 2 without counting a again.
  EXPECT_EQ(second->state.completed_roots,
            (std::vector<std::string>{legacy_root_key(a), legacy_root_key(b)}));
  EXPECT_EQ(second->state.removed_roots_count, 2U);
  EXPECT_FALSE(fs::exists(b));
}

}  // namespace
}  // namespace quarvel::legacy
