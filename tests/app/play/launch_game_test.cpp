// The play flow end to end: real stand-in games copied 0644 into an install folder whose name has
// a space and non-ASCII letters, launch codes from /auth/launch of the local TLS test service, and
// the recording fake shell, whose one sequence orders events and window requests.
#include "app/play/launch_game.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <asio/co_spawn.hpp>
#include <future>
#include <memory>
#include <thread>

#include "app/commands/snapshot.hpp"
#include "app/play/play_env.hpp"
#include "app/state/task.hpp"
#include "core/async/runtime.hpp"
#include "core/base/guarded.hpp"
#include "core/install/layout.hpp"
#include "core/log/log.hpp"
#include "core/records/manifest.hpp"
#include "tests/core/install/install_fixtures.hpp"
#include "tests/support/fake_shell.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/page_code_of.hpp"
#include "tests/support/stand_in_game.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/test_launcher.hpp"
#include "tests/support/test_service.hpp"

namespace quarvel::play {
namespace {

using namespace std::chrono_literals;
using quarvel::testing::page_code_of;
using quarvel::testing::ScopedEnv;
using Json = nlohmann::json;

// The service scripts below spell this code out again in their JSON bodies, so both must change
// together. Tests compare its fingerprint with what the game received and search the log and the
// report body for it.
constexpr const char* launch_code = "LC-7f3a9b2c";
// The path is relative to the install folder. install() uses it both to place the program and to
// name it in the manifest, so the two agree.
const std::string exe_path = "bin/game.x86_64";

// The body is raw text rather than JSON, so a case can also send an empty body or one that lacks
// the expected field.
nlohmann::json answer(int status, std::string body) {
  return {{"status", status}, {"body", std::move(body)}};
}

// A test usually calls install(), sets the game's words, plays, waits for the last shell entry it
// expects and then compares the whole sequence. The service, launcher, shell and runtime belong to
// the fixture, and the flows reach them through lambdas that hold this, so the games and the
// runtime must end before the members go.
class PlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.set_script({{"routes", {{"/auth/launch", answer(200, R"({"code":"LC-7f3a9b2c"})")}}}});
    install_root_ = home_.home() / "Spiele f\xC3\xBCr alle \xD0\xB8\xD0\xB3\xD1\x80\xD1\x8B";
    // make_launcher copies install_root_ into the settings, so the folder has to be set before
    // this call.
    make_launcher(service_.url(""));
    shell_->run_on_ui([&] { ASSERT_TRUE(shell_->create_main_window(1280, 760)); });
  }

  void TearDown() override {
    // The games end while the runtime still exists, so the watches can see the exits and pass on
    // their last events before it is reset.
    end_games();
    runtime_.reset();  // lets what the flows left queued finish
  }

