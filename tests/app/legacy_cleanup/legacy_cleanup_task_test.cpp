// The clean-up task on the real runtime with an injected pass and an instant wait: its event
// sequences and exact payloads, the error and join-error lines, the install folder handed to each
// pass, the acknowledgement; and once with the real pass against a real stand-in of the game.
#include "app/legacy_cleanup/legacy_cleanup_task.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/guarded.hpp"
#include "core/log/log.hpp"
#include "legacy/migration_record.hpp"
#include "tests/legacy/cleanup_test_support.hpp"
#include "tests/legacy/stand_in_process.hpp"
#include "tests/support/test_launcher.hpp"

namespace quarvel::legacy_cleanup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using legacy::CleanupEnd;
using legacy::CleanupOutcome;
using legacy::MigrationState;
using legacy::testing::CleanupHome;
using legacy::testing::plant_root;
using legacy::testing::planted_root_bytes;
using legacy::testing::record_stamp;
using legacy::testing::StandInProcess;
using quarvel::testing::TempFolder;

// Records each event and how many Launcher locks the pushing thread held then.
class Sink : public state::EventSink {
 public:
  // Joins name and payload with a space, the form that event() builds, so one comparison covers
  // both. The mutex is needed because the task pushes from the runtime's threads.
  void push(std::string_view name, std::string payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::string(name) + " " + payload);
    if (guarded_locks_held() != 0)
      ++pushed_under_a_lock_;
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  int pushed_under_a_lock() const {
    std::lock_guard lock(mutex_);
    return pushed_under_a_lock_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  int pushed_under_a_lock_ = 0;
};

// Builds the exact text, with its key order and no spaces: event("done", 9, true) ends in
// {"state":"done","freedBytes":9,"noticePending":true}.
std::string event(std::string_view state, std::uint64_t freed, bool notice) {
  return "legacy_cleanup {\"state\":\"" + std::string(state) +
         "\",\"freedBytes\":" + std::to_string(freed) +
         ",\"noticePending\":" + (notice ? "true" : "false") + "}";
}

MigrationState record_of(std::uint64_t freed, bool notice, bool done = false) {
  MigrationState m;
  m.freed_bytes = freed;
  m.notice_pending = notice;
  m.done = done;
  return m;
}

// Runs the task on a real runtime while the pass and the wait can be replaced. A test prepares the
// record on disk or a list of outcomes, calls run, then compares the events in the sink, the
// status in the launcher and the log.
class CleanupTask : public ::testing::Test {
 protected:
  CleanupTask() {
    // The task reads the install folder from the settings, so they have to name the same folder as
    // the test's environment.
    launcher_->settings.with(
        [&](state::Settings& s) { s.install_dir = c_.env.install_dir.string(); });
  }

  // Runs the task to its end on a real runtime (bounded).
  void run(CleanupTaskHooks hooks) {
    if (!hooks.wait) {
      // The wait returns at once but notes the time asked for, so retries cost nothing. on_wait
      // gets the number of waits so far, starting at 1, and lets a test change things between two
      // passes.
      hooks.wait = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
        waits_.push_back(d);
        if (on_wait)
          on_wait(waits_.size());
        co_return;
      };
    }
    auto runtime = async::Runtime::start({.pool_threads = 2});
    std::promise<void> ended;
    asio::co_spawn(runtime->executor().get(),
                   legacy_cleanup_task(runtime->pool(), sink_, launcher_, std::move(hooks)),
                   [&](std::exception_ptr e) {
                     // An exception from the task is carried over by the promise and thrown again
                     // by done.get() on the test's thread.
                     if (e)
                       ended.set_exception(e);
                     else
                       ended.set_value();
                   });
    auto done = ended.get_future();
    // The bound makes a task that keeps retrying fail the test and not hang it.
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "the task ends";
    done.get();
    // Checked after each run, so every test that uses run also covers this rule.
    EXPECT_EQ(sink_->pushed_under_a_lock(), 0) << "every event after the lock is released";
  }

