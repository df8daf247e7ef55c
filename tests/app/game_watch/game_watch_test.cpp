// The end of a game run: LastExit, the crash fallback, the relay suggestion from a real game log,
// the report hook, the events in order on the recording shell, and the watch thread's window step.
#include "app/game_watch/game_watch.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "tests/support/fake_shell.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::game_watch {
namespace {

using Json = nlohmann::json;
using quarvel::testing::ScopedEnv;

// Runs the end-of-game code against a launcher whose data lies in a temporary folder and a shell
// that records its calls. Most tests call game_session_watch directly and read its flags, the
// settings and the recorded events; the watch tests go through game_watch_thread.
class SessionEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto service = net::api_client();
    ASSERT_TRUE(service);
    launcher_ = std::make_shared<state::Launcher>(
        net::Endpoints{}, temp_ / "data", std::nullopt, *service,
        std::make_shared<std::atomic<std::uint64_t>>(0), *service);
    std::filesystem::create_directories(launcher_->data_dir);
    // Window steps are skipped when there is no main window, so it is made before each test.
    shell_->run_on_ui([&] { ASSERT_TRUE(shell_->create_main_window(1280, 760)); });
  }

  // Built afresh from the current shell_, so a test that replaces the shell has to call this
  // afterwards. The exit hook posts its request to the shell, and the report hook merely counts.
  GameEndEnv env() {
    auto shell = shell_;
    return GameEndEnv{launcher_, shell_, app::event_sink(shell_),
                      [shell] { shell->post([shell] { shell->request_exit(0); }); },
                      [this] { ++reports_; }};
  }

  std::vector<std::string> sequence() {
    // Waits for posted work first; without it, steps still in the queue would be left out of the
    // list.
    shell_->sync();
    std::vector<std::string> out;
    for (auto& c : shell_->calls()) {
      // The probes for the window and its creation are dropped, which leaves the events and the
      // window steps in their order.
      if (c != "exists" && !c.starts_with("create "))
        out.push_back(c);
    }
    return out;
  }

  // Tells a save by the file's presence, so a test with several cases removes the file before each
  // one.
  bool settings_saved() const {
    return std::filesystem::exists(launcher_->data_dir / "settings.json");
  }

  quarvel::testing::TempFolder temp_;
  quarvel::testing::LogCapture log_;
  // Must stay below temp_, because members are initialized in the order they are declared. The
  // path names a file that does not exist, so by default no log can suggest the relay.
  ScopedEnv game_log_{"QUARVEL_GAME_LOG", (temp_ / "missing.log").string()};
  state::LauncherPtr launcher_;
  std::shared_ptr<quarvel::testing::FakeShell> shell_ = quarvel::testing::FakeShell::make();
  std::atomic<int> reports_{0};
};

// An exit with a code and no signal.
platform::ChildExit code(std::uint32_t c) {
  return {c, std::nullopt};
}

