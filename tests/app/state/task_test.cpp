// Task start and finish, the progress gate on an injected clock, and the task control effects.
#include "app/state/task.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/support/page_code_of.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/test_launcher.hpp"

namespace quarvel::state {
namespace {

using install::TaskControlPtr;
using install::TaskProgress;
using quarvel::testing::page_code_of;
using std::chrono::milliseconds;
using testing::make_test_launcher;
using testing::RecordingSink;

// Each test gets its own folder, launcher and recording sink. The launcher is built from folder_,
// so folder_ must stay declared before it: members are built in declaration order and destroyed in
// reverse. 5 << 20 is a rate limit of 5242880 bytes.
class TaskTest : public ::testing::Test {
 protected:
  quarvel::testing::TempFolder folder_;
  std::shared_ptr<Launcher> launcher_ = make_test_launcher(folder_.path(), 5 << 20);
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();

  // Throws on a refusal because a fatal gtest assertion cannot be used in a function that returns
  // a value. The task stays active until finish_task or end_task, so a second call before that
  // throws too.
  TaskControlPtr start() {
    auto started = task_start_check(*launcher_);
    if (!started)
      throw std::runtime_error("task did not start");
    return *started;
  }
};

TEST_F(TaskTest, StartChecksRunningBeforeBusy) {
  TaskControlPtr first = start();
  EXPECT_EQ(first->limit.load(), 5u << 20) << "a new task starts with the shared rate limit";
  EXPECT_EQ(page_code_of(task_start_check(*launcher_)), "busy");
  launcher_->game_running.store(true);
  // Both refusals apply here, a running game and an active task, so the code returned shows which
  // check comes first.
  EXPECT_EQ(page_code_of(task_start_check(*launcher_)), "running")
      << "the game check comes first, even with a task active";
  launcher_->game_running.store(false);
  finish_task(*launcher_);
  // first still owns the old control, so its address cannot be reused and comparing the pointers
  // is a sound test for a new object.
  EXPECT_NE(start(), first) << "after finish_task a new task starts with a new control";
}

// Sixteen threads race for one free slot. Checking the slot and claiming it must be one step: were
// they separate, two threads could both see it free. Nobody calls finish_task, so a thread that
// arrives late is refused as well.
TEST_F(TaskTest, ManyThreadsStartingGetExactlyOneControl) {
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      if (task_start_check(*launcher_))
        ++started;
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(started.load(), 1);
}

// The steps share one reporter and run in order, so each expected result depends on the last step
// that was emitted. A report that is held back does not move that reference: the step at 119 ms is
// measured from 0, not from 50.
TEST_F(TaskTest, ProgressGateTable) {
  struct Step {
    int at_ms;
    TaskProgress progress;
    bool emitted;
    const char* why;
  };
  // The values are kind, done bytes, total bytes, speed, files, total files and paused, in the
  // order of the JSON checked at the end of this test.
  const TaskProgress d0{"download", 0, 100, 5, 0, 2, false};
  const TaskProgress d1{"download", 10, 100, 5, 0, 2, false};
  const TaskProgress done{"download", 100, 100, 5, 2, 2, false};
  const TaskProgress paused{"download", 10, 100, 0, 0, 2, true};
  const TaskProgress apply{"apply", 0, 100, 0, 0, 2, false};
  // Done equals total here, 0 of 0, which a plain comparison would take for a complete phase. The
  // step at 126 ms shows that it does not count as one.
  const TaskProgress zero{"prepare", 0, 0, 0, 0, 0, false};
  // The interval includes its limit: 119 - 0 is held back and 120 - 0 goes out. The steps at 126
  // and 100 ms are held back, so the last one is measured from 125, and 245 - 125 = 120 passes.
  const std::vector<Step> steps = {
      {0, d0, true, "the reporter's first report"},
      {50, d1, false, "same kind and paused 50 ms later"},
      {119, d1, false, "119 ms after the last emitted"},
      {120, d1, true, "120 ms after the last emitted"},
      {121, done, true, "a complete phase"},
      {122, done, true, "the next complete report too"},
      {123, paused, true, "a paused change"},
      {124, apply, true, "a phase change"},
      {125, zero, true, "another phase change"},
      {126, zero, false, "totalBytes 0: the 120 ms rule applies"},
      {100, zero, false, "a clock reading before the last emit counts as no time"},
      {245, zero, true, "120 ms after the last emitted"},
  };
  TaskControlPtr control = start();
  std::chrono::steady_clock::time_point now{};
  // The clock captures now by reference, so the loop decides what time the reporter reads and the
  // test needs no sleep.
  ProgressReporter reporter(launcher_, sink_, control, {}, [&now] { return now; });
  std::size_t expected_events = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.why);
    now = std::chrono::steady_clock::time_point{} + milliseconds(step.at_ms);
    // The reporter takes the paused state from the control, not from the report. Without this line
    // the paused step would be stored as running and would fail the snapshot check.
    control->set_paused(step.progress.paused);  // as the engine reports it
    reporter(step.progress);
    if (step.emitted)
      ++expected_events;
    // A fatal check, since after one wrong step the expected count and the gate's reference time
    // would be off for the steps that follow.
    ASSERT_EQ(sink_->size(), expected_events);
    // The gate holds back pushes only; the snapshot is replaced even when nothing is emitted.
    EXPECT_EQ(launcher_->task_progress.get(), step.progress) << "every report is in the snapshot";
  }
  EXPECT_EQ(sink_->events().front(),
            (std::pair<std::string, std::string>{
                "progress", R"({"kind":"download","doneBytes":0,"totalBytes":100,"speedBps":5,)"
                            R"("files":0,"totalFiles":2,"paused":false})"}));
}