  // Every stand-in ends by its pid; then the watch threads have nothing left to wait for.
  void end_games() {
    // A pid may be listed twice, since both play() and report() add it. The result of kill is not
    // looked at.
    for (pid_t pid : pids_)
      ::kill(pid, SIGKILL);
    pids_.clear();
    const auto end = std::chrono::steady_clock::now() + 30s;
    // The flag drops once the watch has handled the end of the game. The 30 s limit keeps a stuck
    // watch from hanging the whole run.
    while (launcher_->game_running.load() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(5ms);
    shell_->sync();
  }

  // A fresh case in a loop: no game, no report, no game log, a new shell with its window.
  void next_case() {
    // The games go first, so that what their watches still report reaches the old shell and not
    // the next case's sequence. The launcher, the service's request list and the counters are not
    // renewed, so a loop must reset any of them it depends on.
    end_games();
    // A report left behind would be taken for the next game's and would supply an old pid.
    std::filesystem::remove(report_path());
    std::filesystem::remove_all(home_.data() / "godot");
    shell_ = quarvel::testing::FakeShell::make();
    shell_->run_on_ui([&] { ASSERT_TRUE(shell_->create_main_window(1280, 760)); });
  }

  // The launcher is replaced as a whole, so settings and session values changed before this call
  // are lost. A test that needs its own values sets them afterwards.
  void make_launcher(const std::string& api) {
    launcher_ = state::testing::make_service_launcher(
        {api, {}, service_.url("/relay"), "127.0.0.9"}, home_.home() / "data");
    launcher_->settings.with([&](state::Settings& s) {
      s.install_dir = install_root_.string();
      s.channel = "stable";
      s.auto_close_on_launch = false;
      s.remember = true;
    });
    launcher_->session.set(state::Session{"tok-secret", "player", 7});
  }

  // The last part repeats the channel set in make_launcher; with another channel in the settings
  // the two would no longer match.
  std::filesystem::path install_dir() const { return install_root_ / "stable"; }
  std::filesystem::path report_path() const { return install_dir() / "stand-in-report.json"; }

  // The stand-in as the installed program, and the installed manifest naming it.
  void install(std::string game = "quarvel") {
    quarvel::testing::install_stand_in(install_dir(), exe_path);
    // The version given here comes back in the crash report's "game" object, so that test expects
    // 1.0.0 too.
    auto m = install::test::manifest("1.0.0", {install::test::file_entry(exe_path, "x")});
    m.game = std::move(game);
    ASSERT_TRUE(records::write_manifest(m, install::installed_manifest_path(install_dir())));
  }

  // The real surroundings: the system side's description (of a fixed machine) and graphics
  // choice, the crash-report task and the orderly close (its end of the process recorded).
  PlayEnv real_env() {
    PlayParts parts{shell_, launcher_, app::event_sink(shell_), runtime_->executor(),
                    runtime_->pool()};
    parts.query = [this] {
      // The count shows whether a later play asked again or used the cached description.
      ++queries_;
      records::SystemInfo info;
      info.cpu = "Stand-in CPU";
      info.threads = 8;
      info.ram_mb = 16384;
      info.gpus = {{"Stand-in GPU", "amd", 8192, "1.0", false}};
      info.os = "Debian 12";
      return info;
    };
    parts.exit_timings = {1ms, 1ms};
    // Recording the code instead of exiting keeps the test process alive and lets a test check the
    // value.
    parts.end_process = [this](int code) {
      process_ends_.with([&](std::vector<int>& ends) { ends.push_back(code); });
    };
    PlayEnv e = play_env(std::move(parts));
    // The real hook is taken out and called from a counting wrapper. The count rises before the
    // hook runs, so whatever the hook causes is seen only after the count is up.
    auto hook = std::move(e.end.start_crash_report);
    e.end.start_crash_report = [this, hook = std::move(hook)] {
      ++crash_reports_;
      hook();
    };
    return e;
  }

  // get_state's snapshot, built on the flow's runtime.
  Json snapshot() {
    // The coroutine runs on the runtime while the test thread blocks on the future. A timeout or
    // an error becomes an exception, so the test fails with the reason instead of comparing an
    // empty snapshot.
    std::promise<Result<Json>> done;
    auto future = done.get_future();
    asio::co_spawn(runtime_->executor().get(),
                   commands::state_snapshot(launcher_, std::nullopt, {runtime_->pool()}),
                   [&](std::exception_ptr, Result<Json> out) { done.set_value(std::move(out)); });
    if (future.wait_for(60s) != std::future_status::ready)
      throw std::runtime_error("no snapshot");
    auto out = future.get();
    if (!out)
      throw std::runtime_error(out.error().full_text());
    return *out;
  }

  // The requests the service saw on one path.
  std::vector<quarvel::testing::LoggedRequest> requests_to(const std::string& path) const {
    std::vector<quarvel::testing::LoggedRequest> out;
    for (auto& r : service_.requests()) {
      if (r.path == path)
        out.push_back(r);
    }
    return out;
  }

  // These surroundings replace the machine description and the graphics choice with fixed ones, so
  // a sequence holds only the play's own entries. A short check lets a running game outlive it; 30
  // s lets a quick game end within it.
  PlayEnv env(std::chrono::milliseconds check = 250ms) {
    PlayEnv e;
    e.end.launcher = launcher_;
    e.end.shell = shell_;
    e.end.sink = app::event_sink(shell_);
    auto shell = shell_;
    // The shell is captured by value, so a close that comes late still reaches the shell of its
    // own case after next_case has put a new one in shell_. Posting it puts the exit request in
    // the shell's own order; it shows up as "exit 0".
    e.end.close_launcher = [shell] { shell->post([shell] { shell->request_exit(0); }); };
    e.end.start_crash_report = [this] { ++crash_reports_; };
    e.blocking = runtime_->pool();
    e.machine_description = [this](state::LauncherPtr) -> asio::awaitable<void> {
      // The number of requests seen so far is noted here; a 0 proves that the description ran
      // before the launch request.
      requests_before_machine_.push_back(service_.requests().size());
      co_return;
    };
    e.graphics = [this](state::Launcher&) {
      // compat_ is read when the choice is made, so a test can set it at any point before it
      // plays.
      return system::GraphicsChoice{compat_, "test choice"};
    };
    e.startup_check = check;
    return e;
  }

  // Runs one play to its reply (bounded).
  std::optional<std::string> play(PlayEnv e) {
    // An empty reply means that the play succeeded. An exception becomes the word "exception",
    // which no test expects, so it can't pass for a success or for a page code.
    std::promise<std::optional<std::string>> done;
    auto future = done.get_future();
    asio::co_spawn(
        runtime_->executor().get(), launch_game(std::move(e)),
        [&](std::exception_ptr ex, Status played) {
          done.set_value(ex ? std::optional<std::string>("exception") : page_code_of(played));
        });
    // The limit lies above the longest start-up check in use, 30 s, so a slow check alone doesn't
    // trip it.
    if (future.wait_for(60s) != std::future_status::ready)
      throw std::runtime_error("play did not answer");
    auto reply = future.get();
    // This looks once, without waiting, so that a game already started is ended at the end of the
    // test. If the report is written later, report() adds the pid when the test asks for it.
    if (auto report = quarvel::testing::wait_for_report(report_path(), 0ms))
      pids_.push_back((*report)["pid"].get<pid_t>());
    return reply;
  }
  std::optional<std::string> play_with_check(std::chrono::milliseconds check) {
    return play(env(check));
  }

  // The stand-in's report once written (the watch may still run).
  Json report() {
    // Unlike play(), this waits for the file, because a game that has only just started may not
    // have written it yet. A report that doesn't come ends the test with an exception.
    auto r = quarvel::testing::wait_for_report(report_path());
    if (!r)
      throw std::runtime_error("no report");
    pids_.push_back((*r)["pid"].get<pid_t>());
    return *r;
  }

  // The recorded sequence without the "exists" checks.
  std::vector<std::string> sequence() const {
    std::vector<std::string> out;
    for (auto& c : shell_->calls()) {
      // Entries starting with "create " are dropped too, so the expected lists begin with what the
      // play itself did.
      if (c != "exists" && !c.starts_with("create "))
        out.push_back(c);
    }
    return out;
  }
  // Waits until the sequence ends with entry.
  bool wait_for(const std::string& entry) { return shell_->wait_for_call(entry); }

  std::vector<Json> game_events() const {
    std::vector<Json> out;
    for (auto& [name, payload] : shell_->events()) {
      if (name == "game")
        out.push_back(Json::parse(payload));
    }
    return out;
  }

  // emplace destroys the value of an earlier call before it builds the new one, so in a loop of
  // cases two settings of the variable don't overlap.
  void set_game_args(const std::string& words) { game_args_.emplace("QUARVEL_GAME_ARGS", words); }

  quarvel::testing::TestHome home_;
  ScopedEnv no_log_{"QUARVEL_GAME_LOG", std::nullopt};
  std::optional<ScopedEnv> game_args_;
  quarvel::testing::LogCapture log_;
  quarvel::testing::TestService service_;
  std::filesystem::path install_root_;
  state::LauncherPtr launcher_;
  std::shared_ptr<quarvel::testing::FakeShell> shell_ = quarvel::testing::FakeShell::make();
  // TearDown resets this by hand because the members declared below it would otherwise be
  // destroyed first, while queued work could still use them through this.
  std::unique_ptr<async::Runtime> runtime_ = async::Runtime::start({.pool_threads = 2});
  // The hooks count on the flows' threads while the test thread reads, hence the atomics here and
  // the guard around process_ends_.
  std::atomic<int> crash_reports_{0};
  std::atomic<int> queries_{0};
  Guarded<std::vector<int>> process_ends_;  // the codes the orderly close ended the process with
  // No lock is needed: the flow writes before it replies, and the tests read after play() has
  // returned, with the future ordering the two.
  std::vector<std::size_t> requests_before_machine_;
  bool compat_ = false;
  std::vector<pid_t> pids_;
};

const Json running_true = {{"running", true}};

// The JSON library keeps object keys sorted, so dump() gives one fixed text that can be compared
// with a recorded "event game" entry. The code is a Json value because a game ended by a signal
// has null there.
Json end_event(Json code, bool crashed, bool fallback, bool start_failed) {
  return {{"code", std::move(code)},
          {"crashed", crashed},
          {"fallback", fallback},
          {"running", false},
          {"startFailed", start_failed}};
}

TEST(PlayEnvTest, TheProductsStartUpCheckWaits250msPolling25ms) {
  // The other tests either pass their own check or take this default through real_env(), so the
  // product's value is pinned only here. With 25 ms steps it makes ten polls.
  EXPECT_EQ(PlayEnv{}.startup_check, 250ms) << "the wait the play flow gives a starting game";
  EXPECT_EQ(launch::wait_poll_step, 25ms);
}

// The game runs for 6 s against a check of 250 ms, so the play replies with success first and the
// crash is then found by the watch. The long run also leaves time to see the flag while the game
// is still up.
TEST_F(PlayTest, StillRunningMinimizesAfterTheEventThenACrashRestoresTheWindow) {
  install();
  launcher_->join_code.set("ZZZ999");
  // The words are parted by the three-byte character E3 80 80 instead of an ASCII space, and the
  // argv checked below shows that it splits them. Words before the bare "--" go to the engine,
  // those after it to the game.
  set_game_args("--engine-a\xE3\x80\x80--\xE3\x80\x80--run-ms=6000 --crash");
  EXPECT_EQ(play_with_check(250ms), std::nullopt);
  EXPECT_TRUE(launcher_->game_running.load()) << "the watch holds the flag";
  EXPECT_EQ(launcher_->join_code.get(), std::nullopt) << "code taken by a start that stays up";
  ASSERT_TRUE(wait_for("unminimize"));
  EXPECT_EQ(sequence(),
            (std::vector<std::string>{"event game {\"running\":true}", "minimize",
                                      "event game " + end_event(nullptr, true, true, false).dump(),
                                      "unminimize"}));
  EXPECT_FALSE(launcher_->game_running.load());
  // A game ended by a signal has no exit code, so code is null and signal holds 11, which is
  // SIGSEGV. A non-zero exit gives the reverse, such as code 3 and a null signal.
  const Json last = *launcher_->last_exit.get();
  EXPECT_EQ(last, (Json{{"code", nullptr}, {"compat", false}, {"crashed", true}, {"signal", 11}}));
  EXPECT_TRUE(launcher_->settings.get().crash_fallback) << "auto mode switches the fallback on";
  EXPECT_NE(quarvel::testing::read_text(launcher_->data_dir / "settings.json")
                .find("\"crashFallback\": true"),
            std::string::npos)
      << "and saves it";
  EXPECT_TRUE(
      log_.contains("launcher: game ended code=None signal=Some(11) crashed=true "
                    "compat=false"));
  EXPECT_FALSE(log_.contains("hiding launcher")) << "no hiding line with autoCloseOnLaunch off";

  const Json r = report();
  // The launcher puts its own --join-squad directly behind the "--", ahead of the game words from
  // the variable, and the engine's word stays in front.
  EXPECT_EQ(r["argv"], Json({(install_dir() / exe_path).string(), "--engine-a", "--",
                             "--join-squad=ZZZ999", "--run-ms=6000", "--crash"}));
  EXPECT_EQ(r["cwd"], install_dir().string());
  // The game gets the same API address and launch code under each of three prefixes. The report
  // holds only a fingerprint of the code, so the expected side is hashed as well.
  for (const char* prefix : {"QUARVEL", "OSKIRA", "PELLMARSH"}) {
    SCOPED_TRACE(prefix);
    EXPECT_EQ(r["env"][std::string(prefix) + "_API"], service_.url(""));
    EXPECT_EQ(r["env"][std::string(prefix) + "_LAUNCH_CODE"]["fnv1a64"],
              quarvel::testing::code_fingerprint(launch_code));
  }
  // The game gets none of the launcher's open descriptors beyond those the report lists elsewhere,
  // and a session id equal to its pid makes it the leader of its own session.
  EXPECT_EQ(r["fds"]["others"], Json::array());
  EXPECT_EQ(r["sid"], r["pid"]);
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].path, "/auth/launch");
  EXPECT_EQ(requests[0].authorization, "Bearer tok-secret");
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_EQ(requests_before_machine_, std::vector<std::size_t>{0})
      << "the machine description comes before the launch request";
  EXPECT_TRUE(log_.contains("args=[\"--engine-a\", \"--\", \"--join-squad=***\""))
      << "the start line hides the join code";
  EXPECT_FALSE(log_.contains("ZZZ999"));
  EXPECT_FALSE(log_.contains(launch_code));
}

