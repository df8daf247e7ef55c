// The update and repair tasks through their command bodies: against real TLS sources with the
// real remote refresh, their refusals, the first step's budget, the failure codes, the install
// folder's lock, and pause, resume and cancel in every phase.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/page_codes/page_codes.hpp"
#include "app/state/task.hpp"
#include "app/tasks/long_task.hpp"
#include "app/tasks/update_tasks.hpp"
#include "core/install/install_lock.hpp"
#include "core/install/layout.hpp"
#include "tests/core/install/release_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/page_code_of.hpp"
#include "tests/support/spawn_child.hpp"
#include "tests/support/test_launcher.hpp"

namespace quarvel::tasks {
namespace {

using namespace std::chrono_literals;
using quarvel::testing::Fault;
using quarvel::testing::page_code_of;
using quarvel::testing::Source;

using Clock = std::chrono::steady_clock;

// A test calls make_release, then make_launcher, then starts a task with env(). The launcher,
// sink_ and refresh_ are read anew at each env(), so replacing sink_ or refresh_ between two
// starts changes the next task without rebuilding the launcher.
class TaskTest : public ::testing::Test {
 public:
  void SetUp() override {
    root_ = temp_ / "content";
    install_root_ = temp_ / "games";
    release_ = temp_ / "release";
  }

  // A release packed into the content root and a source serving it.
  void make_release(const quarvel::testing::ReleaseFiles& files, std::uint64_t chunk = 64 * 1024) {
    // The files are written to release_ first because pack reads them from there. release_ then
    // stays as the reference that same_tree compares with the installed folder, and packed_ keeps
    // the manifest for know_manifest.
    quarvel::testing::write_release(release_, files);
    packed_ = quarvel::testing::pack(release_, root_, "1.0.0", chunk);
    if (!source_)
      source_ = std::make_unique<Source>(root_);
    else
      source_->set(root_, Fault::none);
  }

  // Needs make_release first: source_ is null until then and its base address goes into the
  // endpoints.
  void make_launcher(const net::HttpClient& client = quarvel::testing::test_client()) {
    net::Endpoints endpoints{Source::refusing_base(), {source_->base()}, "", "127.0.0.1"};
    launcher_ = std::make_shared<state::Launcher>(
        std::move(endpoints), temp_ / "data", std::nullopt, client,
        std::make_shared<std::atomic<std::uint64_t>>(0), client);
    // The channel set here, the last part of install_dir() and the key in know_manifest must all
    // be "stable". If one differs, the checks look at a folder or a manifest the task does not
    // use.
    launcher_->settings.with([&](state::Settings& s) {
      s.install_dir = install_root_.string();
      s.channel = "stable";
    });
  }

  std::filesystem::path install_dir() const { return install_root_ / "stable"; }

  // Stores the packed manifest as if an earlier refresh had fetched it, so a test can replace the
  // refresh with one that stores nothing. packed_ must already be filled by make_release.
  void know_manifest() {
    launcher_->manifests.with(
        [&](auto& m) { m["stable"] = records::share_manifest(packed_.result.manifest); });
  }

  TaskEnv env(install::EngineLimits limits = quarvel::testing::test_limits()) {
    return TaskEnv{launcher_, sink_, runtime_.executor(), runtime_.env(limits), refresh_};
  }

