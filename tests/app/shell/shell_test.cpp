// The shell's thread-crossing helpers and the recording fake that the app tests build on.
#include "app/shell/shell.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/support/fake_shell.hpp"

namespace quarvel::app {
namespace {

using ::testing::ElementsAre;
using testing::FakeShell;
using testing::PickAnswer;

// Two threads emit through one sink at the same time. The test checks that push_event ran only on
// the UI thread and that each thread's own events arrive complete and in order.
TEST(EventSink, EventsReachThePageOnTheUiThreadInEmitOrder) {
  auto shell = FakeShell::make();
  auto sink = event_sink(shell);
  // Each thread's own events keep their order; the threads interleave freely.
  constexpr int per_thread = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    // The sink can be captured by reference because both threads are joined before it goes out of
    // scope; t changes with the loop, so it is copied.
    threads.emplace_back([&sink, t] {
      for (int i = 0; i < per_thread; ++i)
        sink->emit(t == 0 ? "progress" : "remote", std::to_string(i));
    });
  }
  for (auto& thread : threads)
    thread.join();
  // Comes after the joins, so each emit has returned before the wait starts and the events read
  // below are the full set.
  shell->sync();
  EXPECT_EQ(shell->off_thread_calls(), 0U) << "push_event ran off the UI thread";
  // The number expected next from each thread. The arrivals progress 0, remote 0, progress 1 pass,
  // while progress 1 ahead of progress 0 fails on the payload.
  int next[2] = {0, 0};
  for (const auto& [name, payload] : shell->events()) {
    const int t = name == "progress" ? 0 : 1;
    EXPECT_EQ(payload, std::to_string(next[t])) << name;
    ++next[t];
  }
  // The loop alone would miss events lost at the end: without the last one it still passes, but
  // the count stops at 49.
  EXPECT_EQ(next[0], per_thread);
  EXPECT_EQ(next[1], per_thread);
}

TEST(RequestMonitors, ReadsTheListOnTheUiThread) {
  auto shell = FakeShell::make();
  // The two monitors differ in every field, so a swapped order or a mixed-up field fails the
  // comparison.
  const std::vector<Monitor> screens{{2560, 1440, 1.25, true}, {1920, 1080, 1.0, false}};
  shell->set_monitors(screens);
  auto got = request_monitors(*shell, FakeShell::wait_limit);
  ASSERT_TRUE(got.has_value()) << got.error().full_text();
  EXPECT_EQ(*got, screens);
  // One reading only, and without the "off-ui-thread" mark that the fake puts on calls from other
  // threads.
  EXPECT_THAT(shell->calls(), ElementsAre("monitors"));
  EXPECT_EQ(shell->off_thread_calls(), 0U);
}

TEST(RequestMonitors, AShellFailureIsTheRequestsFailure) {
  auto shell = FakeShell::make();
  shell->set_monitors(fail(Error("no display")));
  auto got = request_monitors(*shell, FakeShell::wait_limit);
  ASSERT_FALSE(got.has_value());
  // The shell's text comes through unchanged, with no context added by the request.
  EXPECT_EQ(got.error().full_text(), "no display");
}

TEST(RequestMonitors, ABusyLoopIsAFailedRequestAndTheLateReadingIsHarmless) {
  auto shell = FakeShell::make();
  // The UI thread is held for the whole request, so the 20 ms limit must run out before the
  // reading can run.
  shell->hold_ui();
  auto got = request_monitors(*shell, std::chrono::milliseconds(20));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), ErrorKind::timeout);
  EXPECT_THAT(got.error().full_text(), ::testing::HasSubstr("monitor request"));
  // The requester has already given up when the reading runs, so whatever the reading writes to
  // must outlive the request.
  shell->release_ui();
  shell->sync();
  EXPECT_THAT(shell->calls(), ElementsAre("monitors"));
}

