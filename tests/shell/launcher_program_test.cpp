// The real program under a private X server with HOME and the XDG folders in a temporary folder:
// its window's geometry, title, frame and fixed size at each fit, the close from the page, the
// start-up failures that end it with 101 before any window, and two copies side by side.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/shell/x_display.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::testing {
namespace {

using namespace std::chrono_literals;

// Generous: a loaded machine starts WebKit slowly.
constexpr auto window_limit = 90s;
// Bounds one wait, not a whole test: close_from_page may first spend its 60 one-second rounds and
// then wait this long again.
constexpr auto exit_limit = 60s;

// The folder member must stay first: the two paths are built from it, and members are initialised
// in the order they are declared. The struct makes neither path on disk, so a test may put
// something else there before the program starts.
struct Home {
  TempFolder folder;
  std::filesystem::path config = folder / "config";
  std::filesystem::path data = folder / "data";
};

// Builds the program's whole variable list, with each folder it may write to pointing inside the
// given home. The extra entries go last and aren't checked against the fixed ones, so a repeated
// name would appear twice.
std::vector<std::string> program_env(const Home& home, const std::string& display,
                                     std::vector<std::string> extra = {}) {
  std::vector<std::string> env{"HOME=" + home.folder.path().string(),
                               "XDG_CONFIG_HOME=" + home.config.string(),
                               "XDG_DATA_HOME=" + home.data.string(),
                               "XDG_CACHE_HOME=" + (home.folder / "cache").string(),
                               "XDG_RUNTIME_DIR=" + home.folder.path().string(),
                               "PATH=/usr/bin:/bin",
                               "NO_PROXY=127.0.0.0/8,localhost",
                               "QUARVEL_NO_SELF_UPDATE=1",
                               "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"};
  // An empty display leaves the variable out altogether instead of setting it to nothing;
  // NoDisplayEndsWith101 relies on this.
  if (!display.empty()) {
    env.push_back("DISPLAY=" + display);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The window is looked up by its title, so a wrong title makes the property checks fail too.
std::string xprop(const std::string& display, const std::string& property) {
  return run_tool({"xprop", "-name", "QUARVEL", property}, display);
}

// Clicks the page's close button (the upper bar's right end) until the program ends: the first
// clicks may come before the page has its handlers.
std::optional<int> close_from_page(Child& program, const std::string& display,
                                   const WindowGeometry& g) {
  // The geometry is measured once by the caller and reused for each click, which holds because the
  // window is fixed and nothing moves it. For a 1280 wide window at 320,160 the click lands on
  // 1590,170 in screen pixels.
  for (int i = 0; i < 60; ++i) {
    run_tool({"xdotool", "mousemove", std::to_string(g.x + g.width - 10), std::to_string(g.y + 10),
              "click", "1"},
             display);
    // This wait both spaces the clicks and notices the exit. The condition tests whether there is
    // a code, not its value, so an exit with 0 also returns here.
    if (auto code = program.wait(1s)) {
      return code;
    }
  }
  // A last chance after the final click; the result is empty if the program is still running.
  return program.wait(exit_limit);
}

// A null gdk_scale leaves GDK_SCALE unset. The expected size already includes the scale: 2560x1440
// at 2 is laid out like 1280x720, so 1118x664 becomes 2236x1328.
struct FitCase {
  const char* name;
  int screen_w, screen_h;
  const char* gdk_scale;
  int width, height;  // the window in screen pixels
};

class LauncherProgramFit : public ::testing::TestWithParam<FitCase> {};

TEST_P(LauncherProgramFit, TheWindowIsFittedCentredUndecoratedFixedAndClosesFromThePage) {
  const FitCase& c = GetParam();
  XServer x(c.screen_w, c.screen_h);
  Home home;
  std::vector<std::string> extra;
  if (c.gdk_scale != nullptr) {
    extra.push_back(std::string("GDK_SCALE=") + c.gdk_scale);
  }
  // The server and the home are declared before the program, so they are destroyed after it.
  Child program({QUARVEL_LAUNCHER}, program_env(home, x.display(), extra), home.folder / "out.txt");
  auto g = wait_for_window(x.display(), "QUARVEL", window_limit);
  ASSERT_TRUE(g.has_value()) << program.output();
  EXPECT_EQ(g->width, c.width);
  EXPECT_EQ(g->height, c.height);
  // Whole-pixel centring: 1118 on a 1280 wide screen gives 81, and 664 on 720 gives 28.
  EXPECT_EQ(g->x, (c.screen_w - c.width) / 2) << "centred";
  EXPECT_EQ(g->y, (c.screen_h - c.height) / 2) << "centred";
  // The quotes are part of the search, so a longer title that merely contains the word fails.
  EXPECT_NE(xprop(x.display(), "WM_NAME").find("\"QUARVEL\""), std::string::npos);
  // Motif hints: flags 0x2 (decorations given), decorations 0x0 (none).
  EXPECT_NE(xprop(x.display(), "_MOTIF_WM_HINTS").find("= 0x2, 0x0"), std::string::npos);
  // Equal minimum and maximum sizes are what tells the window manager that the window can't be
  // resized.
  std::string hints = xprop(x.display(), "WM_NORMAL_HINTS");
  std::string size = std::to_string(c.width) + " by " + std::to_string(c.height);
  EXPECT_NE(hints.find("minimum size: " + size), std::string::npos) << hints;
  EXPECT_NE(hints.find("maximum size: " + size), std::string::npos) << hints;
  std::this_thread::sleep_for(2s);  // let the page paint for the picture; nothing is asserted on it
  screenshot(x.display(), std::string("launcher-") + c.name);

  // Taken while the program still runs: once it has ended, its children have another parent and
  // could no longer be found through its pid.
  std::vector<pid_t> helpers = children_of(program.pid());
  EXPECT_FALSE(helpers.empty()) << "WebKit's own processes run beside the program";
  auto code = close_from_page(program, x.display(), *g);
  ASSERT_TRUE(code.has_value()) << "the close button did not end the program";
  EXPECT_EQ(*code, 0) << program.output();
  EXPECT_TRUE(wait_gone(helpers, 30s)) << "a WebKit process outlived the program";
}

INSTANTIATE_TEST_SUITE_P(Monitors, LauncherProgramFit,
                         ::testing::Values(FitCase{"1920x1080", 1920, 1080, nullptr, 1280, 760},
                                           FitCase{"1280x720", 1280, 720, nullptr, 1118, 664},
                                           FitCase{"2560x1440-scale2", 2560, 1440, "2", 2236,
                                                   1328}),
                         [](const auto& param_info) {
                           // Test names may hold only letters, digits and underscores, so
                           // "2560x1440-scale2" becomes "2560x1440_scale2". The screenshot keeps
                           // the name as written.
                           std::string n = param_info.param.name;
                           for (char& ch : n) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) {
                               ch = '_';
                             }
                           }
                           return n;
                         });

TEST(LauncherProgramTest, ADataFolderUnderAFileEndsWith101BeforeAnyWindow) {
  XServer x(1280, 800);
  Home home;
  // A plain file at the XDG_CONFIG_HOME path means no folder can be created below it, whatever
  // rights the user running the test has.
  write_text(home.config, "a file where the folder should be");
  Child program({QUARVEL_LAUNCHER}, program_env(home, x.display()), home.folder / "out.txt");
  auto code = program.wait(exit_limit);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 101);
  EXPECT_NE(program.output().find("launcher state: "), std::string::npos) << program.output();
  EXPECT_EQ(count_windows(x.display(), "QUARVEL"), 0);
}