  // The "task_done" payload, waiting at most `bound`.
  std::optional<nlohmann::json> task_done(std::chrono::milliseconds bound = 30s) {
    const auto end = Clock::now() + bound;
    // The events are searched before the deadline is tested, so a bound of 0ms still looks once
    // and answers whether the task has already ended. The first match wins, which is why a test
    // that starts a second task gives it a new sink_: with the old one this would return the first
    // task's end.
    for (;;) {
      for (const auto& [name, payload] : sink_->events()) {
        if (name == state::event_task_done)
          return nlohmann::json::parse(payload);
      }
      if (Clock::now() >= end)
        return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
  }

  // The first progress event matching pred, waiting at most `bound`.
  template <typename Pred>
  std::optional<nlohmann::json> progress_where(Pred pred, std::chrono::milliseconds bound = 30s) {
    const auto end = Clock::now() + bound;
    // Each round searches again from the first event, so a match may be long past and the task may
    // already be in a later phase. With 0ms this becomes a question about the history, usable
    // after the task has ended.
    for (;;) {
      for (const auto& [name, payload] : sink_->events()) {
        if (name == state::event_progress) {
          auto j = nlohmann::json::parse(payload);
          if (pred(j))
            return j;
        }
      }
      if (Clock::now() >= end)
        return std::nullopt;
      std::this_thread::sleep_for(2ms);
    }
  }

  bool idle() const { return !launcher_->active_task.get() && !launcher_->task_progress.get(); }

  // Members are destroyed in reverse order, so temp_ comes first to outlive the source, the
  // runtime and the launcher, which all work with paths below it. The runtime likewise goes before
  // the source.
  quarvel::testing::TempFolder temp_;
  std::filesystem::path root_, install_root_, release_;
  quarvel::testing::Packed packed_;
  std::unique_ptr<Source> source_;
  quarvel::testing::EngineRuntime runtime_;
  std::shared_ptr<state::testing::RecordingSink> sink_ =
      std::make_shared<state::testing::RecordingSink>();
  state::LauncherPtr launcher_;
  std::function<asio::awaitable<void>(state::LauncherPtr)> refresh_;  // empty: the real refresh
};

// Four files, which is the filesWritten count the first test expects. With the default chunk of 64
// KiB two of them are larger than one chunk, and the 40 KiB file and the text file are smaller.
quarvel::testing::ReleaseFiles small_release() {
  return {{"quarvel.x86_64", quarvel::testing::release_bytes(180 * 1024, 11)},
          {"data/a.pck", quarvel::testing::release_bytes(90 * 1024, 12)},
          {"data/b.pck", quarvel::testing::release_bytes(40 * 1024, 13)},
          {"readme.txt", "hello\n"}};
}

// Ends at once and stores nothing, so the task sees exactly the manifests the test put into the
// launcher, or none.
asio::awaitable<void> no_refresh(state::LauncherPtr) {
  co_return;
}

// Plays a server that does not answer for 60 s. A cancelled wait comes back in ec instead of as an
// exception, so the coroutine then simply returns.
asio::awaitable<void> silent_refresh(state::LauncherPtr) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(60s);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// refresh_ stays empty and know_manifest is not called, so the manifest can only come from the
// source through the real refresh.
TEST_F(TaskTest, UpdateWithTheRealRefreshInstallsAndRepairHealsAFile) {
  make_release(small_release());
  make_launcher();
  ASSERT_EQ(page_code_of(start_update(env())), std::nullopt) << "start_update replies null";
  auto done = task_done();
  ASSERT_TRUE(done) << "task_done";
  EXPECT_EQ((*done)["kind"], "download") << done->dump();
  ASSERT_TRUE(done->contains("report")) << done->dump();
  EXPECT_EQ((*done)["report"]["filesWritten"], 4) << done->dump();
  EXPECT_EQ((*done)["report"]["filesDeleted"], 0);
  EXPECT_TRUE(quarvel::testing::same_tree(release_, install_dir())) << "installed";
  EXPECT_TRUE(idle()) << "no task after task_done";
  // The task is over, so a bound of 0ms is enough: the phases are looked up in the events already
  // recorded.
  EXPECT_TRUE(progress_where([](const auto& j) { return j["kind"] == "prepare"; }, 0ms));
  EXPECT_TRUE(progress_where([](const auto& j) { return j["kind"] == "apply"; }, 0ms));

  // A corrupted file with the same size and time is found only by reading it.
  const auto file = install_dir() / "data" / "a.pck";
  const auto mtime = std::filesystem::last_write_time(file);
  std::string bytes = quarvel::testing::read_text(file);
  // Flipping the lowest bit of one byte keeps the size, and the time saved above is put back after
  // the write. A check by size and time alone would therefore pass this file and repair nothing.
  bytes[1000] = static_cast<char>(bytes[1000] ^ 1);
  quarvel::testing::write_text(file, bytes);
  std::filesystem::last_write_time(file, mtime);

  // A new sink, because task_done returns the first end it finds and the old one still holds the
  // update's.
  sink_ = std::make_shared<state::testing::RecordingSink>();
  ASSERT_EQ(page_code_of(start_repair(env())), std::nullopt);
  auto repaired = task_done();
  ASSERT_TRUE(repaired) << "task_done of the repair";
  EXPECT_EQ((*repaired)["kind"], "verify") << repaired->dump();
  EXPECT_EQ((*repaired)["repaired"], 1) << repaired->dump();
  EXPECT_EQ((*repaired)["files"], nlohmann::json::array({"data/a.pck"}));
  EXPECT_EQ((*repaired)["report"]["filesWritten"], 1);
  EXPECT_TRUE(quarvel::testing::same_tree(release_, install_dir())) << "healed";
  std::optional<nlohmann::json> last;  // the record the page shows when the repair ends
  // Each progress event overwrites the one before, so the loop leaves the latest. The repair has
  // to finish on "apply" with 1 of 1 files, not on the record of the verify phase.
  for (const auto& [name, payload] : sink_->events())
    if (name == state::event_progress)
      last = nlohmann::json::parse(payload);
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["kind"], "apply") << last->dump();
  EXPECT_EQ((*last)["files"], 1) << "the fixed file counted: " << last->dump();
  EXPECT_EQ((*last)["totalFiles"], 1) << last->dump();
  EXPECT_EQ((*last)["doneBytes"], (*last)["totalBytes"]) << last->dump();