TEST(RequestMonitors, AReadingDroppedWithTheLoopFailsAtOnce) {
  // Owned directly, so that reset() below destroys the shell while the request is still waiting.
  auto shell = std::make_unique<FakeShell>();
  shell->hold_ui();
  // Written by the asking thread and read here only after join(), so it needs no lock.
  std::optional<Result<std::vector<Monitor>>> got;
  std::thread asker([&shell, &got] { got = request_monitors(*shell, FakeShell::wait_limit); });
  // Waits up to 3000 × 10 ms = 30 s for the reading to be queued. Destroying the shell earlier
  // could pull it from under a request that has yet to post.
  for (int i = 0; i < 3000 && shell->queued() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(shell->queued(), 1U) << "the reading was never posted";
  shell.reset();  // the loop ends with the reading still queued
  asker.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  // The text tells a dropped reading from one that merely ran out of time.
  EXPECT_THAT(got->error().full_text(), ::testing::HasSubstr("event loop has ended"));
}

// The fake itself: what the app tests rely on.
TEST(FakeShell, ScriptedPickersAnswerLaterOnTheUiThreadInOrder) {
  auto shell = FakeShell::make();
  shell->script_pick(PickAnswer::chosen("/games/a"));
  shell->script_pick(PickAnswer::failed("no portal"));
  shell->script_pick(PickAnswer::cancelled());
  std::vector<std::string> answers;
  shell->run_on_ui([&] {
    // Four pickers for three scripted answers: the fourth finds no script left and answers like a
    // cancelled one.
    for (int i = 0; i < 4; ++i) {
      shell->pick_folder("/start", [&answers](PickResult r) {
        answers.push_back(!r ? "failure " + r.error().full_text()
                             : (*r ? (*r)->string() : std::string("nothing")));
      });
    }
    // Still inside the UI task: answers run as later tasks on this same thread, so none may have
    // arrived yet.
    EXPECT_TRUE(answers.empty()) << "an answer came inside pick_folder";
  });
  shell->sync();
  EXPECT_THAT(answers, ElementsAre("/games/a", "failure no portal", "nothing", "nothing"));
  EXPECT_THAT(shell->calls(),
              ElementsAre("pick /start", "pick /start", "pick /start", "pick /start",
                          "picked /games/a", "picked failure", "picked nothing", "picked nothing"));
}

TEST(FakeShell, HeldPickersCloseWhenAnsweredInTheOrderAnswered) {
  auto shell = FakeShell::make();
  shell->script_pick(PickAnswer::held());
  shell->script_pick(PickAnswer::held());
  std::vector<std::string> answers;
  shell->run_on_ui([&] {
    for (const char* start : {"/one", "/two"})
      shell->pick_folder(start, [&answers](PickResult r) {
        // A failure and a cancelled picker both read as "no folder" here; this test is about order
        // only.
        answers.push_back(r && *r ? (*r)->string() : std::string("no folder"));
      });
  });
  shell->sync();
  EXPECT_EQ(shell->held_pickers(), 2U);
  EXPECT_TRUE(answers.empty());
  // Held pickers are numbered from 0 in the order opened. Answering the second first leaves index
  // 0 naming the picker for "/one".
  shell->answer_held(1, PickAnswer::chosen("/b"));
  shell->answer_held(0, PickAnswer::chosen("/a"));
  shell->sync();
  EXPECT_EQ(shell->held_pickers(), 0U);
  EXPECT_THAT(answers, ElementsAre("/b", "/a"));
}

TEST(FakeShell, WindowRequestsNeedTheWindowAndScriptedFailuresFail) {
  auto shell = FakeShell::make();
  // Scripted by the bare call name, although the call is recorded with its argument as "zoom 0.8".
  shell->fail_call("zoom");
  shell->run_on_ui([&] {
    EXPECT_FALSE(shell->window(WindowOp::hide).has_value()) << "hide before create";
    EXPECT_FALSE(shell->main_window_exists());
    EXPECT_TRUE(shell->create_main_window(1024, 608).has_value());
    EXPECT_FALSE(shell->set_zoom(0.8).has_value()) << "scripted zoom failure";
    // Close has to be last, since the other requests need the window to exist.
    for (auto op : {WindowOp::minimize, WindowOp::unminimize, WindowOp::show, WindowOp::focus,
                    WindowOp::close})
      EXPECT_TRUE(shell->window(op).has_value()) << window_op_name(op);
    EXPECT_FALSE(shell->main_window_exists()) << "after close";
    shell->request_exit(0);
    EXPECT_TRUE(shell->restart().has_value());
  });
  // Failed requests are recorded too: the early "hide" and the scripted "zoom 0.8" both stand in
  // the list.
  EXPECT_THAT(shell->calls(),
              ElementsAre("hide", "exists", "create 1024x608", "zoom 0.8", "minimize", "unminimize",
                          "show", "focus", "close", "exists", "exit 0", "restart"));
  EXPECT_EQ(shell->off_thread_calls(), 0U);
}

TEST(FakeShell, ACallOffTheUiThreadIsRecordedAsSuch) {
  auto shell = FakeShell::make();
  (void)shell->main_window_exists();
  // Proves that the mark and the counter work; without this, the zero counts in the other tests
  // would show nothing.
  EXPECT_THAT(shell->calls(), ElementsAre("off-ui-thread exists"));
  EXPECT_EQ(shell->off_thread_calls(), 1U);
}

}  // namespace
}  // namespace quarvel::app