  // A pass that answers from the list, one outcome per call, and notes each env it got.
  CleanupTaskHooks scripted(std::vector<Result<CleanupOutcome>> outcomes) {
    // Shared, so that copies of the hook take their outcomes from one list.
    auto left = std::make_shared<std::vector<Result<CleanupOutcome>>>(std::move(outcomes));
    CleanupTaskHooks hooks;
    hooks.pass = [this, left](const legacy::LegacyEnv& env) -> Result<CleanupOutcome> {
      std::lock_guard lock(mutex_);
      envs_.push_back(env);
      // A pass too many ends as a join error without a closing event, so a test comparing the
      // event list notices it.
      if (left->empty())
        throw std::logic_error("no further pass expected");
      auto next = left->front();
      left->erase(left->begin());
      return next;
    };
    return hooks;
  }

  // Must stay above launcher_, whose initializer reads the data folder from it.
  CleanupHome c_;
  std::shared_ptr<state::Launcher> launcher_ = state::testing::make_test_launcher(c_.env.data_dir);
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  std::vector<std::chrono::milliseconds> waits_;
  std::function<void(std::size_t)> on_wait;
  std::mutex mutex_;
  std::vector<legacy::LegacyEnv> envs_;
};

TEST_F(CleanupTask, AFirstStartWithoutTheGameRunsOnceAndIsDone) {
  run(scripted({CleanupOutcome{CleanupEnd::completed, record_of(0, false, true)}}));
  EXPECT_EQ(sink_->events(),
            (std::vector<std::string>{event("running", 0, false), event("done", 0, false)}));
  // Written out in full, so that a mistake in event() cannot hide a change of the payload.
  EXPECT_EQ(sink_->events()[0],
            R"(legacy_cleanup {"state":"running","freedBytes":0,"noticePending":false})")
      << "compact, keys in order";
  // The status kept in the launcher agrees with the last event.
  EXPECT_EQ(launcher_->legacy_cleanup.get(), (state::LegacyCleanupStatus{"done", 0, false}));
}

TEST_F(CleanupTask, ADoneRecordGivesOneEventAndNoPass) {
  // A finished record is shown as "done" while its notice waits and as "idle" once acknowledged;
  // the 42 freed bytes are reported in both cases.
  for (bool notice : {true, false}) {
    SCOPED_TRACE(notice ? "notice pending" : "acknowledged");
    sink_ = std::make_shared<Sink>();
    ASSERT_TRUE(legacy::save_migration_state(c_.env, record_of(42, notice, true)));
    // With an empty list, a single pass would already throw.
    run(scripted({}));
    EXPECT_EQ(sink_->events(),
              std::vector<std::string>{event(notice ? "done" : "idle", 42, notice)});
    EXPECT_TRUE(envs_.empty()) << "no pass";
  }
}

TEST_F(CleanupTask, WhileTheGameRunsItRetriesAfterTheWait) {
  run(scripted({CleanupOutcome{CleanupEnd::blocked, record_of(0, false)},
                CleanupOutcome{CleanupEnd::blocked, record_of(5, true)},
                CleanupOutcome{CleanupEnd::completed, record_of(9, true, true)}}));
  // A new "running" event keeps the numbers of the pass before it: after the block with 5 bytes
  // and a notice it says 5 and true, not 0 and false.
  EXPECT_EQ(sink_->events(),
            (std::vector<std::string>{event("running", 0, false), event("blocked", 0, false),
                                      event("running", 0, false), event("blocked", 5, true),
                                      event("running", 5, true), event("done", 9, true)}));
  // Two blocked passes give two waits, and none follows the completed one.
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{5000ms, 5000ms}));
}

