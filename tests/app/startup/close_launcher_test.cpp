// The orderly close on the recording shell: hide at once, the exit request after its delay, the
// exit thread's own end when the request is ignored, a caller that never waits for that thread,
// and the fatal path when the thread cannot be started.
#include "app/startup/close_launcher.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <memory>

#include "app/startup/end_process.hpp"
#include "core/log/log.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/fake_shell.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::startup {
namespace {

using namespace std::chrono_literals;
using testing::FakeShell;

TEST(CloseLauncherTest, HidesThenRequestsTheExitThenEndsTheProcessItself) {
  for (bool window : {true, false}) {
    SCOPED_TRACE(window ? "window shown" : "window already gone");
    auto shell = FakeShell::make();
    if (window) {
      shell->run_on_ui([&] { ASSERT_TRUE(shell->create_main_window(1280, 760)); });
    }
    std::promise<int> ended;
    auto end = ended.get_future();
    // The fake accepts the exit request but never ends anything: the thread's end must come.
    close_launcher(shell, {.before_request = 1ms, .before_end = 1ms},
                   [&ended](int code) { ended.set_value(code); });
    ASSERT_EQ(end.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(end.get(), 0);
    ASSERT_TRUE(shell->wait_for_call("exit 0"));
    auto calls = shell->calls();
    auto at = [&](const std::string& entry) {
      return std::find(calls.begin(), calls.end(), entry) - calls.begin();
    };
    if (window) {
      EXPECT_LT(at("hide"), at("exit 0")) << "hidden before the exit request";
    } else {
      EXPECT_EQ(at("hide"), static_cast<long>(calls.size())) << "nothing to hide";
    }
  }
}

TEST(CloseLauncherTest, EachStepWaitsItsDelayAndTheCallerNeverWaitsForTheThread) {
  using Clock = std::chrono::steady_clock;
  struct End {
    bool after_return = false;
    Clock::time_point at;
  };
  auto shell = FakeShell::make();
  shell->run_on_ui([&] { ASSERT_TRUE(shell->create_main_window(1280, 760)); });
  // The exit thread's end waits (bounded) until close_launcher has returned to its caller: a
  // caller that waited for that thread would keep it waiting out the bound.
  auto returned = std::make_shared<std::promise<void>>();
  auto ended = std::make_shared<std::promise<End>>();
  const ExitTimings timings{.before_request = 200ms, .before_end = 300ms};
  const auto start = Clock::now();
  close_launcher(shell, timings, [seen = returned->get_future().share(), ended](int) {
    const Clock::time_point at = Clock::now();
    ended->set_value({seen.wait_for(10s) == std::future_status::ready, at});
  });
  returned->set_value();
  ASSERT_TRUE(shell->wait_for_call("exit 0"));
  const auto requested = Clock::now();
  EXPECT_GE(requested - start, timings.before_request) << "the request waits its delay";
  auto end = ended->get_future();
  ASSERT_EQ(end.wait_for(30s), std::future_status::ready);
  const End e = end.get();
  EXPECT_TRUE(e.after_return) << "close_launcher returned before its exit thread ended";
  EXPECT_GE(e.at - start, timings.before_request + timings.before_end)
      << "the direct end waits its delay after the request";
  const auto calls = shell->calls();
  EXPECT_LT(std::find(calls.begin(), calls.end(), "hide"),
            std::find(calls.begin(), calls.end(), "exit 0"))
      << "hidden before the exit request";
}

TEST(CloseLauncherTest, AnExitThreadThatCannotStartTakesTheFatalPath) {
  testing::TempFolder folder;
  const auto log_file = folder / "launcher.log";
  const int code = testing::run_in_child([&] {
    log::open_launcher_log(log_file);
    auto shell = FakeShell::make();  // its UI thread starts before the limit
    shell->run_on_ui([&] { (void)shell->create_main_window(1280, 760); });
    if (!testing::no_more_threads())
      return testing::kChildCannotSetUp;
    close_launcher(shell, {.before_request = 1ms, .before_end = 1ms}, [](int) { ::_exit(3); });
    return 4;
  });
  if (code == testing::kChildCannotSetUp)
    GTEST_SKIP() << "cannot keep a process from starting threads here";
  EXPECT_EQ(code, fatal_exit_code)
      << "-1: ended by a signal (an abort), 3: an exit thread ran, 4: close_launcher returned";
  const std::string log = testing::read_text(log_file);
  EXPECT_NE(log.find(" launcher: close: cannot start the exit thread: "), std::string::npos) << log;
}

TEST(CloseLauncherTest, ProductTimings) {
  const ExitTimings t;
  EXPECT_EQ(t.before_request, 60ms);
  EXPECT_EQ(t.before_end, 1500ms);
}

}  // namespace
}  // namespace quarvel::startup
