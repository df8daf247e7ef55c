// The set-up hook on the recording shell: the fitted window, the zoom only below 1, the tasks in
// their order after the window, none when the window fails.
#include "app/startup/setup_hook.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fake_shell.hpp"

namespace quarvel::startup {
namespace {

using testing::FakeShell;

// The context's values that the hook reads (the page files are not touched).
const context::AppContext& test_context() {
  // Both objects are function statics, built on the first call, so the returned reference stays
  // valid for every later test in the run.
  static const context::PageFiles no_files({}, {}, {});
  static const context::AppContext ctx = context::app_context(no_files).value();
  return ctx;
}

// Runs the hook inside run_on_ui and returns what the shell recorded. The callback holds
// references to locals of this function and the calls are read straight after it, so it has to
// finish before run_on_ui returns. The ok pointer may be null for a caller that doesn't need the
// hook's result.
std::vector<std::string> run_hook(FakeShell& shell, bool* ok = nullptr) {
  std::vector<TaskStarter> tasks;
  for (const char* name : {"cleanup", "system", "self-update", "refresh"}) {
    // Each starter only records itself, so "cleanup" shows up among the calls as "event task
    // cleanup". The name is captured by value because the loop variable is gone when the hook runs
    // the starter.
    tasks.push_back([&shell, name] { shell.push_event("task", name); });
  }
  shell.run_on_ui([&] {
    bool done = setup_hook(shell, test_context(), tasks).has_value();
    if (ok != nullptr) {
      *ok = done;
    }
  });
  return shell.calls();
}

TEST(SetupHookTest, FitsThePrimaryMonitorAndStartsTheTasksInOrder) {
  struct Case {
    std::string name;
    Result<std::vector<app::Monitor>> monitors;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> tasks{"event task cleanup", "event task system",
                                       "event task self-update", "event task refresh"};
  // Takes its list by value and appends the four task events, so each row spells out just the
  // monitor and window calls that must come before them.
  auto with = [&](std::vector<std::string> head) {
    head.insert(head.end(), tasks.begin(), tasks.end());
    return head;
  };
  // The expected sizes fit a full window of 1280x760 that needs 56 more units of monitor height:
  // 816 is just enough. At 720 the height is 720 - 56 = 664, the width 1280 * 664 / 760 = 1118
  // rounded down, and the zoom 1118 / 1280 = 0.8734375. A 2560x1440 monitor at scale 2.0 counts as
  // 1280x720 and gives the same result. Without a usable primary monitor the full size is kept.
  const Case cases[] = {
      {"full size", std::vector<app::Monitor>{{1920, 1080, 1.0, true}},
       with({"monitors", "create 1280x760"})},
      {"exactly 1280 x 816", std::vector<app::Monitor>{{1280, 816, 1.0, true}},
       with({"monitors", "create 1280x760"})},
      {"shrunk", std::vector<app::Monitor>{{1280, 720, 1.0, true}},
       with({"monitors", "create 1118x664", "zoom 0.8734375"})},
      {"scaled", std::vector<app::Monitor>{{2560, 1440, 2.0, true}},
       with({"monitors", "create 1118x664", "zoom 0.8734375"})},
      {"the primary one", std::vector<app::Monitor>{{800, 600, 1.0, false}, {1920, 1080, 1, true}},
       with({"monitors", "create 1280x760"})},
      {"no monitor", std::vector<app::Monitor>{}, with({"monitors", "create 1280x760"})},
      {"none primary", std::vector<app::Monitor>{{800, 600, 1.0, false}},
       with({"monitors", "create 1280x760"})},
      {"query failed", fail(ErrorKind::other, "no display"), with({"monitors", "create 1280x760"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto shell = FakeShell::make();
    shell->set_monitors(c.monitors);
    // Starts as false, so the check below passes only if the callback ran and the hook succeeded.
    bool ok = false;
    EXPECT_EQ(run_hook(*shell, &ok), c.expected);
    EXPECT_TRUE(ok);
  }
}

TEST(SetupHookTest, AFailedWindowStartsNoTaskAndAFailedZoomIsIgnored) {
  auto shell = FakeShell::make();
  shell->fail_call("create");
  // Starts as true here, the opposite of the test above, so that false can only have come from the
  // hook.
  bool ok = true;
  auto calls = run_hook(*shell, &ok);
  EXPECT_FALSE(ok);
  for (const std::string& c : calls) {
    EXPECT_EQ(c.find("event task"), std::string::npos) << c;
  }

  auto zoomless = FakeShell::make();
  // 1024 is narrower than the full 1280, so the hook has to ask for a zoom, which is the call made
  // to fail next.
  zoomless->set_monitors(std::vector<app::Monitor>{{1024, 768, 1.0, true}});
  zoomless->fail_call("zoom");
  // A failed call is still recorded: three shell calls and four task events make seven.
  EXPECT_EQ(run_hook(*zoomless, &ok).size(), 7u) << "monitors, create, zoom and the four tasks";
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace quarvel::startup