  // A repair of a sound installation repairs nothing.
  sink_ = std::make_shared<state::testing::RecordingSink>();
  ASSERT_EQ(page_code_of(start_repair(env())), std::nullopt);
  auto sound = task_done();
  ASSERT_TRUE(sound);
  // The whole payload is compared as text, which works because nlohmann::json keeps object members
  // sorted by name. A member added to the report has to be added here too, in its sorted place.
  EXPECT_EQ(sound->dump(),
            R"({"files":[],"kind":"verify","repaired":0,"report":{"bytesDownloaded":0,)"
            R"("chunksDownloaded":0,"chunksReused":0,"filesDeleted":0,"filesWritten":0}})");
}

// Both files are put in place before the update starts. The names differ only in their ending:
// ".4242.7" is two numbers and gets removed, while ".notes" is not and has to survive.
TEST_F(TaskTest, TakingTheFolderClearsWhatKilledWritesLeftInIt) {
  make_release(small_release());
  make_launcher();
  const auto meta = install_dir() / ".pmh";
  // The update has not created the install folder yet, so the test makes it for the two planted
  // files.
  std::filesystem::create_directories(meta);
  const auto stale = meta / ".index.json.tmp.4242.7";
  const auto look_alike = meta / ".index.json.tmp.notes";
  quarvel::testing::write_text(stale, "{\"half");
  quarvel::testing::write_text(look_alike, "the player's");
  ASSERT_EQ(page_code_of(start_update(env())), std::nullopt);
  auto done = task_done();
  ASSERT_TRUE(done) << "task_done";
  EXPECT_FALSE(done->contains("error")) << done->dump();
  EXPECT_FALSE(std::filesystem::exists(stale)) << "the killed write's temporary file is gone";
  EXPECT_EQ(quarvel::testing::read_text(look_alike), "the player's") << "a look-alike stays";
}

TEST_F(TaskTest, StartsAreRefusedWhileTheGameRunsOrATaskIsActive) {
  make_release(small_release());
  make_launcher();
  // The result is kept in a variable for the whole test: it takes the launcher's place for a task,
  // and both starts below are refused as busy because of it.
  auto held = state::task_start_check(*launcher_);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(page_code_of(start_update(env())), "busy");
  EXPECT_EQ(page_code_of(start_repair(env())), "busy");
  // Now both reasons for a refusal hold at once, so the code that comes back shows which one is
  // tested first.
  launcher_->game_running.store(true);
  EXPECT_EQ(page_code_of(start_update(env())), "running") << "running is tested before busy";
  EXPECT_EQ(sink_->size(), 0u) << "a refused start pushes nothing";
}

TEST_F(TaskTest, FailuresReachThePageAsTheirCodes) {
  quarvel::testing::LogCapture log;
  make_release(small_release());
  make_launcher();
  struct Case {
    const char* name;
    // Changes the fixture just before the case starts. refresh_ is not reset between cases, so
    // every arrange has to set it, or the case runs with the one left by the case before.
    std::function<void(TaskTest&)> arrange;
    install::EngineLimits limits;
    std::string payload;
  };
  auto limits = quarvel::testing::test_limits();
  auto full = limits;
  // A quarter of the largest 64-bit value is about 4.6e18 bytes, more than a disk has free, so the
  // space check fails on any test machine. Staying well below the maximum leaves room to add the
  // size of the download without wrapping round to a small number.
  full.free_space_margin = std::numeric_limits<std::uint64_t>::max() / 4;
  const std::vector<Case> cases = {
      {"cancel before the first step",
       [](TaskTest& t) {
         // The refresh cancels the very task that is waiting for it, so the cancel falls into the
         // first step every time, with no timing involved.
         t.refresh_ = [](state::LauncherPtr l) -> asio::awaitable<void> {
           state::cancel_task(*l);
           co_return;
         };
       },
       limits, R"({"cancelled":true,"kind":"download"})"},
      {"no manifest and a failing refresh", [](TaskTest& t) { t.refresh_ = no_refresh; }, limits,
       R"({"error":"network","kind":"download"})"},
      {"another product's build",
       [](TaskTest& t) {
         // The foreign name differs from the expected one only in the case of its letters, so this
         // also shows that the product is compared exactly.
         t.refresh_ = no_refresh;
         records::Manifest foreign = t.packed_.result.manifest;
         foreign.game = "Quarvel";
         t.launcher_->manifests.with(
             [&](auto& m) { m["stable"] = records::share_manifest(std::move(foreign)); });
       },
       limits, R"({"error":"this build is not QUARVEL","kind":"download"})"},
      {"a full disk",
       [](TaskTest& t) {
         t.refresh_ = no_refresh;
         t.know_manifest();
       },
       full, R"({"error":"disk-full","kind":"download"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The launcher serves all cases, so a manifest stored by one would let the next go on where it
    // should fail. The sink is replaced for the same reason: task_done would find the previous
    // case's end.
    launcher_->manifests.set({});
    sink_ = std::make_shared<state::testing::RecordingSink>();
    c.arrange(*this);
    ASSERT_EQ(page_code_of(start_update(env(c.limits))), std::nullopt);
    auto done = task_done();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->dump(), c.payload);
    EXPECT_TRUE(idle());
  }
  // A cancelled task is logged as a failed one too, although the page gets "cancelled" instead of
  // an error code.
  EXPECT_TRUE(log.contains("launcher: download failed: cancelled")) << log.text();
  EXPECT_TRUE(log.contains("launcher: download failed: disk-full")) << log.text();
}

TEST_F(TaskTest, AKnownManifestGoesOnWhenTheRefreshDoesNotAnswer) {
  make_release(small_release());
  make_launcher();
  know_manifest();
  refresh_ = silent_refresh;
  ASSERT_EQ(page_code_of(start_update(env())), std::nullopt);
  // The refresh would take 60 s, so an end within 10 s means the task stopped waiting for it and
  // went on with the manifest it knew.
  auto done = task_done(10s);
  ASSERT_TRUE(done) << "the task went on after the refresh budget";
  EXPECT_EQ((*done)["kind"], "download");
  EXPECT_TRUE(done->contains("report")) << done->dump();
  EXPECT_TRUE(quarvel::testing::same_tree(release_, install_dir()));
}

TEST_F(TaskTest, ASecondLauncherOnTheSameFolderGetsBusy) {
  make_release(small_release());
  make_launcher();
  know_manifest();
  refresh_ = no_refresh;
  // Another process holds the folder's lock (util-linux flock on the same file).
  ASSERT_TRUE(install::create_meta_dir(install_dir()));
  const std::string lock_file =
      (install::meta_dir(install_dir()) / install::lock_file_name).string();
  // flock runs the sleep in its own place (no fork), so the one process that holds the lock ends
  // with the test however the test ends.
  const pid_t other =
      quarvel::testing::spawn_child({"/usr/bin/flock", "--no-fork", lock_file, "sleep", "30"});
  bool held = false;
  // spawn_child may return before flock has the lock, so this polls for up to 500 times 10 ms,
  // about 5 s. Only the busy error counts as held. A probe that succeeds holds the lock itself
  // until the end of its round, and flock waits for it, since it was not told to give up.
  for (int i = 0; i < 500 && !held; ++i) {
    auto probe = install::lock_install_folder(install_dir());
    held = !probe && probe.error().kind() == ErrorKind::busy;
    if (!held)
      std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(held) << "the other process took the lock";
  ASSERT_EQ(page_code_of(start_update(env())), std::nullopt);
  auto done = task_done();
  // The child is killed and reaped before the assertions, because a failed ASSERT leaves the test
  // at once and would leave the process holding the lock until its 30 s are over.
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->dump(), R"({"error":"busy","kind":"download"})");
  EXPECT_FALSE(std::filesystem::exists(install_dir() / "quarvel.x86_64")) << "nothing written";

  // The lock goes with the killed process a moment after it is reaped: wait until it is free
  // again (taken and let go at once) before the second update.
  bool free = false;
  for (int i = 0; i < 500 && !free; ++i) {
    free = install::lock_install_folder(install_dir()).has_value();
    if (!free)
      std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(free) << "the other process let go of the lock";
  // The same launcher and folder are used again, so the refusal must have left neither an active
  // task nor a lock behind.
  sink_ = std::make_shared<state::testing::RecordingSink>();
  ASSERT_EQ(page_code_of(start_update(env())), std::nullopt);
  auto second = task_done();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->contains("report")) << "after the other let go: " << second->dump();
}

// A release whose download runs for a few seconds under the task's rate limit.
quarvel::testing::ReleaseFiles slow_release() {
  quarvel::testing::ReleaseFiles files;
  // 4 files of 512 KiB make 2 MiB: about 2 s at 1 MiB per second and 8 s at 256 KiB per second,
  // the two limits the tests set. Each file has its own seed, 20 to 23, so they do not share their
  // content.
  for (int i = 0; i < 4; ++i)
    files["data/part" + std::to_string(i) + ".pck"] =
        quarvel::testing::noise_bytes(512 * 1024, 20 + i);
  return files;
}

TEST_F(TaskTest, PauseInEveryPhaseNeverFailsAndResumeCompletes) {
  quarvel::testing::LogCapture log;
  make_release(slow_release(), 256 * 1024);
  // The client gets short deadlines so that the pause of 2000 ms below outlasts them. With longer
  // ones, a request left running through the pause would not time out and the test would pass
  // without showing anything.
  make_launcher(quarvel::testing::test_client(quarvel::testing::test_timings(1000)));
  launcher_->rate_limit->store(1024 * 1024);  // about 2 s of downloads
  know_manifest();
  refresh_ = no_refresh;
  ASSERT_EQ(page_code_of(start_update(env())), std::nullopt);

  struct Phase {
    const char* kind;
  };
  for (const Phase p : {Phase{"download"}, Phase{"apply"}}) {
    SCOPED_TRACE(p.kind);
    auto seen = progress_where([&](const auto& j) { return j["kind"] == p.kind; });
    // Reports the failure and leaves only the loop, so the test still waits for the task's end
    // below and shows how it ended.
    if (!seen) {
      ADD_FAILURE() << "phase " << p.kind << " never reported";
      break;
    }
    if (std::string(p.kind) == "apply" && task_done(0ms))
      break;  // the apply phase ended before the pause could land; nothing to hold
    state::pause_task(*launcher_, *sink_);
    std::this_thread::sleep_for(2000ms);  // past the client's total and read deadlines
    // Tested for the download only: the apply phase is short and may be over before the pause
    // takes hold, which is no error.
    EXPECT_FALSE(task_done(0ms) && std::string(p.kind) == "download")
        << "a paused download does not end";
    state::resume_task(*launcher_, *sink_);
  }
  auto done = task_done();
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->contains("report")) << done->dump();
  EXPECT_TRUE(progress_where([](const auto& j) { return j["paused"] == true; }, 0ms))
      << "the page saw the pause";
  // A try that ran into a deadline during the pause would be repeated and the update would still
  // succeed, so only the log can show it.
  EXPECT_FALSE(log.contains("launcher: chunk ")) << "no failed try:\n" << log.text();
  EXPECT_TRUE(quarvel::testing::same_tree(release_, install_dir()));
}

// The task installs the release it took at its start: a refresh that stores another release
// while the task downloads replaces what the launcher holds, not what the task reads.
TEST_F(TaskTest, AReleaseStoredDuringTheTaskIsNotTheTasks) {
  make_release(slow_release(), 256 * 1024);
  make_launcher();
  launcher_->rate_limit->store(1024 * 1024);  // about 2 s of downloads
  know_manifest();
  refresh_ = no_refresh;
  ASSERT_EQ(page_code_of(start_update(env())), std::nullopt);
  // Once a download is reported the task has its manifest. Storing the other release any earlier
  // could let the task take that one and turn the test into a race.
  ASSERT_TRUE(progress_where([](const auto& j) { return j["kind"] == "download"; }));
  // Paused, the download cannot end before the other release is stored.
  state::pause_task(*launcher_, *sink_);
  records::Manifest other = packed_.result.manifest;
  other.version = "2.0.0";
  // With no files in the second release, a task that read it would leave files out, and the
  // comparison with release_ below would fail.
  other.files.clear();
  launcher_->manifests.with([&](auto& m) { m["stable"] = records::share_manifest(other); });
  state::resume_task(*launcher_, *sink_);
  auto done = task_done();
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->contains("report")) << done->dump();
  EXPECT_TRUE(quarvel::testing::same_tree(release_, install_dir())) << "the first release's files";
  // The manifest in the install folder must be the task's own, 1.0.0, while the launcher goes on
  // holding 2.0.0.
  const auto installed = install::read_installed_manifest(install_dir());
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->version, "1.0.0");
  EXPECT_EQ(launcher_->manifests.get().at("stable")->version, "2.0.0") << "the stored one stays";
}