TEST_F(SessionEndTest, CrashFallbackTable) {
  struct Case {
    const char* name;
    ExitResult result;
    bool compat;
    std::string mode;
    bool fallback_before;
    std::uint32_t flags;
  };
  // The fallback needs four things at once: a crash, the normal renderer, auto mode and a fallback
  // that is not yet on. The third to sixth rows each break one of the last three and keep
  // flag_crashed alone. Code 3 shows that a crash does not need the top bit, and a failed wait
  // counts as no crash.
  const std::vector<Case> cases = {
      {"top-bit code in auto mode", code(0xC0000005U), false, "auto", false,
       flag_crashed | flag_fallback},
      {"signal in auto mode", platform::ChildExit{std::nullopt, SIGSEGV}, false, "auto", false,
       flag_crashed | flag_fallback},
      {"a crash in the compat renderer", code(3), true, "auto", false, flag_crashed},
      {"full mode", code(3), false, "full", false, flag_crashed},
      {"compat mode", code(3), false, "compat", false, flag_crashed},
      {"already on", code(3), false, "auto", true, flag_crashed},
      {"clean exit", code(0), false, "auto", false, 0},
      {"failed wait", ExitResult(ECHILD), false, "auto", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A file saved by an earlier row would otherwise pass for a save made by this one.
    std::filesystem::remove(launcher_->data_dir / "settings.json");
    launcher_->settings.with([&](state::Settings& s) {
      s.graphics_mode = c.mode;
      s.crash_fallback = c.fallback_before;
      s.relay_suggested = true;  // no log search here
    });
    EXPECT_EQ(game_session_watch(env(), c.result, c.compat, false), c.flags);
    const bool fallback = (c.flags & flag_fallback) != 0;
    // A fallback that was on before stays on, also when this run does not set the flag.
    EXPECT_EQ(launcher_->settings.get().crash_fallback, c.fallback_before || fallback);
    EXPECT_EQ(settings_saved(), fallback) << "saved only when switched on";
  }
}

TEST_F(SessionEndTest, LastExitAndTheEndEvent) {
  launcher_->settings.with([](state::Settings& s) { s.relay_suggested = true; });
  struct Case {
    const char* name;
    ExitResult result;
    Json last_exit;
    const char* line;
  };
  // The code is kept as an unsigned number: 0xC0000005 is written as 3221225477 and not as a
  // negative value. A child ended by a signal has no code, and a failed wait has neither code nor
  // signal.
  const std::vector<Case> cases = {
      {"top-bit code",
       code(0xC0000005U),
       {{"code", 3221225477U}, {"compat", false}, {"crashed", true}, {"signal", nullptr}},
       "code=Some(3221225477) signal=None crashed=true compat=false"},
      {"signal",
       platform::ChildExit{std::nullopt, 11},
       {{"code", nullptr}, {"compat", false}, {"crashed", true}, {"signal", 11}},
       "code=None signal=Some(11) crashed=true compat=false"},
      {"failed wait",
       ExitResult(ECHILD),
       {{"code", nullptr}, {"compat", false}, {"crashed", false}, {"signal", nullptr}},
       "code=None signal=None crashed=false compat=false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)game_session_watch(env(), c.result, false, true);
    EXPECT_EQ(*launcher_->last_exit.get(), c.last_exit);
    EXPECT_TRUE(log_.contains(std::string("launcher: game ended ") + c.line));
    shell_->sync();
    // The shell is shared by the rows and its events add up, so the newest is the last one.
    const auto events = shell_->events();
    ASSERT_FALSE(events.empty());
    const Json event = Json::parse(events.back().second);
    EXPECT_EQ(events.back().first, "game");
    EXPECT_EQ(event["code"], c.last_exit["code"]);
    EXPECT_EQ(event["crashed"], c.last_exit["crashed"]);
    EXPECT_EQ(event["running"], false);
    // This is the fourth argument given to game_session_watch above, passed through unchanged.
    EXPECT_EQ(event["startFailed"], true);
    // Position 1 is right behind the opening brace, so "code" has to be the first member.
    EXPECT_EQ(events.back().second.find("\"code\""), 1U) << "members in ascending order";
  }
}

TEST_F(SessionEndTest, TheReportHookRunsForACrashWithCrashReportsOn) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    // Set back for each round, as the hook adds to the same counter.
    reports_ = 0;
    launcher_->settings.with([&](state::Settings& s) {
      s.crash_reports = on;
      s.relay_suggested = true;
    });
    EXPECT_EQ((game_session_watch(env(), code(5), false, false) & flag_report) != 0, on);
    EXPECT_EQ(reports_.load(), on ? 1 : 0);
    // Tried with reports off and on, so the setting alone does not cause a report.
    EXPECT_EQ(game_session_watch(env(), code(0), false, false) & flag_report, 0U)
        << "never for a clean exit";
  }
}