TEST_F(TaskTest, ReportsOfAFinishedTaskAreDropped) {
  TaskControlPtr control = start();
  // The reporter is tied to this control for good, which is what the last part of the test relies
  // on.
  auto reporter = make_progress_reporter(launcher_, sink_, control);
  (*reporter)({"download", 1, 2, 0, 0, 1, false});
  finish_task(*launcher_);
  EXPECT_EQ(launcher_->task_progress.get(), std::nullopt);
  EXPECT_EQ(launcher_->active_task.get(), nullptr);
  (*reporter)({"apply", 1, 2, 0, 0, 1, false});
  EXPECT_EQ(launcher_->task_progress.get(), std::nullopt) << "no task shown after its end";
  // The one event is the first report's: finish_task clears the snapshot without a push, and the
  // dropped report adds none.
  EXPECT_EQ(sink_->size(), 1u);
  // A newer task's reports are not confused with the old reporter's.
  TaskControlPtr next = start();
  (*reporter)({"apply", 1, 2, 0, 0, 1, false});
  // A new task is active now, but its control is not the one the reporter was made with, so the
  // report must not fill the new task's empty snapshot.
  EXPECT_EQ(launcher_->task_progress.get(), std::nullopt);
}

TEST_F(TaskTest, AReportCountedBeforeAPauseOrResumeTakesTheTasksStateNow) {
  // The engine counts a report, the page pauses, then the report arrives: it must not show the
  // task running again (nor, after a resume, paused again).
  TaskControlPtr control = start();
  auto reporter = make_progress_reporter(launcher_, sink_, control);
  (*reporter)({"download", 1, 100, 7, 0, 1, false});
  struct Step {
    bool pause;
    TaskProgress late;
  };
  // Each late report carries the opposite of the command just given: running after the pause,
  // paused after the resume.
  const Step steps[] = {{true, {"download", 2, 100, 7, 0, 1, false}},
                        {false, {"download", 3, 100, 0, 0, 1, true}}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.pause ? "pause" : "resume");
    step.pause ? pause_task(*launcher_, *sink_) : resume_task(*launcher_, *sink_);
    (*reporter)(step.late);
    // Only the paused state and the speed are corrected; the counts stay those of the late report.
    // After the pause, speed 7 becomes 0 and doneBytes is still 2.
    TaskProgress expected = step.late;
    expected.paused = step.pause;
    expected.speed_bps = step.pause ? 0 : step.late.speed_bps;
    EXPECT_EQ(launcher_->task_progress.get(), expected);
    ASSERT_FALSE(sink_->events().empty());
    // The command's own push still had the earlier doneBytes, so a match here means the late
    // report itself was pushed. It passes the gate without waiting 120 ms because paused differs
    // from the reporter's last emitted value.
    EXPECT_EQ(sink_->events().back().second, install::write_task_progress(expected))
        << "the last push tells the task's state";
  }
}