// With the setting on, the window is hidden rather than minimized while the game runs. The clean
// end then comes after the check, so the watch sends the event first and asks for the exit second.
TEST_F(PlayTest, AutoCloseHidesThenACleanExitCloses) {
  install();
  launcher_->settings.with([](state::Settings& s) { s.auto_close_on_launch = true; });
  set_game_args("-- --run-ms=6000");
  EXPECT_EQ(play_with_check(250ms), std::nullopt);
  ASSERT_TRUE(wait_for("exit 0"));
  EXPECT_EQ(sequence(), (std::vector<std::string>{
                            "event game {\"running\":true}", "hide",
                            "event game " + end_event(0, false, false, false).dump(), "exit 0"}));
  EXPECT_TRUE(log_.contains("running; hiding launcher and watching exit (autoCloseOnLaunch=true)"));
  EXPECT_TRUE(log_.contains("exited cleanly; closing launcher (autoCloseOnLaunch=true)"));
}

// Exit code 3 counts as a crash even without a signal, so the launcher comes back instead of
// closing. Fallback stays false because the player has fixed the mode to full.
TEST_F(PlayTest, AutoCloseAndANonZeroExitAfterTheCheckRestoresTheWindow) {
  install();
  launcher_->settings.with([](state::Settings& s) {
    s.auto_close_on_launch = true;
    s.graphics_mode = "full";
    s.crash_reports = true;
  });
  set_game_args("-- --run-ms=6000 --exit-code=3");
  EXPECT_EQ(play_with_check(250ms), std::nullopt);
  // "focus" is the last entry of the restore, so the sequence is complete once it appears. A
  // hidden window needs show and focus as well, while a minimized one only needs unminimize.
  ASSERT_TRUE(wait_for("focus"));
  EXPECT_EQ(sequence(),
            (std::vector<std::string>{"event game {\"running\":true}", "hide",
                                      "event game " + end_event(3, true, false, false).dump(),
                                      "show", "unminimize", "focus"}));
  EXPECT_FALSE(launcher_->settings.get().crash_fallback) << "never in full mode";
  EXPECT_EQ(crash_reports_.load(), 1) << "crashReports on: the report starts";
  EXPECT_TRUE(log_.contains("needs attention (crashed=true fallback=false relay=false)"));
}

