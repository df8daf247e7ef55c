// The program's restart, orderly close and folder picker on their real paths: the probe program
// (the real start-up, shell and start-up tasks around its own page) under a private X server, with
// HOME and the XDG folders in a temporary folder. Each case keeps a screenshot.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/core/net/test_service.hpp"
#include "tests/shell/x_display.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Generous: a loaded machine starts WebKit slowly.
constexpr auto window_limit = 90s;
constexpr auto report_limit = 120s;
constexpr auto exit_limit = 60s;

std::string nowhere() {
  return "https://127.0.0.1:" + std::to_string(closed_port()) + "/";
}

// One run of the probe program in a home of its own.
class Probe {
 public:
  Probe(const XServer& x, const std::string& mode,
        std::filesystem::path program = QUARVEL_LAUNCHER_PROBE,
        std::vector<std::string> extra_args = {})
      : x_(x) {
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    std::filesystem::create_directories(work_);
    child_.emplace(
        argv,
        std::vector<std::string>{
            "HOME=" + home_.path().string(), "XDG_CONFIG_HOME=" + (home_ / "config").string(),
            "XDG_DATA_HOME=" + (home_ / "data").string(),
            "XDG_CACHE_HOME=" + (home_ / "cache").string(),
            "XDG_RUNTIME_DIR=" + home_.path().string(), "PATH=/usr/bin:/bin",
            "NO_PROXY=127.0.0.0/8,localhost", "QUARVEL_NO_SELF_UPDATE=1",
            // Nothing answers there: the refresh pass fails at once.
            "QUARVEL_API=" + nowhere(), "QUARVEL_CDN=" + nowhere(), "GTK_USE_PORTAL=0",
            "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1", "DISPLAY=" + x.display(),
            "QUARVEL_PROBE_MODE=" + mode, "QUARVEL_PROBE_REPORT=" + report_.string()},
        home_ / "out.txt", work_);
  }

  Child& child() { return *child_; }
  const std::filesystem::path& work() const { return work_; }
  std::string log() const {
    return read_text(home_ / "config" / "quarvel-launcher" / "launcher.log");
  }

  // The report's lines so far.
  std::vector<json> lines() const {
    std::vector<json> out;
    std::string text = read_text(report_);
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) {
        break;  // a line still being written
      }
      out.push_back(json::parse(text.substr(at, end - at)));
      at = end + 1;
    }
    return out;
  }
  // Waits until count lines with "what" == what are there; returns them (fewer on time-out).
  std::vector<json> wait_for(const std::string& what, std::size_t count = 1) {
    auto until = std::chrono::steady_clock::now() + report_limit;
    std::vector<json> found;
    do {
      found.clear();
      for (const json& line : lines()) {
        if (line.value("what", "") == what) {
          found.push_back(line);
        }
      }
      if (found.size() >= count || child_->wait(0ms).has_value()) {
        break;
      }
      std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < until);
    return found;
  }
  std::string diagnostics() const {
    return "output:\n" + child_->output() + "\nreport:\n" + read_text(report_) + "\nlog:\n" + log();
  }

 private:
  const XServer& x_;
  TempFolder home_;
  std::filesystem::path work_ = home_ / "work";
  std::filesystem::path report_ = home_ / "report.txt";
  std::optional<Child> child_;
};

TEST(LauncherProbeTest, RestartStartsTheSavedProgramAgainInTheSameProcessWithItsArguments) {
  XServer x(1920, 1080);
  Probe probe(x, "restart", QUARVEL_LAUNCHER_PROBE, {"--probe-argument", "quarvel://join/ABC123"});
  auto ready = probe.wait_for("ready", 2);
  ASSERT_EQ(ready.size(), 2u) << probe.diagnostics();
  screenshot(x.display(), "probe-restart");
  auto starts = probe.wait_for("start", 2);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(ready[0]["pid"], probe.child().pid());
  EXPECT_EQ(ready[1]["pid"], probe.child().pid()) << "exec in place: the same process";
  EXPECT_EQ(ready[1]["start"], 2);
  EXPECT_EQ(starts[1]["args"], starts[0]["args"]) << "the saved arguments";
  EXPECT_EQ(starts[1]["args"][1], "--probe-argument");
  EXPECT_EQ(starts[1]["fds"], (json{0, 1, 2})) << "only the standard streams cross the exec";
  EXPECT_TRUE(probe.wait_for("restart-failed").empty()) << probe.diagnostics();
  auto code = probe.child().wait(exit_limit);
  ASSERT_TRUE(code.has_value()) << "the second start closes its window";
  EXPECT_EQ(*code, 0) << probe.diagnostics();
}

TEST(LauncherProbeTest, AFailedRestartIsLoggedAndTheLauncherRunsOn) {
  XServer x(1920, 1080);
  TempFolder copy;
  // A copy of its own: the probe removes its program file before the restart.
  const auto program = copy / "quarvel-launcher-probe";
  std::filesystem::copy_file(QUARVEL_LAUNCHER_PROBE, program);
  Probe probe(x, "restart-fails", program);
  auto failed = probe.wait_for("restart-failed");
  ASSERT_EQ(failed.size(), 1u) << probe.diagnostics();
  const std::string text = failed[0]["error"].get<std::string>();
  EXPECT_NE(text.find("restart: start " + program.string()), std::string::npos) << text;
  EXPECT_NE(text.find("No such file or directory"), std::string::npos) << text;
  auto on = probe.wait_for("still-running");
  ASSERT_EQ(on.size(), 1u) << probe.diagnostics();
  EXPECT_EQ(on[0]["echo"]["ok"]["start"], 1) << "the same run answers on";
  screenshot(x.display(), "probe-restart-failed");
  auto code = probe.child().wait(exit_limit);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_NE(probe.log().find("launcher: restart: start " + program.string()), std::string::npos)
      << probe.diagnostics();
}

struct CloseCase {
  const char* mode;
};

class LauncherProbeClose : public ::testing::TestWithParam<CloseCase> {};

// "close-loop": the direct end is far off, so only the event loop can end the run. "close-thread":
// the event loop is held and never takes the exit request, so only the exit thread can.
TEST_P(LauncherProbeClose, CloseLauncherEndsTheProcessWithZero) {
  XServer x(1920, 1080);
  Probe probe(x, GetParam().mode);
  ASSERT_EQ(probe.wait_for("ready").size(), 1u) << probe.diagnostics();
  std::vector<pid_t> helpers = children_of(probe.child().pid());
  screenshot(x.display(), std::string("probe-") + GetParam().mode);
  auto code = probe.child().wait(exit_limit);
  ASSERT_TRUE(code.has_value()) << probe.diagnostics();
  EXPECT_EQ(*code, 0) << probe.diagnostics();
  EXPECT_TRUE(wait_gone(helpers, 30s)) << "a WebKit process outlived the program";
}

INSTANTIATE_TEST_SUITE_P(Paths, LauncherProbeClose,
                         ::testing::Values(CloseCase{"close-loop"}, CloseCase{"close-thread"}),
                         [](const auto& param_info) {
                           std::string n = param_info.param.mode;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

}  // namespace
}  // namespace quarvel::testing