TEST_F(CleanupTask, AlreadyDoneFromThePass) {
  for (bool notice : {true, false}) {
    SCOPED_TRACE(notice);
    sink_ = std::make_shared<Sink>();
    run(scripted({CleanupOutcome{CleanupEnd::already_done, record_of(3, notice, true)}}));
    // Here the result comes from the pass and not from a record found at the start, but the notice
    // decides between "done" and "idle" in the same way.
    EXPECT_EQ(sink_->events().back(), event(notice ? "done" : "idle", 3, notice));
  }
}

TEST_F(CleanupTask, AFailedPassIsLoggedWithItsCausesAndGoesIdleFromTheRecord) {
  // The record is not done, so a pass is started. Its 9 bytes and its notice appear in the "idle"
  // event only, which shows that the record is read after the failure.
  ASSERT_TRUE(legacy::save_migration_state(c_.env, record_of(9, true)));
  run(scripted({fail(Error("save the migration record")
                         .caused_by("create folder /x")
                         .caused_by("Not a directory"))}));
  EXPECT_EQ(sink_->events(),
            (std::vector<std::string>{event("running", 0, false), event("idle", 9, true)}));
  // The causes follow the error from the outermost to the innermost on one line, joined by ": ".
  EXPECT_NE(c_.log_text().find("launcher: legacy cleanup failed: save the migration record: "
                               "create folder /x: Not a directory\n"),
            std::string::npos)
      << c_.log_text();
}

TEST_F(CleanupTask, AnEscapedExceptionIsTheJoinErrorAndChangesNothingMore) {
  CleanupTaskHooks hooks;
  hooks.pass = [](const legacy::LegacyEnv&) -> Result<CleanupOutcome> {
    throw std::runtime_error("boom");
  };
  run(std::move(hooks));
  // Unlike a failed result, an exception leads to no "idle" event, and the status stays at
  // "running".
  EXPECT_EQ(sink_->events(), std::vector<std::string>{event("running", 0, false)});
  EXPECT_EQ(launcher_->legacy_cleanup.get().state, "running");
  EXPECT_NE(c_.log_text().find("launcher: legacy cleanup join error: legacy cleanup pass: boom\n"),
            std::string::npos)
      << c_.log_text();
  // The two log lines exclude each other: one for a returned error, one for a thrown exception.
  EXPECT_EQ(c_.log_text().find("legacy cleanup failed"), std::string::npos);
}

TEST_F(CleanupTask, EachPassGetsTheInstallFolderAsItIsThen) {
  const fs::path start = c_.env.install_dir;
  const fs::path moved = c_.h.sandbox() / "moved";
  // Changes the setting between the first and the second pass.
  on_wait = [&](std::size_t) {
    launcher_->settings.with([&](state::Settings& s) { s.install_dir = moved.string(); });
  };
  run(scripted({CleanupOutcome{CleanupEnd::blocked, record_of(0, false)},
                CleanupOutcome{CleanupEnd::completed, record_of(0, false, true)}}));
  ASSERT_EQ(envs_.size(), 2U);
  EXPECT_EQ(envs_[0].install_dir, start);
  EXPECT_EQ(envs_[0].more_protected_subtrees, std::vector<fs::path>{start});
  EXPECT_EQ(envs_[1].install_dir, start) << "the environment is the one built at the start";
  // The folder from the settings is read again for each pass and added to the protected ones, so a
  // folder chosen while the task waits is protected from the next pass on.
  EXPECT_EQ(envs_[1].more_protected_subtrees, std::vector<fs::path>{moved});
}

TEST_F(CleanupTask, AckWithNothingPendingWritesNothing) {
  ASSERT_TRUE(legacy::save_migration_state(c_.env, record_of(4, false, true)));
  const std::string stamp = record_stamp(c_.env);
  ack_legacy_cleanup_notice(*launcher_);
  // Compares the file itself and not its content, so rewriting the same values would be noticed
  // too.
  EXPECT_EQ(record_stamp(c_.env), stamp) << "same inode and last write";
  EXPECT_FALSE(launcher_->legacy_cleanup.get().notice_pending);
}