TEST_F(TaskTest, CancelInEveryPhaseEndsTheTaskAtTheWaitItIsIn) {
  make_release(slow_release(), 256 * 1024);
  make_launcher();
  struct Case {
    const char* name;
    bool repair;
    // Tells from a progress event that the phase is reached. The download cases also ask for
    // doneBytes above 0, so the cancel lands in a running transfer and not just before it.
    std::function<bool(const nlohmann::json&)> at;
    bool pause_first;
  };
  const std::vector<Case> cases = {
      {"prepare (refresh not answering)", false,
       [](const auto& j) { return j["kind"] == "prepare"; }, false},
      {"download", false,
       [](const auto& j) { return j["kind"] == "download" && j["doneBytes"] > 0; }, false},
      {"download while paused", false,
       [](const auto& j) { return j["kind"] == "download" && j["doneBytes"] > 0; }, true},
      {"verify", true, [](const auto& j) { return j["kind"] == "verify" && j["totalBytes"] > 0; },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder, since files left by an earlier case would shorten its
    // work.
    std::filesystem::remove_all(install_root_);
    sink_ = std::make_shared<state::testing::RecordingSink>();
    launcher_->manifests.set({});
    launcher_->rate_limit->store(256 * 1024);
    refresh_ = silent_refresh;  // with no known manifest the prepare phase waits on it
    // The case is picked by its name, so this text must change together with the table. Otherwise
    // the first case would know a manifest and go on after the refresh budget, past the phase it
    // is meant to be cancelled in.
    if (std::string(c.name) != "prepare (refresh not answering)")
      know_manifest();
    ASSERT_EQ(page_code_of((c.repair ? start_repair : start_update)(env())), std::nullopt);
    ASSERT_TRUE(progress_where(c.at)) << "phase reached";
    if (c.pause_first)
      state::pause_task(*launcher_, *sink_);
    state::cancel_task(*launcher_);
    // No wall-time bound: each phase has far more left than the wait for the end allows (a refresh
    // budget of a year, 8 s of downloads at the limit, a pause without end), so the task ends
    // cancelled only when the cancel reached the wait it was in.
    auto done = task_done(60s);
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["cancelled"], true) << done->dump();
    // A complete tree would mean the task had finished its work and the cancel came too late.
    EXPECT_FALSE(quarvel::testing::same_tree(release_, install_dir())) << "ended before the end";
    EXPECT_TRUE(idle());
  }
}