// The 30 s is only an upper bound: the play replies as soon as the game ends. Since the end falls
// within the check, there is no running event and no hide, just the end event and the exit.
TEST_F(PlayTest, CleanExitWithinTheCheckHandsOff) {
  install();
  launcher_->settings.with([](state::Settings& s) { s.auto_close_on_launch = true; });
  launcher_->join_code.set("ABC123");
  EXPECT_EQ(play_with_check(30s), std::nullopt);
  EXPECT_FALSE(launcher_->game_running.load()) << "flag cleared";
  EXPECT_EQ(launcher_->join_code.get(), std::nullopt) << "code taken";
  ASSERT_TRUE(wait_for("exit 0"));
  EXPECT_EQ(sequence(), (std::vector<std::string>{
                            "event game " + end_event(0, false, false, false).dump(), "exit 0"}));
  EXPECT_TRUE(log_.contains("handed off cleanly (exit code: 0); closing launcher"));
}

TEST_F(PlayTest, CleanExitWithinTheCheckWithoutAutoCloseKeepsTheLauncher) {
  install();
  EXPECT_EQ(play_with_check(30s), std::nullopt);
  // An exit request that should not come can't be waited for, so sync lets the shell finish what
  // is queued before the sequence is compared.
  shell_->sync();
  EXPECT_EQ(sequence(),
            (std::vector<std::string>{"event game " + end_event(0, false, false, false).dump()}));
}