TEST_F(CleanupTask, AckClearsThePendingNoticeOnDiskAndInTheStatus) {
  ASSERT_TRUE(legacy::save_migration_state(c_.env, record_of(4, true, true)));
  // No task has run here, so the status is set by hand to what a finished one leaves.
  launcher_->legacy_cleanup.set({"done", 4, true});
  ack_legacy_cleanup_notice(*launcher_);
  EXPECT_FALSE(legacy::load_migration_state(c_.env).notice_pending);
  // The acknowledgement changes the notice and keeps the rest: the 4 freed bytes survive on disk
  // and in the status.
  EXPECT_EQ(legacy::load_migration_state(c_.env).freed_bytes, 4U);
  EXPECT_EQ(launcher_->legacy_cleanup.get(), (state::LegacyCleanupStatus{"done", 4, false}));
  EXPECT_TRUE(sink_->events().empty());
}

TEST_F(CleanupTask, AnAckDuringARealPassSurvivesItsLaterSaves) {
  plant_root(c_.h.games / "a");
  CleanupTaskHooks hooks;
  hooks.pass = [this](const legacy::LegacyEnv& env) {
    legacy::LegacyEnv e = env;
    e.proc_root = c_.env.proc_root;  // no process runs the earlier game here
    legacy::CleanupHooks steps;
    // Acknowledges in the middle of the pass, after the root step and before its later saves. If
    // those wrote back a notice the pass still held in memory, the acknowledgement would be lost.
    steps.after_step = [this](std::string_view step) {
      if (step == legacy::step_root)
        ack_legacy_cleanup_notice(*launcher_);  // from the pool, while the pass runs
    };
    return legacy::run_legacy_cleanup(e, steps);
  };
  run(std::move(hooks));
  const MigrationState on_disk = legacy::load_migration_state(c_.env);
  EXPECT_TRUE(on_disk.done);
  EXPECT_EQ(on_disk.completed_roots.size(), 1U);
  EXPECT_FALSE(on_disk.notice_pending) << "the later saves keep the acknowledgement";
  // The closing event follows the record on disk, with the notice cleared.
  EXPECT_EQ(sink_->events().back(), event("done", on_disk.freed_bytes, false));
}

TEST_F(CleanupTask, TheRealPassWaitsForARealGameAndRemovesOnlyOnceItIsGone) {
  const fs::path root = c_.h.games / "a";
  plant_root(root);
  TempFolder programs;
  // Optional, so that the process can be ended in the middle of the test.
  std::optional<StandInProcess> game;
  game.emplace(programs.path(), "PELLMARSH.x86_64", "PELLMARSH.x86_64");
  // The first wait leaves the game running, so the second pass is blocked too. The second wait
  // ends it, and the third pass can finish. The file is checked before the game is ended, so both
  // checks fall in the time it still runs.
  on_wait = [&](std::size_t n) {
    EXPECT_TRUE(fs::exists(root / "game.pck")) << "nothing goes while the game runs";
    if (n == 2)
      game.reset();  // killed and reaped
  };
  // No hook is given, so the real pass runs; the wait is still the instant one.
  run({});
  EXPECT_EQ(sink_->events(),
            (std::vector<std::string>{event("running", 0, false), event("blocked", 0, false),
                                      event("running", 0, false), event("blocked", 0, false),
                                      event("running", 0, false),
                                      event("done", planted_root_bytes(), true)}));
  EXPECT_FALSE(fs::exists(root));
  EXPECT_TRUE(legacy::load_migration_state(c_.env).done);
}

TEST(LegacyCleanupTaskTest, ProductTimings) {
  // The tests above replace the wait itself, so the default period is pinned here as a value.
  EXPECT_EQ(CleanupTimings{}.retry_period, 5000ms);
}

}  // namespace
}  // namespace quarvel::legacy_cleanup