TEST_F(TaskTest, TheTasksPushesHoldNoLauncherLockAndOnePushUnderOneIsCounted) {
  if (!guarded_hold_counting)
    GTEST_SKIP() << "release build: pushes are not counted";
  TaskControlPtr control = start();
  auto reporter = make_progress_reporter(launcher_, sink_, control);
  (*reporter)({"download", 1, 2, 0, 0, 1, false});
  pause_task(*launcher_, *sink_);
  resume_task(*launcher_, *sink_);
  end_task(*launcher_, *sink_, "{}");
  // One push each for the report, the pause, the resume and the end.
  EXPECT_EQ(sink_->size(), 4u);
  EXPECT_EQ(held_at_no_lock_points(), 0) << "made under task_events only";

  // with() runs its callback while the settings lock is held, so the emit inside it is a push
  // under a lock.
  launcher_->settings.with([&](Settings&) { sink_->emit(event_remote, "{}"); });
  EXPECT_EQ(held_at_no_lock_points(), 1) << "a push under a Launcher lock";
  reset_held_at_no_lock_points();  // this test broke the rule on purpose
}

TEST_F(TaskTest, PauseResumeCancelEffects) {
  pause_task(*launcher_, *sink_);
  EXPECT_EQ(sink_->size(), 0u) << "nothing happens without a task";

  TaskControlPtr control = start();
  // The control is paused even though there is no progress record yet; only the push depends on
  // the record.
  pause_task(*launcher_, *sink_);
  EXPECT_TRUE(control->paused());
  EXPECT_EQ(sink_->size(), 0u) << "no snapshot yet, so nothing to push";

  auto reporter = make_progress_reporter(launcher_, sink_, control);
  (*reporter)({"download", 10, 20, 777, 1, 2, false});
  pause_task(*launcher_, *sink_);
  auto events = sink_->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events.back().second,
            R"({"kind":"download","doneBytes":10,"totalBytes":20,"speedBps":0,"files":1,)"
            R"("totalFiles":2,"paused":true})")
      << "pause pushes at once with paused true and speed 0";
  // The pause stored speed 0 in the snapshot. Writing 55 by hand shows that resume leaves the
  // field as it finds it instead of setting it.
  launcher_->task_progress.with([](auto& p) { p->speed_bps = 55; });
  resume_task(*launcher_, *sink_);
  EXPECT_FALSE(control->paused());
  EXPECT_EQ(sink_->events().back().second,
            R"({"kind":"download","doneBytes":10,"totalBytes":20,"speedBps":55,"files":1,)"
            R"("totalFiles":2,"paused":false})")
      << "resume keeps the speed";

  // Paused again so that cancel has a flag to clear; after the resume above, the check below would
  // pass without it.
  pause_task(*launcher_, *sink_);
  cancel_task(*launcher_);
  EXPECT_TRUE(control->cancelled());
  EXPECT_FALSE(control->paused()) << "cancel clears paused";
  resume_task(*launcher_, *sink_);
  EXPECT_TRUE(control->cancelled()) << "nothing clears cancelled";
}

// A sink that holds the first "progress" push inside emit until it is let go.
class HoldingSink : public EventSink {
 public:
  // Blocks the thread that emits. The wait releases mutex_, so the test can look at names_ and
  // other events can still be recorded meanwhile.
  void push(std::string_view name, std::string /*payload_json*/) override {
    std::unique_lock lock(mutex_);
    // held_ stays true after the first hold, so later progress events pass. An event with another
    // name passes even during the hold, which is how a "task_done" that overtakes would be seen.
    if (name == "progress" && !held_) {
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return let_go_; });
    }
    // Added only after the hold ends, so names_ gives the order in which pushes completed, not the
    // order in which they began.
    names_.emplace_back(name);
    changed_.notify_all();
  }
  void wait_until_held() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return held_; });
  }
  // Whether name was emitted within d (a bounded look, not a measure).
  bool emitted_within(std::string_view name, milliseconds d) {
    std::unique_lock lock(mutex_);
    // Returns as soon as the name appears, and otherwise gives the predicate's value when d has
    // run out.
    return changed_.wait_for(lock, d,
                             [&] { return std::ranges::find(names_, name) != names_.end(); });
  }
  // let_go_ is not reset, so one sink can hold only once.
  void let_go() {
    std::lock_guard lock(mutex_);
    let_go_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex_);
    return names_;
  }

 private:
  // Guards the flags and the names below; changed_ is signalled after each change to them.
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool let_go_ = false;
  std::vector<std::string> names_;
};

