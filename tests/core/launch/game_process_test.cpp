// The game's start and bounded wait: the breakaway retry policy, the poll steps on an injected
// clock with a real running child, the outcomes with the real stand-in, and the status texts.
#include "core/launch/game_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <deque>

#include "tests/support/log_capture.hpp"
#include "tests/support/stand_in_game.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::launch {
namespace {

using namespace std::chrono_literals;
using quarvel::testing::KillAtEnd;

// A clock that only moves when the wait sleeps, recording each sleep.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  std::vector<std::chrono::nanoseconds> sleeps;
  WaitClock clock() {
    // Both closures hold this, so the FakeClock has to outlive the WaitClock made from it.
    return WaitClock{[this] { return now; },
                     [this](std::chrono::nanoseconds d) {
                       // Time moves by exactly the length asked for, so the expected sleep lists
                       // can be exact and no real time passes.
                       sleeps.push_back(d);
                       now += d;
                     }};
  }
};

class GameProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = temp_ / "Games \xC3\xA9t\xC3\xA9";
    const auto game = quarvel::testing::install_stand_in(folder_, "game.x86_64");
    ASSERT_TRUE(platform::make_executable(game));
    spec_.program = game;
    spec_.working_dir = folder_;
    spec_.environment = {{"QUARVEL_LAUNCH_CODE", "c"}};
  }

  // Works on a copy of spec_, so the words of one start do not reach the next. They go after "--",
  // in the game's own part. A failed start throws because the ASSERT macros need a function that
  // returns void.
  platform::Child start(std::vector<std::string> own) {
    LaunchSpec spec = spec_;
    spec.arguments = {"--"};
    spec.arguments.insert(spec.arguments.end(), own.begin(), own.end());
    auto child = spawn_breakaway(spec);
    if (!child)
      throw std::runtime_error(child.error().text);
    return std::move(*child);
  }

  quarvel::testing::TempFolder temp_;
  std::filesystem::path folder_;
  LaunchSpec spec_;
};

TEST_F(GameProcessTest, SleepsAreTheLeftTimeCappedAtThePollStep) {
  struct Case {
    std::chrono::milliseconds timeout;
    std::vector<std::chrono::nanoseconds> sleeps;
  };
  // Each sleep is the smaller of 25 ms and the time left: 60 ms gives 25, 25 and 10. With no time
  // at all the wait gives up without a sleep.
  const std::vector<Case> cases = {
      {10ms, {10ms}},
      {60ms, {25ms, 25ms, 10ms}},
      {25ms, {25ms}},
      {0ms, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout.count());
    // The child is real and runs for up to a minute, far longer than the test needs, so it cannot
    // end by itself before the fake deadline.
    platform::Child child = start({"--run-ms=60000"});
    // Read before the move, because wait_child takes the child over and the number is needed for
    // the comparison afterwards.
    const pid_t pid = child.pid();
    KillAtEnd guard(pid);
    FakeClock fake;
    WaitOutcome outcome = wait_child(std::move(child), c.timeout, fake.clock());
    EXPECT_EQ(fake.sleeps, c.sleeps) << "sleep steps";
    auto* running = std::get_if<StillRunning>(&outcome);
    ASSERT_NE(running, nullptr) << "still running at the deadline";
    EXPECT_EQ(running->child.pid(), pid) << "the same child comes back";
    // A child handed back as StillRunning is the caller's to end and collect. Once it is collected
    // its pid may be used again, so the guard is told and must not signal it any more.
    ASSERT_EQ(::kill(running->child.pid(), SIGKILL), 0);
    auto ended = platform::wait_end(running->child);
    guard.reaped();
    ASSERT_TRUE(ended) << "the returned child can still be waited for";
    EXPECT_EQ(ended->signal, SIGKILL);
  }
}

TEST_F(GameProcessTest, TheChildIsTestedBeforeTheFirstSleep) {
  platform::Child child = start({});
  KillAtEnd guard(child.pid());
  // Let it end first, without reaping it.
  siginfo_t info{};
  // WNOWAIT keeps the ended child waitable. Without it this call would take the exit status, and
  // wait_child would find no child left to wait for.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT), 0);
  FakeClock fake;
  // 250 ms leaves room for ten poll steps, so an empty sleep list can only come from a test made
  // before the first of them.
  WaitOutcome outcome = wait_child(std::move(child), 250ms, fake.clock());
  guard.reaped();
  EXPECT_TRUE(fake.sleeps.empty()) << "no sleep before the first test";
  auto* exited = std::get_if<Exited>(&outcome);
  ASSERT_NE(exited, nullptr);
  EXPECT_EQ(exited->exit.code, 0U);
}