TEST(LauncherProgramTest, NoDisplayEndsWith101) {
  Home home;
  Child program({QUARVEL_LAUNCHER}, program_env(home, ""), home.folder / "out.txt");
  auto code = program.wait(exit_limit);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 101) << program.output();
  EXPECT_NE(program.output().find("cannot open the display"), std::string::npos);
}

TEST(LauncherProgramTest, TwoCopiesBothRunWithAWindowEach) {
  XServer x(1920, 1080);
  Home home;
  // Both copies get the same home, hence the same settings and data folders; only their output
  // files differ.
  Child first({QUARVEL_LAUNCHER}, program_env(home, x.display()), home.folder / "first.txt");
  ASSERT_TRUE(wait_for_window(x.display(), "QUARVEL", window_limit)) << first.output();
  Child second({QUARVEL_LAUNCHER}, program_env(home, x.display()), home.folder / "second.txt");
  bool both = false;
  // Windows are counted here because the first copy's window already has the title, so waiting for
  // that title would succeed at once.
  for (int i = 0; i < 90 && !both; ++i) {
    both = count_windows(x.display(), "QUARVEL") >= 2;
    if (!both) {
      std::this_thread::sleep_for(1s);
    }
  }
  EXPECT_TRUE(both) << second.output();
  screenshot(x.display(), "launcher-two-copies");
  // A wait of zero only polls: an empty result means that the process hasn't ended.
  EXPECT_FALSE(first.wait(0ms).has_value()) << "the first copy still runs";
  EXPECT_FALSE(second.wait(0ms).has_value()) << "the second copy still runs";
}

}  // namespace
}  // namespace quarvel::testing