// The lifecycle alone, with bodies of its own: whatever the body does, the task ends with one
// "task_done", no active task, and its folder lock let go of before the event.
TEST_F(TaskTest, ALongTaskEndsOnceWhateverItsBodyDoes) {
  quarvel::testing::LogCapture log;
  make_release(small_release());
  make_launcher();
  // The first name goes into the payload as "kind" and into the log line, the last one stands
  // before the error's text. Together they give "launcher: probe failed: probe task: boom",
  // checked at the end.
  const LongTaskKind kind{"probe", install::phase_prepare, "probe task"};
  struct Case {
    const char* name;
    LongTaskBody body;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {"an exception escapes",
       [](LongTask&) -> asio::awaitable<Result<json::Sorted>> {
         // The co_return after the throw is never reached, but it makes the lambda a coroutine, so
         // the exception comes out while the body is awaited. Without it the throw would happen in
         // the plain call, before there is anything to await. The page gets only "network"; the
         // text "boom" goes to the log.
         throw std::runtime_error("boom");
         co_return json::Sorted{};
       },
       R"({"error":"network","kind":"probe"})"},
      {"a payload after the lock",
       [dir = install_dir()](LongTask& task) -> asio::awaitable<Result<json::Sorted>> {
         // The body returns without letting go of the lock itself, so the check below that the
         // folder is free tests the end of the task. dir is captured by value because the
         // coroutine runs after this statement is over; it lives in the lambda object, which must
         // outlast the run.
         auto locked = co_await task.lock_install_folder(dir);
         if (!locked)
           co_return fail(std::move(locked.error()));
         co_return json::Sorted{{"n", 1}};
       },
       R"({"kind":"probe","n":1})"},
      {"cancelled",
       [](LongTask&) -> asio::awaitable<Result<json::Sorted>> {
         co_return fail(ErrorKind::cancelled, "cancelled");
       },
       R"({"cancelled":true,"kind":"probe"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_ = std::make_shared<state::testing::RecordingSink>();
    ASSERT_EQ(page_code_of(run_long_task(env(), kind, c.body)), std::nullopt) << "started";
    // The body's own members and the kind end up in one object: {"n":1} becomes
    // {"kind":"probe","n":1}.
    auto done = task_done();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->dump(), c.payload);
    EXPECT_TRUE(idle()) << "no task once task_done is out";
    // Taking the lock proves it is free, and the temporary result lets it go at once, so the next
    // case can take it.
    EXPECT_TRUE(install::lock_install_folder(install_dir())) << "the folder is free";
    std::size_t ends = 0;
    for (const auto& [name, payload] : sink_->events())
      ends += name == state::event_task_done ? 1 : 0;
    EXPECT_EQ(ends, 1u) << "one task_done";
  }
  EXPECT_TRUE(log.contains("launcher: probe failed: probe task: boom")) << log.text();
}

}  // namespace
}  // namespace quarvel::tasks
