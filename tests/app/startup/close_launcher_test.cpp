// The orderly close on the recording shell: hide at once, the exit request after it, and the
// exit thread's own end when the request is ignored.
#include "app/startup/close_launcher.hpp"

#include <gtest/gtest.h>

#include <future>

#include "tests/support/fake_shell.hpp"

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

TEST(CloseLauncherTest, ProductTimings) {
  const ExitTimings t;
  EXPECT_EQ(t.before_request, 60ms);
  EXPECT_EQ(t.before_end, 1500ms);
}

}  // namespace
}  // namespace quarvel::startup