// The same early end as in the hand-off tests, but with code 1, is a failed start: the page gets
// start-failed, and the event has startFailed, crashed and fallback all true. The join code is put
// to use only by a start that succeeds.
TEST_F(PlayTest, FailureWithinTheCheckIsAStartFailureAndKeepsTheJoinCode) {
  install();
  launcher_->join_code.set("ABC123");
  set_game_args("-- --exit-code=1");
  EXPECT_EQ(play_with_check(30s), "start-failed");
  EXPECT_FALSE(launcher_->game_running.load());
  EXPECT_EQ(launcher_->join_code.get(), "ABC123") << "kept for the next attempt";
  shell_->sync();
  EXPECT_EQ(sequence(),
            (std::vector<std::string>{"event game " + end_event(1, true, true, true).dump()}));
  EXPECT_TRUE(log_.contains("exited immediately with error (exit code: 1); keeping launcher open"));
}

TEST_F(PlayTest, CompatCrashSetsNoFallbackAndTheNextPlayUsesCompat) {
  install();
  // The game already runs in compat mode, so a crash leaves nothing to fall back to, and the
  // event's fallback stays false where the direct mode gave true.
  compat_ = true;
  set_game_args("-- --crash");
  EXPECT_EQ(play_with_check(30s), "start-failed");
  shell_->sync();
  EXPECT_EQ(game_events().back(), end_event(nullptr, true, false, true));
  EXPECT_FALSE(launcher_->settings.get().crash_fallback);
  EXPECT_EQ(report()["argv"][1], "--rendering-method");
}