TEST_F(SessionEndTest, RelaySuggestionFromTheGameLog) {
  const auto log = temp_ / "godot.log";
  struct Case {
    const char* name;
    std::string content;
    std::string route;
    bool suggested_before;
    bool suggested;
  };
  // As long as the searched tail, 262144 bytes. Behind the 28 bytes of the timeout line and its
  // line end, the tail starts at byte 28, the first "x", and the line lies wholly before it.
  const std::string tail_padding(262144, 'x');
  const std::string timeout_line = "[net] disconnected: Timeout";
  // Padding that makes the whole file 262,145 bytes after `used` other bytes and the line.
  auto pad = [&](std::size_t used) {
    // The timeout line has 27 characters. With 3 other bytes the padding is 262145 - 3 - 27 =
    // 262115, and the file is one byte longer than the tail.
    return std::string(262145 - used - timeout_line.size(), 'p');
  };
  // In the last two rows the tail starts at byte 1. After "x" that byte is the line end, so the
  // timeout line is whole. After "y" it is the "[" of a line that began one byte earlier; the tail
  // alone looks like a match, yet it must not count.
  const std::vector<Case> cases = {
      {"in the tail", "start\n[net] disconnected: Timeout\nend\n", "direct", false, true},
      {"only before the last 256 KiB", "[net] disconnected: Timeout\n" + tail_padding, "direct",
       false, false},
      {"relay route", "[net] disconnected: Timeout\n", "relay", false, false},
      {"already suggested", "[net] disconnected: Timeout\n", "direct", true, false},
      {"other case", "[net] disconnected: timeout\n", "direct", false, false},
      // The file is one byte longer than the searched tail: the tail starts at byte 1.
      {"a whole line at the tail's start", "x\n" + timeout_line + "\n" + pad(3), "direct", false,
       true},
      {"a line cut by the tail's start", "y" + timeout_line + "\n" + pad(2), "direct", false,
       false},
  };
  // Takes the place of the fixture's path to a file that does not exist.
  ScopedEnv at(std::string("QUARVEL_GAME_LOG"), log.string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new shell starts with no events, which the exact count below relies on.
    shell_ = quarvel::testing::FakeShell::make();
    std::filesystem::remove(launcher_->data_dir / "settings.json");
    quarvel::testing::write_text(log, c.content);
    launcher_->settings.with([&](state::Settings& s) {
      s.route = c.route;
      s.relay_suggested = c.suggested_before;
    });
    const std::uint32_t flags = game_session_watch(env(), code(0), false, false);
    EXPECT_EQ((flags & flag_relay) != 0, c.suggested);
    EXPECT_EQ(launcher_->settings.get().relay_suggested, c.suggested_before || c.suggested);
    EXPECT_EQ(settings_saved(), c.suggested);
    shell_->sync();
    const auto events = shell_->events();
    // A run's end gives one "game" event, and a suggestion adds one in front of it.
    ASSERT_EQ(events.size(), c.suggested ? 2U : 1U);
    if (c.suggested) {
      EXPECT_EQ(events[0].first, "suggest_relay");
      EXPECT_EQ(events[0].second, "null");
    }
    EXPECT_EQ(events.back().first, "game") << "game comes last";
  }
}

// Whether anything opened the file while fn ran (the kernel reports each open to a watch).
template <typename F>
bool opened_during(const std::filesystem::path& file, F fn) {
  // Non-blocking, so that the read below returns at once with an error when nothing was opened
  // instead of waiting for an event.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch < 0 || ::inotify_add_watch(watch, file.c_str(), IN_OPEN) < 0)
    throw std::runtime_error("inotify");
  // Runs after the watch is in place, since opens from before that are not reported.
  fn();
  char buffer[4096];
  const ssize_t n = ::read(watch, buffer, sizeof buffer);
  ::close(watch);
  // A positive length means at least one open was reported; -1 means there was none to read.
  return n > 0;
}

