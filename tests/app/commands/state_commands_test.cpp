// get_state's timing lines on the injected clock: "ui ready" once per process (also after a failed
// first call, and once under racing first calls), the 500/501 ms edge, and a failed snapshot.
#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>
#include <regex>
#include <stdexcept>

#include "tests/app/commands/command_fixture.hpp"
#include "tests/core/install/install_fixtures.hpp"
#include "tests/support/log_capture.hpp"

namespace quarvel::commands {
namespace {

using namespace std::chrono_literals;
using testing::rejected;
using Clock = std::chrono::steady_clock;

// Moves on by one character after each match, so overlapping matches count: "aa" occurs twice in
// "aaa". An empty part gives the text's length plus one, and the loop still ends.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

class GetState : public testing::CommandFixture {
 protected:
  GetState() {
    env_.clock.start = start_;
    // Hands out the queued readings in order and falls back to start_ once they run out, so an
    // unscripted call appears to take 0 ms. The lock is there because commands may read the clock
    // on a thread other than the one queueing.
    env_.clock.now = [this] {
      std::lock_guard lock(mutex_);
      if (readings_.empty())
        return start_;
      auto t = readings_.front();
      readings_.pop_front();
      return t;
    };
  }
  // The next two readings: the call's start and its end.
  void next_call(Clock::duration begin, Clock::duration end) {
    std::lock_guard lock(mutex_);
    // Both values are offsets from start_, not a start and a length: next_call(2000ms, 2501ms)
    // scripts a call of 501 ms.
    readings_.push_back(start_ + begin);
    readings_.push_back(start_ + end);
  }
  // The manifest gives the snapshot something to plan, and the replaced function then throws.
  void break_the_plan() {
    launcher_->manifests.set(
        {{"stable", records::share_manifest(install::test::manifest("2", {}))}});
    env_.plan = [](const std::filesystem::path&, const records::Manifest&) -> install::InstallPlan {
      throw std::runtime_error("plan broke");
    };
  }

  const Clock::time_point start_ = Clock::time_point{} + 1000h;
  std::mutex mutex_;
  std::deque<Clock::time_point> readings_;
  quarvel::testing::LogCapture log_;
};

// "ui ready" measures from the clock's start to the end of the call, here 1500 ms, while the slow
// line measures the call alone, 1500 - 1000 = 500 ms. Durations are cut to whole milliseconds
// before the comparison, so only the 501 ms call is logged.
TEST_F(GetState, UiReadyOnceAndTheSlowLineAbove500WholeMilliseconds) {
  next_call(1000ms, 1500ms);
  ASSERT_TRUE(answer("get_state", "{}"));
  EXPECT_TRUE(log_.contains("launcher: ui ready 1500 ms\n")) << log_.text();
  EXPECT_FALSE(log_.contains("launcher: get_state ")) << "exactly 500 ms logs nothing";

  next_call(2000ms, 2501ms);
  ASSERT_TRUE(answer("get_state", R"({"newsRev":null})"));
  EXPECT_TRUE(log_.contains("launcher: get_state 501 ms ok=true\n")) << log_.text();

  next_call(3000ms, 3500ms + 999us);
  ASSERT_TRUE(answer("get_state", "{}"));
  EXPECT_EQ(count_of(log_.text(), "launcher: get_state "), 1U) << "500.999 ms is 500 whole ms";
  EXPECT_EQ(count_of(log_.text(), "launcher: ui ready"), 1U);
}

// The call takes 12 - 10 = 2 ms, far below the slow limit, so it is the failure that gets it
// logged. It also uses up the one "ui ready" line.
TEST_F(GetState, AFailedSnapshotIsTheAnswerAndAlwaysLoggedAndStillTheFirstState) {
  break_the_plan();
  next_call(10ms, 12ms);
  EXPECT_EQ(rejected(answer("get_state", "{}")), "install plan: plan broke");
  EXPECT_TRUE(log_.contains("launcher: ui ready 12 ms\n")) << log_.text();
  EXPECT_TRUE(log_.contains("launcher: get_state 2 ms ok=false\n")) << log_.text();
  // Puts the real planner back so that the second call succeeds and can show that success does not
  // log "ui ready" again.
  env_.plan = install::plan_install;
  next_call(20ms, 30ms);
  ASSERT_TRUE(answer("get_state", "{}"));
  EXPECT_EQ(count_of(log_.text(), "launcher: ui ready"), 1U) << "never again";
}

TEST_F(GetState, RacingFirstCallsLogUiReadyOnce) {
  constexpr int calls = 8;
  std::vector<std::shared_ptr<testing::Answers>> answers;
  auto dispatcher = make_command_dispatcher(env());
  shell_->run_on_ui([&] {
    for (int i = 0; i < calls; ++i) {
      // Shared with the callback, which may run after the loop has moved on.
      auto a = std::make_shared<testing::Answers>();
      answers.push_back(a);
      dispatcher("get_state", startup::PageArgs::read("{}"),
                 [a](auto got) { a->add(std::move(got)); });
    }
  });
  // All the answers, and then settle(), come before the count, so that a surplus line logged late
  // is still seen.
  for (auto& a : answers)
    EXPECT_TRUE(a->first());
  settle();
  EXPECT_EQ(count_of(log_.text(), "launcher: ui ready"), 1U) << log_.text();
}

// The rule of an equal revision, checked through the command's JSON argument: with revision 9
// stored, a page holding 8 gets the news and a page holding 9 does not.
TEST_F(GetState, NewsLeftOutWhenThePageHoldsTheCurrentRevision) {
  launcher_->news_feed.set({9, {{{"id", "n1"}}}});
  auto with = answer("get_state", R"({"newsRev":8})");
  auto without = answer("get_state", R"({"newsRev":9})");
  ASSERT_TRUE(with && without);
  EXPECT_TRUE(nlohmann::json::parse(*with).contains("news"));
  EXPECT_FALSE(nlohmann::json::parse(*without).contains("news"));
}

}  // namespace
}  // namespace quarvel::commands
