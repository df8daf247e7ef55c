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

#include "tests/shell/x_display.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/test_service.hpp"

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
struct ProbeOptions {
  std::filesystem::path program = QUARVEL_LAUNCHER_PROBE;
  std::vector<std::string> args{};  // after the program's own name
  // "NAME=value" in place of the fixture's own value of NAME, or added.
  std::vector<std::string> env{};
};

class Probe {
 public:
  Probe(const XServer& x, const std::string& mode, ProbeOptions options = {}) {
    std::vector<std::string> argv{options.program.string()};
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    std::filesystem::create_directories(work_);
    std::vector<std::string> env{
        "HOME=" + home_.path().string(), "XDG_CONFIG_HOME=" + (home_ / "config").string(),
        "XDG_DATA_HOME=" + (home_ / "data").string(),
        "XDG_CACHE_HOME=" + (home_ / "cache").string(), "XDG_RUNTIME_DIR=" + home_.path().string(),
        "PATH=/usr/bin:/bin", "NO_PROXY=127.0.0.0/8,localhost", "QUARVEL_NO_SELF_UPDATE=1",
        // Nothing answers there: the refresh pass fails at once.
        "QUARVEL_API=" + nowhere(), "QUARVEL_CDN=" + nowhere(), "GTK_USE_PORTAL=0",
        "GSETTINGS_BACKEND=memory", "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1",
        "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1", "DISPLAY=" + x.display(),
        "QUARVEL_PROBE_MODE=" + mode, "QUARVEL_PROBE_REPORT=" + report_.string()};
    for (const std::string& pair : options.env) {
      const std::string name = pair.substr(0, pair.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
      env.push_back(pair);
    }
    child_.emplace(argv, env, home_ / "out.txt", work_);
  }

  const std::filesystem::path& home() const { return home_.path(); }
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
  std::vector<json> wait_for(const std::string& what, std::size_t count = 1,
                             std::chrono::milliseconds limit = report_limit) {
    auto until = std::chrono::steady_clock::now() + limit;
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
  TempFolder home_;
  std::filesystem::path work_ = home_ / "work";
  std::filesystem::path report_ = home_ / "report.txt";
  std::optional<Child> child_;
};

TEST(LauncherProbeTest, RestartStartsTheSavedProgramAgainInTheSameProcessWithItsArguments) {
  XServer x(1920, 1080);
  Probe probe(x, "restart", {.args = {"--probe-argument", "quarvel://join/ABC123"}});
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
  Probe probe(x, "restart-fails", {.program = program});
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

// The visible windows named name (xdotool's search), in its order.
std::vector<std::string> visible_windows(const std::string& display, const std::string& name) {
  std::string ids =
      run_tool({"xdotool", "search", "--onlyvisible", "--name", "^" + name + "$"}, display);
  std::vector<std::string> out;
  for (std::size_t at = 0; at < ids.size();) {
    std::size_t end = ids.find('\n', at);
    if (end == std::string::npos) {
      end = ids.size();
    }
    if (end > at) {
      out.push_back(ids.substr(at, end - at));
    }
    at = end + 1;
  }
  return out;
}

struct PickCase {
  const char* name;
  // Typed into the dialog's location bar before Return; empty: Return on the start folder.
  const char* typed;
  bool cancel;
  // The answer below the probe's working folder (empty: that folder itself); none: null.
  std::optional<std::string> picked;
};

class LauncherProbePick : public ::testing::TestWithParam<PickCase> {};

// The picker opens at "." made absolute (the probe's working folder) and answers through its
// response signal; the page keeps running meanwhile and gets the answer as the reply.
TEST_P(LauncherProbePick, ThePickerAnswersFromItsResponse) {
  const PickCase& c = GetParam();
  XServer x(1920, 1080);
  Probe probe(x, "pick");
  std::filesystem::create_directories(probe.work() / "chosen");
  const auto work = std::filesystem::canonical(probe.work());
  ASSERT_EQ(probe.wait_for("ready").size(), 1u) << probe.diagnostics();
  // The dialog has no title of its own: GTK names it after the program.
  const std::string dialog = std::filesystem::path(QUARVEL_LAUNCHER_PROBE).filename();
  std::vector<std::string> found;
  for (auto until = std::chrono::steady_clock::now() + window_limit;
       found.empty() && std::chrono::steady_clock::now() < until;) {
    found = visible_windows(x.display(), dialog);
    if (found.empty()) {
      std::this_thread::sleep_for(200ms);
    }
  }
  ASSERT_FALSE(found.empty()) << "no dialog: " << probe.diagnostics();
  EXPECT_EQ(probe.wait_for("pick-returned").size(), 1u)
      << "the request returned while the dialog is open: no loop waits for the player";
  EXPECT_TRUE(probe.wait_for("picked", 1, 0ms).empty()) << "no answer before the player's";
  std::this_thread::sleep_for(1s);  // let the dialog settle for the picture and the keys
  screenshot(x.display(), std::string("probe-pick-") + c.name);
  // A key that comes before the dialog takes input is lost: try again, a few times.
  std::vector<json> picked;
  for (int attempt = 0; attempt < 4 && picked.empty(); ++attempt) {
    const std::vector<std::string> focus{"xdotool", "windowfocus", "--sync", found.front()};
    auto keys = [&](std::vector<std::string> more) {
      more.insert(more.begin(), focus.begin(), focus.end());
      run_tool(std::move(more), x.display());
    };
    if (c.cancel) {
      keys({"key", "Escape"});
    } else {
      if (*c.typed != '\0') {
        // xdotool's type takes every later word as text: the Return goes in a call of its own.
        keys({"key", "ctrl+l", "key", "ctrl+a", "type", "--delay", "20",
              (work / c.typed).string() + "/"});
      }
      keys({"sleep", "0.5", "key", "Return"});
    }
    for (auto until = std::chrono::steady_clock::now() + 15s;
         picked.empty() && std::chrono::steady_clock::now() < until;) {
      for (const json& line : probe.lines()) {
        if (line.value("what", "") == "picked") {
          picked.push_back(line);
        }
      }
      std::this_thread::sleep_for(200ms);
    }
  }
  ASSERT_EQ(picked.size(), 1u) << probe.diagnostics();
  if (c.picked) {
    EXPECT_EQ(picked[0]["ok"], (c.picked->empty() ? work : work / *c.picked).string()) << picked[0];
  } else {
    EXPECT_TRUE(picked[0].contains("ok") && picked[0]["ok"].is_null()) << picked[0];
  }
  auto code = probe.child().wait(exit_limit);
  ASSERT_TRUE(code.has_value()) << "the page closes its window after the answer";
  EXPECT_EQ(*code, 0) << probe.diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Answers, LauncherProbePick,
                         ::testing::Values(PickCase{"start_folder", "", false, std::string()},
                                           PickCase{"typed_folder", "chosen", false,
                                                    std::string("chosen")},
                                           PickCase{"cancelled", "", true, std::nullopt}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The program's command table through the real bridge: get_state ("ui ready" logged), an unknown
// command and an argument error with their exact texts, mark_news_read reaching settings.json,
// open_site_url handing the link to xdg-open (a fake first in PATH), "remote" from the start-up
// refresh, and restart_launcher starting the program again (a second "ui ready", same pid).
TEST(LauncherProbeTest, TheCommandTableAnswersThePageAndRestartLauncherStartsItAgain) {
  XServer x(1920, 1080);
  // The refresh's requests are held 12 s each, so its first pass (and the one "remote" event)
  // ends well after the page listens.
  TestService service({.script = {{"default", {{"status", 404}, {"head_delay_ms", 12000}}}}});
  TempFolder fake;
  const auto opened = fake / "opened.txt";
  write_text(fake / "xdg-open",
             "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done >> \"" + opened.string() + "\"\n");
  std::filesystem::permissions(fake / "xdg-open", std::filesystem::perms::owner_all);
  Probe probe(x, "commands",
              {.env = {"QUARVEL_API=" + service.url("/"), "QUARVEL_CDN=" + service.url("/"),
                       "PATH=" + fake.path().string() + ":/usr/bin:/bin"}});
  auto answered = probe.wait_for("commands", 2);
  ASSERT_EQ(answered.size(), 2u) << probe.diagnostics();
  screenshot(x.display(), "probe-commands");
  for (const json& r : answered) {
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(r["stateIsObject"], true);
    EXPECT_EQ(r["unknown"], (json{{"error", "Command no_such_command not found"}}));
    EXPECT_EQ(r["argError"], (json{{"error",
                                    "invalid args `id` for command `mark_news_read`: command "
                                    "mark_news_read missing required key id"}}));
    EXPECT_EQ(r["marked"], (json{{{"ok", nullptr}}, {{"ok", nullptr}}}));
    EXPECT_EQ(r["site"], (json{{"ok", nullptr}}));
  }
  EXPECT_EQ(answered[0]["pid"], answered[1]["pid"]) << "restarted in place";
  EXPECT_EQ(probe.wait_for("remote").size(), 1u) << "the first start heard \"remote\"";
  EXPECT_TRUE(probe.wait_for("restart-failed", 1, 0ms).empty()) << probe.diagnostics();
  auto code = probe.child().wait(exit_limit);
  ASSERT_TRUE(code.has_value()) << "the second start closes its window";
  EXPECT_EQ(*code, 0) << probe.diagnostics();

  const json settings = json::parse(
      read_text(probe.home() / "config" / "quarvel-launcher" / "settings.json"), nullptr, false);
  EXPECT_EQ(settings.value("readNewsIds", json()), (json{"n-1", "n-2"})) << settings;
  const std::string log = probe.log();
  std::size_t ready = 0;
  for (std::size_t at = log.find("launcher: ui ready "); at != std::string::npos;
       at = log.find("launcher: ui ready ", at + 1)) {
    ++ready;
  }
  EXPECT_EQ(ready, 2u) << "one per start: " << log;
  // The opener runs on by itself: give it a moment to write.
  const std::string two_links =
      "https://quarvel.example/news?from=launcher\nhttps://quarvel.example/news?from=launcher\n";
  for (int i = 0; i < 150 && read_text(opened) != two_links; ++i) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(read_text(opened), two_links) << "one argument per start, the link itself";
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