TEST_F(GameProcessTest, OutcomesWithTheRealClock) {
  struct Case {
    const char* name;
    std::vector<std::string> own;
    std::optional<std::uint32_t> code;
    std::optional<int> signal;
  };
  // In each row either the code or the signal is set and the other is empty: a child killed by a
  // signal has no exit code.
  const std::vector<Case> cases = {
      {"exit 0", {}, 0U, std::nullopt},
      {"exit 3", {"--exit-code=3"}, 3U, std::nullopt},
      {"SIGSEGV", {"--crash"}, std::nullopt, SIGSEGV},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Child child = start(c.own);
    KillAtEnd guard(child.pid());
    // Generous on a loaded machine: an early end is seen as soon as it happens.
    WaitOutcome outcome = wait_child(std::move(child), 30s);
    guard.reaped();
    auto* exited = std::get_if<Exited>(&outcome);
    ASSERT_NE(exited, nullptr);
    EXPECT_EQ(exited->exit.code, c.code);
    EXPECT_EQ(exited->exit.signal, c.signal);
  }
}

TEST_F(GameProcessTest, AWaitForAChildNotOursFails) {
  FakeClock fake;
  // Process 1 is not a child of this test, so the system refuses the wait with ECHILD, and the
  // outcome carries that number.
  WaitOutcome outcome = wait_child(platform::Child(1), 10ms, fake.clock());
  auto* failed = std::get_if<WaitFailed>(&outcome);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->os_error, ECHILD);
}

TEST(ExitStatusText, Table) {
  struct Case {
    platform::ChildExit exit;
    const char* text;
  };
  // The largest code without the top bit, 0x7FFFFFFF, is still written in decimal; 0xC0000005 has
  // that bit set and is written in hexadecimal.
  const std::vector<Case> cases = {
      {{0U, std::nullopt}, "exit code: 0"},
      {{3U, std::nullopt}, "exit code: 3"},
      {{0x7FFFFFFFU, std::nullopt}, "exit code: 2147483647"},
      {{0xC0000005U, std::nullopt}, "exit code: 0xc0000005"},
      {{std::nullopt, 11}, "signal: 11"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(exit_status_text(c.exit), c.text);
}

// A spawner that answers from a script and records the breakaway flag of each attempt.
struct ScriptedSpawner {
  // Answers are used up from the front, one for each attempt. A script must hold as many as the
  // policy will ask for, since front() on an empty deque is undefined.
  std::deque<std::expected<platform::Child, SpawnRefusal>> answers;
  std::vector<bool> attempts;
  Spawner spawner() {
    return [this](const platform::SpawnSpec&, bool breakaway) {
      attempts.push_back(breakaway);
      // Moved out before pop_front destroys the slot it sits in.
      auto answer = std::move(answers.front());
      answers.pop_front();
      return answer;
    };
  }
};

TEST(SpawnBreakaway, RetryPolicy) {
  // The last member marks a refusal of the breakaway itself; of these three only denied sets it,
  // and only denied leads to a second attempt.
  const SpawnRefusal denied{{5, "Access is denied."}, true};
  const SpawnRefusal other{{2, "not found"}, false};
  const SpawnRefusal second{{87, "bad parameter"}, false};
  struct Case {
    const char* name;
    std::vector<std::optional<SpawnRefusal>> answers;  // none: a started child
    std::vector<bool> attempts;
    std::optional<int> error;
    bool logged;
  };
  // In "denied, then failed" the first attempt asks for breakaway and the second does not. The
  // caller gets the error of the second, 87 and not 5, and the retry line is logged although the
  // start failed.
  const std::vector<Case> cases = {
      {"started at once", {std::nullopt}, {true}, std::nullopt, false},
      {"denied, then started", {denied, std::nullopt}, {true, false}, std::nullopt, true},
      {"denied, then failed", {denied, second}, {true, false}, 87, true},
      {"another failure is not retried", {other}, {true}, 2, false},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quarvel::testing::LogCapture log;
    ScriptedSpawner scripted;
    // Turns the row into the spawner's script; no process is started in this test.
    for (const auto& refusal : c.answers) {
      if (refusal)
        scripted.answers.emplace_back(std::unexpected(*refusal));
      else
        scripted.answers.emplace_back(platform::Child(41));
    }
    LaunchSpec spec;
    spec.program = "/games/game.exe";
    auto got = spawn_breakaway(spec, scripted.spawner());
    EXPECT_EQ(scripted.attempts, c.attempts) << "attempts";
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().os_error, *c.error);
    } else {
      EXPECT_TRUE(got);
    }
    const std::string line =
        "launcher: breakaway spawn denied for /games/game.exe, retrying with detached process "
        "group";
    const std::string text = log.text();
    EXPECT_EQ(text.find(line) != std::string::npos, c.logged) << "log line";
    // The first and the last match are at the same place when the line occurs once. When it is
    // missing both are npos, so the check also holds for the rows without a log line.
    EXPECT_EQ(text.find(line), text.rfind(line)) << "logged once at most";
  }
}

TEST_F(GameProcessTest, ANonExecutableGameIsNotRetriedOnLinux) {
  quarvel::testing::LogCapture log;
  LaunchSpec spec = spec_;
  // Only the local copy gets this program. The call below uses the real spawner, so the refusal
  // comes from the system.
  spec.program = quarvel::testing::install_stand_in(folder_, "plain");  // 0644, no execute bit
  auto got = spawn_breakaway(spec);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().os_error, EACCES);
  EXPECT_FALSE(log.contains("breakaway")) << "EACCES is no breakaway refusal";
}

}  // namespace
}  // namespace quarvel::launch