// In these cases the system can't run the program at all. That gives the same start-failed code as
// an early bad exit, but no game event, because no game existed that could end.
TEST_F(PlayTest, AGameThatNeverStarts) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  };
  const std::vector<Case> cases = {
      {"no file", [](const std::filesystem::path& p) { std::filesystem::remove(p); }},
      {"a folder",
       [](const std::filesystem::path& p) {
         std::filesystem::remove(p);
         std::filesystem::create_directories(p);
       }},
      {"a text file",
       [](const std::filesystem::path& p) { quarvel::testing::write_text(p, "hi\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    next_case();
    install();
    const auto program = install_dir() / exe_path;
    c.make(program);
    EXPECT_EQ(play_with_check(250ms), "start-failed");
    EXPECT_FALSE(launcher_->game_running.load());
    EXPECT_TRUE(game_events().empty()) << "no game event";
    EXPECT_TRUE(log_.contains("launcher: start ")) << "the failure is logged";
    // The folder case leaves a directory where the next install() has to put a file, so whatever
    // stands at the path is removed.
    std::filesystem::remove_all(program);
  }
}

// Every game here exits cleanly with auto close on, so only the game's log decides what follows. A
// timeout near the log's end on the direct route brings up the suggestion and keeps the launcher
// open; the other two cases close as usual.
TEST_F(PlayTest, TheTimeoutLineSuggestsTheRelayOnlyWhereItShould) {
  struct Case {
    const char* name;
    std::string log;
    std::string route;
    bool suggested;
  };
  const std::vector<Case> cases = {
      {"at the end of the log", "timeout-last", "direct", true},
      {"only before the last 256 KiB", "timeout-early", "direct", false},
      {"relay route: the log is not read", "timeout-last", "relay", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    next_case();
    install();
    // Both routes are scripted, because on the relay route the launch request arrives at
    // /relay/auth/launch.
    service_.set_script({{"routes",
                          {{"/auth/launch", answer(200, R"({"code":"LC-7f3a9b2c"})")},
                           {"/relay/auth/launch", answer(200, R"({"code":"LC-7f3a9b2c"})")}}}});
    // next_case keeps the launcher, so the relay_suggested set by the first case has to be cleared
    // or the later cases would start with it already true.
    launcher_->settings.with([&](state::Settings& s) {
      s.auto_close_on_launch = true;
      s.route = c.route;
      s.relay_suggested = false;
    });
    set_game_args("-- --log=" + c.log);
    EXPECT_EQ(play_with_check(30s), std::nullopt);
    shell_->sync();
    EXPECT_EQ(launcher_->settings.get().relay_suggested, c.suggested);
    const auto seq = sequence();
    if (c.suggested) {
      EXPECT_EQ(
          seq, (std::vector<std::string>{"event suggest_relay null",
                                         "event game " + end_event(0, false, false, false).dump()}))
          << "suggest_relay before game, and no close";
      EXPECT_TRUE(log_.contains("launcher: the game log has a network timeout: suggest the relay"));
    } else {
      ASSERT_TRUE(wait_for("exit 0"));
      EXPECT_EQ(sequence().front(), "event game " + end_event(0, false, false, false).dump());
    }
    if (c.route == "relay") {
      const Json argv = report()["argv"];
      // The address is the one given in make_launcher, passed on to the game only because the
      // route is relay.
      EXPECT_NE(std::find(argv.begin(), argv.end(), "--host-address=127.0.0.9"), argv.end());
      EXPECT_EQ(service_.requests().back().path, "/relay/auth/launch")
          << "the code's API and the game's API belong to one route";
      EXPECT_EQ(report()["env"]["QUARVEL_API"], service_.url("/relay"));
    }
  }
}

TEST_F(PlayTest, ExclusionWithTasksAndASecondPlay) {
  install();
  // The 3 s delay holds the first play at its launch request, which leaves time to try a second
  // play and a task while no game process exists yet.
  service_.set_script(
      {{"routes",
        {{"/auth/launch",
          {{"status", 200}, {"body", R"({"code":"LC-7f3a9b2c"})"}, {"head_delay_ms", 3000}}}}}});
  set_game_args("-- --run-ms=0");
  std::promise<std::optional<std::string>> first;
  auto first_reply = first.get_future();
  // The first play is spawned directly because play() would block the test thread until the reply.
  asio::co_spawn(runtime_->executor().get(), launch_game(env(30s)),
                 [&](std::exception_ptr, Status r) { first.set_value(page_code_of(r)); });
  // Without this wait the second play could run before the first one has claimed the flag, and the
  // refusal would fall on the wrong one.
  ASSERT_TRUE(service_.wait_for_requests(1)) << "the first play is held at the service";
  EXPECT_EQ(play_with_check(30s), "running");
  auto task = state::task_start_check(*launcher_);
  ASSERT_FALSE(task.has_value());
  EXPECT_EQ(page_code_of(task), "running") << "an update refuses while a game starts";
  ASSERT_EQ(first_reply.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(first_reply.get(), std::nullopt);
  EXPECT_EQ(service_.requests().size(), 1U) << "the refused play sent nothing";

  // A task of any kind blocks a play. With both the task and the flag set the answer is "busy", so
  // the task is tested before the running game; with the flag cleared the task alone gives the
  // same answer.
  auto control = std::make_shared<install::TaskControl>();
  launcher_->active_task.set(control);
  launcher_->game_running.store(true);  // a game runs and a task is active: busy is tested first
  EXPECT_EQ(play_with_check(30s), "busy");
  launcher_->game_running.store(false);
  EXPECT_EQ(play_with_check(30s), "busy");
  launcher_->active_task.set(nullptr);
}

// The cases share one launcher without a reset, so their order matters: "not installed" needs the
// empty folder, the second installs a wrong product, and the third replaces that with the right
// one and removes the session.
TEST_F(PlayTest, RefusalsBeforeTheRequestSendNothing) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"not installed", [] {}, "not-installed"},
      {"another product", [this] { install("otherproduct"); }, "this build is not QUARVEL"},
      {"no session",
       [this] {
         install();
         launcher_->session.set(std::nullopt);
       },
       "session-expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    EXPECT_EQ(play_with_check(30s), c.code);
    EXPECT_FALSE(launcher_->game_running.load()) << "a play is accepted again";
  }
  // The checks after the loop cover all the cases together: no request was sent, and the machine
  // was not even described.
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_TRUE(requests_before_machine_.empty());
  EXPECT_TRUE(game_events().empty());
}

// Only replies that mean an expired session drop it, both in memory and on disk; the other
// refusals leave the player signed in. A 503 keeps its status in the code, while a 404 and a
// success without a code field both end up as "network".
TEST_F(PlayTest, ServiceReplies) {
  struct Case {
    const char* name;
    Json response;
    const char* code;
    bool session_kept;
  };
  const std::vector<Case> cases = {
      {"401 empty", answer(401, ""), "session-expired", false},
      {"403 launch-code-invalid", answer(403, R"({"error":"launch-code-invalid"})"),
       "launch-code-invalid", true},
      {"session-expired text", answer(403, R"({"error":"session-expired"})"), "session-expired",
       false},
      {"503 empty", answer(503, ""), "http-503", true},
      {"404 empty", answer(404, ""), "network", true},
      {"2xx without code", answer(200, R"({"other":1})"), "network", true},
  };
  install();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The session is set and saved again in each round, because an expired one from an earlier
    // case has removed it. The file has to exist beforehand for its absence to prove anything.
    launcher_->session.set(state::Session{"tok-secret", "player", 7});
    ASSERT_TRUE(state::save_session(launcher_->data_dir, launcher_->session, launcher_->settings));
    service_.set_script({{"routes", {{"/auth/launch", c.response}}}});
    EXPECT_EQ(play_with_check(30s), c.code);
    EXPECT_EQ(launcher_->session.get().has_value(), c.session_kept) << "session";
    EXPECT_EQ(std::filesystem::exists(launcher_->data_dir / "session.json"), c.session_kept)
        << "session.json";
    EXPECT_FALSE(launcher_->game_running.load());
  }
  EXPECT_TRUE(game_events().empty());
  EXPECT_FALSE(std::filesystem::exists(report_path())) << "no game started";
}

TEST_F(PlayTest, ARefusedConnectionIsNetwork) {
  install();
  // Nothing listens on this port, so the connection itself fails and there is no HTTP status to
  // turn into a code.
  make_launcher("https://127.0.0.1:" + std::to_string(quarvel::testing::closed_port()));
  launcher_->settings.with([&](state::Settings& s) { s.install_dir = install_root_.string(); });
  EXPECT_EQ(play_with_check(30s), "network");
  EXPECT_TRUE(log_.contains("launcher api: "));
}

TEST_F(PlayTest, ABaseEndingInTwoSlashesHasOneBeforeThePath) {
  install();
  // The base ends in two slashes and the path begins with one. Plain joining would leave extra
  // slashes in the path, which the exact comparison below would catch.
  make_launcher(service_.url("//"));
  set_game_args("-- --run-ms=0");
  EXPECT_EQ(play_with_check(30s), std::nullopt);
  ASSERT_EQ(service_.requests().size(), 1U);
  EXPECT_EQ(service_.requests()[0].path, "/auth/launch");
}

TEST_F(PlayTest, TheRealSurroundingsDescribeTheMachineBeforeChoosingTheGraphics) {
  install();
  // The variable stays set until the test ends, so the second play is also on a weak machine, and
  // its compat=false shows that the fixed mode outranks the class.
  ScopedEnv weak("QUARVEL_PC_CLASS", std::string("weak"));
  set_game_args("-- --run-ms=0");
  EXPECT_EQ(play(real_env()), std::nullopt);
  EXPECT_EQ(queries_.load(), 1) << "the machine was described";
  ASSERT_TRUE(launcher_->system_info.get().has_value()) << "and the description cached";
  EXPECT_EQ(launcher_->system_info.get()->cpu, "Stand-in CPU");
  // A weak class is only known from a cached description: the choice came after it.
  EXPECT_TRUE(log_.contains("compat=true (weak)"));
  const Json r = report();
  EXPECT_EQ(r["argv"][1], "--rendering-method");
  EXPECT_EQ(r["argv"][2], "gl_compatibility");

  // The launcher survives next_case together with its cached description, which is why the count
  // of queries must still be 1 after the second play.
  next_case();
  launcher_->settings.with([](state::Settings& s) { s.graphics_mode = "full"; });
  EXPECT_EQ(play(real_env()), std::nullopt);
  EXPECT_TRUE(log_.contains("compat=false (manual)")) << "the player's fixed mode";
  EXPECT_EQ(queries_.load(), 1) << "later plays read the cached description";
}

TEST_F(PlayTest, TheOrderlyCloseEndsTheLauncherAfterACleanHandOff) {
  install();
  launcher_->settings.with([](state::Settings& s) { s.auto_close_on_launch = true; });
  PlayEnv e = real_env();
  // The long check makes sure that the game's end is seen within it, even on a slow machine, so
  // the sequence has no running event.
  e.startup_check = 30s;
  EXPECT_EQ(play(std::move(e)), std::nullopt);
  ASSERT_TRUE(wait_for("exit 0")) << "the exit request of the close";
  const auto end = std::chrono::steady_clock::now() + 30s;
  // The end of the process is recorded outside the shell and comes after the exit request, so it
  // has to be polled for separately.
  while (process_ends_.get().empty() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(process_ends_.get(), std::vector<int>{0}) << "then the process ends with 0";
  // "monitors" and "hide" appear here but not in the similar tests with env(), since those replace
  // the machine description and the close.
  EXPECT_EQ(sequence(), (std::vector<std::string>{
                            "monitors", "event game " + end_event(0, false, false, false).dump(),
                            "hide", "exit 0"}))
      << "the description's monitor request, the end, then the close's hide and exit request";
}

TEST_F(PlayTest, TheSnapshotSaysRunningThenShowsTheLastExit) {
  install();
  // The 2 s run leaves room after the 250 ms check to take the middle snapshot while the game is
  // still up.
  set_game_args("-- --run-ms=2000 --exit-code=3");
  const Json before = snapshot();
  EXPECT_EQ(before["running"], false);
  EXPECT_EQ(before["lastExit"], nullptr);
  EXPECT_EQ(play_with_check(250ms), std::nullopt);
  const Json during = snapshot();
  EXPECT_EQ(during["running"], true) << "while the stand-in runs";
  EXPECT_EQ(during["lastExit"], nullptr);
  // The window is restored at the end of the watch's work, so by then the flag is cleared and the
  // last exit is stored.
  ASSERT_TRUE(wait_for("unminimize"));
  const Json after = snapshot();
  EXPECT_EQ(after["running"], false);
  EXPECT_EQ(after["lastExit"],
            (Json{{"code", 3}, {"compat", false}, {"crashed", true}, {"signal", nullptr}}));
}

TEST_F(PlayTest, ACrashAfterARealPlaySendsOneCrashReport) {
  // The launcher's log is the one in its data folder, as in the program, so the report carries
  // what the play wrote there; addresses are hidden as for a player.
  log::open_launcher_log(launcher_->data_dir / "launcher.log");
  ScopedEnv urls("QUARVEL_LOG_URLS", std::nullopt);
  struct Case {
    const char* name;
    std::string args;
    bool crash_reports;
    Json exit_code;
    Json signal;
  };
  const std::vector<Case> cases = {
      {"SIGSEGV", "-- --run-ms=2000 --crash --log=plain", true, nullptr, 11},
      {"exit 3", "-- --run-ms=2000 --exit-code=3 --log=plain", true, 3, nullptr},
      {"crashReports off", "-- --run-ms=2000 --crash --log=plain", false, nullptr, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    next_case();
    service_.set_script({{"routes",
                          {{"/auth/launch", answer(200, R"({"code":"LC-7f3a9b2c"})")},
                           {"/report", answer(200, "{}")}}}});
    install();
    // The join code is set so that the game really receives it; otherwise its absence from the
    // report would prove nothing.
    launcher_->join_code.set("ZZZ999");
    launcher_->settings.with([&](state::Settings& s) {
      s.crash_reports = c.crash_reports;
      // In full mode a crash doesn't switch the fallback on, so the first case's crash doesn't
      // change the graphics of the next ones, which share these settings.
      s.graphics_mode = "full";
    });
    crash_reports_ = 0;
    // The service keeps its requests over all the cases, so the upload is counted as a difference
    // from this number.
    const std::size_t reports_before = requests_to("/report").size();
    set_game_args(c.args);
    EXPECT_EQ(play(real_env()), std::nullopt);
    ASSERT_TRUE(wait_for("unminimize"));
    // With reports off there is no upload to look at, so the case ends once the window is back and
    // the hook is known not to have run.
    if (!c.crash_reports) {
      EXPECT_EQ(crash_reports_.load(), 0) << "no report started";
      continue;
    }
    EXPECT_EQ(crash_reports_.load(), 1);
    // This event follows the upload, so the service's request list is complete when it is read
    // next.
    ASSERT_TRUE(wait_for("event report_sent {\"kind\":\"crash\"}"));
    const auto reports = requests_to("/report");
    ASSERT_EQ(reports.size(), reports_before + 1) << "one upload";
    const auto& request = reports.back();
    EXPECT_EQ(request.authorization, "Bearer tok-secret");
    const Json body = Json::parse(request.body);
    EXPECT_EQ(body["kind"], "crash");
    EXPECT_EQ(body["exitCode"], c.exit_code);
    // The exit code stands at the top of the body, while the signal sits in the last exit under
    // "graphics". For the SIGSEGV case that is null and 11, for exit 3 it is 3 and null.
    EXPECT_EQ(body["graphics"]["lastExit"]["signal"], c.signal);
    EXPECT_EQ(body["game"], (Json{{"channel", "stable"}, {"version", "1.0.0"}}));
    ASSERT_EQ(body["files"].size(), 2U);
    EXPECT_EQ(body["files"][0]["name"], "launcher.log");
    EXPECT_EQ(body["files"][1]["name"], "godot.log");
    const std::string game_log = body["files"][1]["text"];
    EXPECT_NE(game_log.find("user data: ~/.local/share/godot/app_userdata/QUARVEL/logs\n"),
              std::string::npos)
        << "the profile folder as ~";
    // Only the address is replaced; the port stays readable.
    EXPECT_NE(game_log.find("[net] connecting to <ip>:7777\n"), std::string::npos)
        << "a dotted address hidden";
    // The session token, the launch code and the join code were all in use during this play. The
    // whole body is searched, so a copy in either log file or in any other field would be found.
    for (const char* secret : {"tok-secret", launch_code, "ZZZ999"}) {
      SCOPED_TRACE(secret);
      EXPECT_EQ(request.body.find(secret), std::string::npos) << "no secret in the body";
    }
    // The home folder's full path must be missing from the entire body, not just from the game log
    // line checked above.
    EXPECT_EQ(request.body.find(home_.home().string()), std::string::npos);
  }
}

}  // namespace
}  // namespace quarvel::play