TEST_F(TaskTest, APauseOrResumeAtTheTaskEndIsToldBeforeTheEnd) {
  // The command's push and a task that ends at that very moment: the end waits for the push, so
  // the page never gets a progress record of a task after its "task_done".
  for (const bool pause : {true, false}) {
    SCOPED_TRACE(pause ? "pause" : "resume");
    // A new sink for each pass, because a sink that has been let go does not hold again.
    auto sink = std::make_shared<HoldingSink>();
    // The second pass can start a task only because end_task freed the slot in the first.
    TaskControlPtr control = start();
    // Without a snapshot the command would push nothing and wait_until_held would not return. The
    // record starts in the opposite paused state, so the command has something to change.
    launcher_->task_progress.set(TaskProgress{"apply", 2, 2, 0, 1, 1, !pause});
    // The command needs its own thread, since its push blocks inside the sink until let_go.
    std::thread command([&] {
      if (pause)
        pause_task(*launcher_, *sink);
      else
        resume_task(*launcher_, *sink);
    });
    // The end may start only once the command is inside its push; otherwise it could run first and
    // the order would prove nothing.
    sink->wait_until_held();
    std::thread ending([&] { end_task(*launcher_, *sink, "{}"); });
    // Time for an end that does not wait for the push to overtake it; with the push made in the
    // task's event order it cannot.
    EXPECT_FALSE(sink->emitted_within("task_done", milliseconds(1500)));
    // Must come before the joins: the command waits for it, and the end waits for the command.
    sink->let_go();
    command.join();
    ending.join();
    EXPECT_EQ(sink->names(), (std::vector<std::string>{"progress", "task_done"}));
  }
}

TEST_F(TaskTest, RateLimitReachesTheSharedCellAndTheActiveTask) {
  TaskControlPtr control = start();
  // 2 becomes 2 << 20 = 2097152 bytes. A running task has its own limit, copied at its start, so
  // both the shared cell and the control must change.
  apply_rate_limit(*launcher_, 2);
  EXPECT_EQ(launcher_->rate_limit->load(), 2u << 20);
  EXPECT_EQ(control->limit.load(), 2u << 20);
  apply_rate_limit(*launcher_, 0);
  EXPECT_EQ(control->limit.load(), 0u) << "0 removes the limit";
}

TEST(RateLimitBytes, SaturatesInsteadOfWrapping) {
  struct Case {
    std::uint64_t mbps;
    std::uint64_t bytes;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The shift by 20 bits sets the border: (2^44 - 1) << 20 is 2^64 - 2^20 and still fits, while
  // 2^44 << 20 would be 2^64 and wrap to 0. From there on the result is the largest 64-bit value.
  const Case cases[] = {{0, 0},
                        {1, 1048576},
                        {50, 50ull << 20},
                        {(1ull << 44) - 1, ((1ull << 44) - 1) << 20},
                        {1ull << 44, max},
                        {max, max}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mbps);
    EXPECT_EQ(rate_limit_bytes(c.mbps), c.bytes);
  }
}

// Reporter, pause, resume and cancel from several threads at once; run under ThreadSanitizer.
TEST_F(TaskTest, ConcurrentReportsAndCommandsStress) {
  TaskControlPtr control = start();
  auto reporter = make_progress_reporter(launcher_, sink_, control);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    // t is captured by value because the loop changes it while the threads run. Thread 0 reports
    // another kind than the other two, so phase changes keep passing the gate and pushes really
    // compete.
    threads.emplace_back([&, t] {
      for (std::uint64_t i = 0; i < 2000 && !stop.load(); ++i) {
        (*reporter)({t == 0 ? "download" : "apply", i, 2000, i, 0, 1, false});
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 500; ++i) {
      pause_task(*launcher_, *sink_);
      resume_task(*launcher_, *sink_);
      apply_rate_limit(*launcher_, static_cast<std::uint64_t>(i));
    }
    // Cancel comes after the last resume on the same thread, so the end state is fixed whatever
    // the reporting threads do.
    cancel_task(*launcher_);
  });
  for (auto& th : threads)
    th.join();
  // Called after the joins, so the checks below read settled values.
  finish_task(*launcher_);
  EXPECT_TRUE(control->cancelled());
  EXPECT_FALSE(control->paused());
  EXPECT_EQ(launcher_->task_progress.get(), std::nullopt);
}

TEST(ProgressTimingsTest, ProductValues) {
  // The steps at 119 and 120 ms in the gate table rest on this value.
  EXPECT_EQ(ProgressTimings{}.emit_interval, std::chrono::milliseconds(120));
}

}  // namespace
}  // namespace quarvel::state
