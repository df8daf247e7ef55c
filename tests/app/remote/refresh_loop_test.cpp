// The periodic refresh loop with an injected sleep and pass: the one "remote" event, the two
// periods, and the skip rules for an active task and a running game.
#include "app/remote/refresh_loop.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/app/remote/remote_test_support.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/test_launcher.hpp"

namespace quarvel::remote {
namespace {

using namespace std::chrono_literals;
using state::testing::RecordingSink;
using testing::make_remote_launcher;
using testing::run_async;
using testing::TempFolder;

struct StopLoop {};

// What the loop did, step by step: "pass", "sleep 60000" and so on, with the event count at each
// pass.
class Script {
 public:
  explicit Script(std::shared_ptr<state::Launcher> launcher, std::shared_ptr<RecordingSink> sink,
                  std::size_t sleeps)
      : launcher_(std::move(launcher)), sink_(std::move(sink)), sleeps_left_(sleeps) {}

  LoopHooks hooks() {
    LoopHooks h;
    h.sleep = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
      steps_.push_back("sleep " + std::to_string(d.count()));
      if (on_sleep)
        on_sleep(sleeps_seen_);
      ++sleeps_seen_;
      if (sleeps_left_-- == 0)
        throw StopLoop{};
      co_return;
    };
    h.pass = [this]() -> asio::awaitable<void> {
      steps_.push_back("pass events=" + std::to_string(sink_->size()));
      if (on_pass)
        on_pass(passes_);
      ++passes_;
      co_return;
    };
    return h;
  }

  std::function<void(std::size_t)> on_sleep;  // called with the 0-based sleep number
  std::function<void(std::size_t)> on_pass;   // called with the 0-based pass number
  const std::vector<std::string>& steps() const { return steps_; }

 private:
  std::shared_ptr<state::Launcher> launcher_;
  std::shared_ptr<RecordingSink> sink_;
  std::size_t sleeps_left_;
  std::size_t sleeps_seen_ = 0;
  std::size_t passes_ = 0;
  std::vector<std::string> steps_;
};

class Loop : public ::testing::Test {
 protected:
  void run(Script& script) {
    EXPECT_THROW(run_async(remote_refresh_loop(sink_, launcher_, {}, script.hooks())), StopLoop)
        << "the loop runs until the test stops it";
  }

  TempFolder folder_;
  std::shared_ptr<state::Launcher> launcher_ =
      make_remote_launcher(folder_.path(), "https://127.0.0.1:1", {});
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

TEST_F(Loop, OneRemoteEventAfterTheFirstPassAndTheLongPeriod) {
  Script script(launcher_, sink_, 3);
  run(script);
  const std::vector<std::string> expected = {"pass events=0", "sleep 60000",   "pass events=1",
                                             "sleep 60000",   "pass events=1", "sleep 60000",
                                             "pass events=1", "sleep 60000"};
  EXPECT_EQ(script.steps(), expected) << "steps";
  const auto events = sink_->events();
  ASSERT_EQ(events.size(), 1u) << "one event";
  EXPECT_EQ(events[0], (std::pair<std::string, std::string>{"remote", "null"})) << "event";
}

TEST_F(Loop, ShortPeriodWhileAChannelFails) {
  Script script(launcher_, sink_, 3);
  // The first two passes leave a failing channel; the third succeeds for every channel.
  script.on_pass = [this](std::size_t n) {
    if (n < 2) {
      launcher_->channel_errors.set({{"playtest", "manifest hash does not match channels.json"}});
    } else {
      launcher_->channel_errors.set({});
    }
  };
  run(script);
  const std::vector<std::string> expected = {"pass events=0", "sleep 10000",   "pass events=1",
                                             "sleep 10000",   "pass events=1", "sleep 60000",
                                             "pass events=1", "sleep 60000"};
  EXPECT_EQ(script.steps(), expected) << "steps";
}

TEST_F(Loop, NoPassWhileATaskIsActiveOrTheGameRuns) {
  Script script(launcher_, sink_, 5);
  // Sleep 0 ends with a task active, sleep 1 with the game running as well, sleep 2 with the task
  // gone but the game still running, sleep 3 with both gone.
  script.on_sleep = [this](std::size_t n) {
    if (n == 0)
      launcher_->active_task.set(std::make_shared<install::TaskControl>());
    if (n == 1)
      launcher_->game_running.store(true);
    if (n == 2)
      launcher_->active_task.set(nullptr);
    if (n == 3)
      launcher_->game_running.store(false);
  };
  run(script);
  const std::vector<std::string> expected = {"pass events=0", "sleep 60000",  "sleep 60000",
                                             "sleep 60000",   "sleep 60000",  "pass events=1",
                                             "sleep 60000",   "pass events=1"};
  auto steps = script.steps();
  steps.pop_back();  // the last sleep, which stops the loop
  EXPECT_EQ(steps, expected) << "steps";
}

TEST_F(Loop, FirstPassRunsEvenDuringATaskAndFailingChannelsLeftTheIndexKeepTheShortPeriod) {
  launcher_->active_task.set(std::make_shared<install::TaskControl>());
  launcher_->channel_errors.set({{"gone-channel", "earlier failure"}});
  Script script(launcher_, sink_, 1);
  run(script);
  const std::vector<std::string> expected = {"pass events=0", "sleep 10000", "sleep 10000"};
  EXPECT_EQ(script.steps(), expected) << "steps";
  EXPECT_EQ(sink_->size(), 1u) << "the event after the first pass";
}

TEST_F(Loop, DefaultPassRefreshesTheLauncher) {
  // No content source: the pass ends after the status, offline; the event follows it.
  Script script(launcher_, sink_, 0);
  LoopHooks hooks = script.hooks();
  hooks.pass = nullptr;
  RefreshOptions options;
  options.timings.ping_limit = 500ms;
  launcher_->server_status.set(state::ServerStatus{true, 5});
  EXPECT_THROW(run_async(remote_refresh_loop(sink_, launcher_, options, hooks)), StopLoop)
      << "stopped at the first sleep";
  EXPECT_EQ(launcher_->server_status.get(), (state::ServerStatus{false, std::nullopt}))
      << "the real pass ran";
  EXPECT_EQ(sink_->size(), 1u) << "event";
}

}  // namespace
}  // namespace quarvel::remote
