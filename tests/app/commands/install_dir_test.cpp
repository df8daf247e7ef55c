// pick_install_dir on the recording shell's scripted picker: the refusals before it opens, the
// start folder, cancel, a choice stored and saved, a task started while it is open, two pickers.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <thread>

#include "app/state/task.hpp"
#include "core/install/task_control.hpp"
#include "tests/app/commands/command_fixture.hpp"

namespace quarvel::commands {
namespace {

using quarvel::testing::PickAnswer;
using testing::rejected;

// The fake shell records an opened picker as "pick " followed by its start folder.
bool has_pick(const std::vector<std::string>& calls) {
  return std::ranges::any_of(calls, [](const std::string& c) { return c.starts_with("pick "); });
}

// A refresh that ends when the test lets it (checked every 20 ms, for at most 30 s).
asio::awaitable<void> held_refresh(std::shared_ptr<std::atomic<bool>> release) {
  // Waits on a timer rather than blocking, so the serial runtime can run other commands meanwhile.
  // The flag is a shared pointer held by value, so it lives as long as this coroutine does.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 1500 && !release->load(); ++i) {
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

class InstallDir : public testing::CommandFixture {
 protected:
  // Changes the setting in memory alone; settings.json is left as it was.
  void set_install_dir(const std::filesystem::path& p) {
    launcher_->settings.with([&](state::Settings& s) { s.install_dir = p.string(); });
  }
  std::string install_dir() const { return launcher_->settings.get().install_dir; }
};

TEST_F(InstallDir, RefusedBeforeThePickerOpens) {
  // Both reasons to refuse are present at first, so "running" shows that the game is checked
  // before the task. With the game cleared the task alone gives "busy".
  launcher_->game_running.store(true);
  launcher_->active_task.set(std::make_shared<install::TaskControl>());
  EXPECT_EQ(rejected(answer("pick_install_dir", "{}")), "running");
  launcher_->game_running.store(false);
  EXPECT_EQ(rejected(answer("pick_install_dir", "{}")), "busy");
  EXPECT_FALSE(has_pick(shell_->calls()));
}

TEST_F(InstallDir, ThePickerStartsAtTheNearestExistingFolder) {
  std::filesystem::create_directories(folder_ / "games");
  struct Case {
    std::filesystem::path install;
    std::filesystem::path start;
  };
  // The first folder exists and is used as it is. For games/gone/deeper neither of the last two
  // parts exists, so the search climbs to games. An empty path has nothing to climb and starts at
  // the current folder.
  const Case cases[] = {
      {folder_ / "games", folder_ / "games"},
      {folder_ / "games" / "gone" / "deeper", folder_ / "games"},
      {"", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.install);
    set_install_dir(c.install);
    shell_->script_pick(PickAnswer::cancelled());
    // The log of calls runs on through the cases, so the entry at this index is the first one this
    // case made.
    const std::size_t before = shell_->calls().size();
    EXPECT_EQ(rejected(answer("pick_install_dir", "{}")), "answered null");
    auto calls = shell_->calls();
    ASSERT_GT(calls.size(), before);
    EXPECT_EQ(calls[before], "pick " + c.start.string());
  }
}

TEST_F(InstallDir, CancelKeepsTheFileAChoiceIsStoredAndSavedEvenWhenUnchanged) {
  ASSERT_TRUE(state::save_settings(launcher_->data_dir, launcher_->settings));
  // Kept whole, so that any rewrite by the cancelled pick that altered even one byte would show.
  const std::string bytes = quarvel::testing::read_text(settings_path());
  shell_->script_pick(PickAnswer::cancelled());
  EXPECT_EQ(rejected(answer("pick_install_dir", "{}")), "answered null");
  EXPECT_EQ(quarvel::testing::read_text(settings_path()), bytes);

  // Spaces, a two-byte UTF-8 letter and a trailing slash: normalising the path before storing it
  // would change the text and fail the comparison below.
  const auto chosen = folder_ / "Spiele f\xC3\xBCr alle" / "x/";
  shell_->script_pick(PickAnswer::chosen(chosen));
  EXPECT_EQ(rejected(answer("pick_install_dir", "{}")), "answered null");
  EXPECT_EQ(install_dir(), chosen.string()) << "stored as the picker gave it";
  EXPECT_EQ(saved_settings().install_dir, chosen.string());

  // With the file gone, choosing the same folder again has to write it anew; comparing contents
  // could not show that.
  std::filesystem::remove(settings_path());
  shell_->script_pick(PickAnswer::chosen(chosen));
  EXPECT_EQ(rejected(answer("pick_install_dir", "{}")), "answered null");
  EXPECT_TRUE(std::filesystem::exists(settings_path())) << "saved although unchanged";
}

TEST_F(InstallDir, AFailedPickerIsItsTextAndAChoiceThatIsNotUtf8IsNotKept) {
  set_install_dir(folder_ / "games");
  shell_->script_pick(PickAnswer::failed("the dialog could not open"));
  EXPECT_EQ(rejected(answer("pick_install_dir", "{}")), "the dialog could not open");
  // The byte FF cannot occur in UTF-8. Such a choice ends like a cancel, with null and the old
  // folder kept, rather than as a failure.
  shell_->script_pick(PickAnswer::chosen(folder_ / "bad\xFF"));
  EXPECT_EQ(rejected(answer("pick_install_dir", "{}")), "answered null");
  EXPECT_EQ(install_dir(), (folder_ / "games").string());
}

TEST_F(InstallDir, AnUpdateStartedWhileThePickerIsOpenWins) {
  set_install_dir(folder_ / "games");
  auto release = std::make_shared<std::atomic<bool>>(false);
  // The refresh is held so that the update is still active when the picker closes; otherwise it
  // could already be over and the choice accepted.
  env_.refresh = [release](state::LauncherPtr) { return held_refresh(release); };
  shell_->script_pick(PickAnswer::held());
  auto picking = call("pick_install_dir", "{}");
  // The picker has to be open before the update starts. In the other order the command would be
  // refused at the start, and the second check, made after the choice, would go untested.
  ASSERT_TRUE(shell_->wait_for_calls([](const auto& c) { return has_pick(c); }));
  EXPECT_EQ(rejected(answer("start_update", "{}")), "answered null") << "the picker holds no lock";
  shell_->answer_held(0, PickAnswer::chosen(folder_ / "elsewhere"));
  // The choice itself was fine, but the task was active when it arrived, so it is refused and the
  // folder below is unchanged.
  EXPECT_EQ(rejected(picking->first()), "busy");
  EXPECT_EQ(install_dir(), (folder_ / "games").string());
  // Lets the held refresh end and cancels the task, so that no update is left running when the
  // fixture is torn down.
  release->store(true);
  state::cancel_task(*launcher_);
  // The task ends with its "task_done".
  ASSERT_TRUE(shell_->wait_for_calls([](const auto& calls) {
    return std::ranges::any_of(
        calls, [](const std::string& c) { return c.starts_with("event task_done"); });
  }));
}

TEST_F(InstallDir, OfTwoOpenPickersTheLaterToCloseWins) {
  shell_->script_pick(PickAnswer::held());
  shell_->script_pick(PickAnswer::held());
  auto first = call("pick_install_dir", "{}");
  auto second = call("pick_install_dir", "{}");
  ASSERT_TRUE(shell_->wait_for_calls([](const auto&) { return true; }));
  // Two commands may reach the shell at different times, so this polls until both pickers are
  // held, for at most 3000 times 10 ms, or 30 seconds.
  for (int i = 0; i < 3000 && shell_->held_pickers() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(shell_->held_pickers(), 2U);
  // The second picker is answered first, so the order of closing is the reverse of the order of
  // opening. That makes "a" the last one stored, although its command was called first.
  shell_->answer_held(1, PickAnswer::chosen(folder_ / "b"));
  EXPECT_EQ(rejected(second->first()), "answered null");
  shell_->answer_held(0, PickAnswer::chosen(folder_ / "a"));
  EXPECT_EQ(rejected(first->first()), "answered null");
  EXPECT_EQ(install_dir(), (folder_ / "a").string());
  EXPECT_EQ(saved_settings().install_dir, (folder_ / "a").string());
}

}  // namespace
}  // namespace quarvel::commands