// The flags cannot tell a log that was read and ignored from one that was left alone, so the
// opening itself is observed.
TEST_F(SessionEndTest, TheGameLogIsOpenedOnlyWhenTheRelayCanStillBeSuggested) {
  const auto log = temp_ / "godot.log";
  quarvel::testing::write_text(log, "[net] disconnected: Timeout\n");
  ScopedEnv at(std::string("QUARVEL_GAME_LOG"), log.string());
  struct Case {
    const char* name;
    std::string route;
    bool suggested_before;
    bool opened;
  };
  const std::vector<Case> cases = {
      {"direct and not suggested yet: read", "direct", false, true},
      {"relay route: never opened", "relay", false, false},
      {"already suggested: never opened", "direct", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both fields are set for each row, because the first row's run switches relay_suggested on.
    launcher_->settings.with([&](state::Settings& s) {
      s.route = c.route;
      s.relay_suggested = c.suggested_before;
    });
    EXPECT_EQ(opened_during(log, [&] { (void)game_session_watch(env(), code(0), false, false); }),
              c.opened);
  }
}

TEST_F(SessionEndTest, AMissingGameLogSuggestsNothing) {
  // Uses the fixture's log path and a clean exit, so 0 means that no flag at all is set.
  EXPECT_EQ(game_session_watch(env(), code(0), false, false), 0U);
  EXPECT_FALSE(launcher_->settings.get().relay_suggested);
}

TEST_F(SessionEndTest, WatchThreadWindowSteps) {
  launcher_->settings.with([](state::Settings& s) { s.relay_suggested = true; });
  struct Case {
    const char* name;
    bool auto_close;
    std::vector<std::string> tail;
  };
  // A child that is not the launcher's: the wait fails, code null, nothing to attend to.
  const std::vector<Case> cases = {
      {"autoCloseOnLaunch off: only unminimize", false, {"unminimize"}},
      {"autoCloseOnLaunch on and a clean end: close", true, {"exit 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shell_ = quarvel::testing::FakeShell::make();
    shell_->run_on_ui([&] { ASSERT_TRUE(shell_->create_main_window(1280, 760)); });
    launcher_->game_running.store(true);
    // The last member is the release the watch waits for; left empty, the watch begins at once.
    GameWatch watch{env(), platform::Child(1), 1, false, c.auto_close, {}};
    // Called on the test's own thread, so the whole watch has ended when it returns and no join is
    // needed.
    game_watch_thread(std::move(watch));
    EXPECT_FALSE(launcher_->game_running.load()) << "flag cleared";
    auto seq = sequence();
    // One end event and then the window steps, with nothing else between or after them.
    ASSERT_EQ(seq.size(), 1 + c.tail.size());
    EXPECT_TRUE(seq[0].starts_with("event game ")) << "the end event before the window step";
    EXPECT_EQ(std::vector<std::string>(seq.begin() + 1, seq.end()), c.tail);
  }
}

TEST_F(SessionEndTest, TheWatchBeginsOnlyOnceReleased) {
  launcher_->settings.with([](state::Settings& s) { s.relay_suggested = true; });
  launcher_->game_running.store(true);
  // Declared before the thread that waits on it.
  std::promise<void> go;
  std::thread watcher(game_watch_thread, GameWatch{env(), platform::Child(1), 1, false, false,
                                                   go.get_future().share()});
  // Given time to run ahead, a watch that did not wait would have ended by now.
  for (int i = 0; i < 20 && launcher_->game_running.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(launcher_->game_running.load()) << "not begun before the release";
  EXPECT_TRUE(sequence().empty()) << "no end event before the release";
  // Has to come before the join, which would otherwise wait for a thread that is still held back.
  go.set_value();
  watcher.join();
  EXPECT_FALSE(launcher_->game_running.load());
  EXPECT_EQ(sequence().size(), 2U) << "the end event and the window step";
}

TEST_F(SessionEndTest, WindowStepsAreSkippedWithoutTheWindow) {
  auto shell = quarvel::testing::FakeShell::make();  // never created
  post_window_ops(shell, {app::WindowOp::show, app::WindowOp::focus});
  shell->sync();
  // Two steps were posted but the window is asked for once: when it is not there, the whole list
  // is dropped.
  EXPECT_EQ(shell->calls(), std::vector<std::string>{"exists"});
}

}  // namespace
}  // namespace quarvel::game_watch
