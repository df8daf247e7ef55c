// The task token: its waits end at the change itself, never on a step, and its callbacks see every
// change once and nothing after they ended.
#include "core/async/task_token.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quarvel::async {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// A wait far longer than any test: only a wake-up ends it in time.
constexpr auto kForever = std::chrono::hours(1);

asio::awaitable<void> gate_into(const TaskToken& token, std::optional<Status>& out) {
  out = co_await token.until_running();
}

asio::awaitable<void> sleep_into(const TaskToken& token, std::chrono::milliseconds d,
                                 std::optional<bool>& out) {
  out = co_await token.sleep(d);
}

TEST(TaskToken, PausedGateRunsNoHandlerUntilTheResume) {
  // A gate that looked at the flags after a step would run a timer handler while it waits.
  asio::io_context io;
  TaskToken token;
  token.pause();
  std::optional<Status> passed;
  asio::co_spawn(io, gate_into(token, passed), asio::detached);
  io.poll();
  ASSERT_FALSE(passed) << "held while paused";
  EXPECT_EQ(io.run_for(300ms), 0u) << "no handler ran while the task stayed paused";
  ASSERT_FALSE(passed);
  token.resume();
  io.restart();
  io.run();
  ASSERT_TRUE(passed);
  EXPECT_TRUE(*passed) << "the resume opens the gate";
}

TEST(TaskToken, CancelFromAnotherThreadEndsGateAndSleep) {
  for (const bool paused : {true, false}) {
    SCOPED_TRACE(paused ? "paused gate and sleep" : "sleep of a running task");
    asio::io_context io;
    TaskToken token;
    if (paused)
      token.pause();
    std::optional<Status> gate;
    std::optional<bool> slept;
    if (paused)
      asio::co_spawn(io, gate_into(token, gate), asio::detached);
    asio::co_spawn(io, sleep_into(token, kForever, slept), asio::detached);
    io.poll();
    std::thread canceller([&] { token.cancel(); });
    io.run();  // returns once both waits ended: an hour otherwise
    canceller.join();
    ASSERT_TRUE(slept);
    EXPECT_FALSE(*slept) << "a cancelled sleep says so";
    if (paused) {
      ASSERT_TRUE(gate);
      ASSERT_FALSE(*gate);
      EXPECT_EQ(gate->error().full_text(), "cancelled");
      EXPECT_EQ(gate->error().kind(), ErrorKind::cancelled);
    }
    EXPECT_FALSE(token.paused()) << "cancel clears paused";
  }
}

TEST(TaskToken, APauseRightAfterAResumeNeverFailsTheGate) {
  // The gate only fails for a cancel. A pause that comes again just after a resume (while the
  // woken gate is on its way out) keeps it waiting or lets it pass, never ends it with an error.
  // The window is short: many quick resume-pause pairs from another thread, while the gate is
  // waited on again and again on the runtime's thread.
  constexpr int kPairs = 200000;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  TaskToken token;
  token.pause();
  std::atomic<bool> started{false};
  std::atomic<bool> toggling{true};
  std::atomic<int> passed{0};
  std::atomic<int> failed{0};
  auto gates = [&]() -> asio::awaitable<void> {
    started.store(true);
    do {
      if (co_await token.until_running())
        ++passed;
      else
        ++failed;
    } while (toggling.load());
  };
  asio::co_spawn(io, gates(), [&](std::exception_ptr) { work.reset(); });
  std::thread runtime([&] { io.run(); });
  for (int i = 0; i < 20000 && !started.load(); ++i)
    std::this_thread::sleep_for(1ms);
  for (int i = 0; i < kPairs && failed.load() == 0; ++i) {
    token.resume();
    token.pause();
  }
  toggling.store(false);
  token.resume();
  runtime.join();
  EXPECT_EQ(failed.load(), 0) << "failed while only paused, after " << passed.load() << " passes";
  EXPECT_GT(passed.load(), 0);
}

TEST(TaskToken, PauseAndResumeDoNotEndASleep) {
  asio::io_context io;
  TaskToken token;
  std::optional<bool> slept;
  bool toggled = false;
  auto toggle = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(5ms);
    co_await timer.async_wait(asio::use_awaitable);
    token.pause();
    token.resume();
    token.pause();
    toggled = !slept.has_value();
  };
  // The toggles come 5 ms in; the sleep lasts long enough that a loaded machine still sees them
  // while it runs.
  asio::co_spawn(io, sleep_into(token, 1s, slept), asio::detached);
  asio::co_spawn(io, toggle(), asio::detached);
  io.run();
  EXPECT_TRUE(toggled) << "the changes came while the sleep ran";
  ASSERT_TRUE(slept);
  EXPECT_TRUE(*slept) << "slept through: only a cancel ends a sleep early";
}

TEST(TaskToken, ARaceThatEndsFirstEndsTheSleep) {
  // The awaiting coroutine's own cancellation (the other side of a race won) ends the wait too.
  asio::io_context io;
  TaskToken token;
  std::optional<bool> slept;
  auto race = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(5ms);
    auto sleeping = token.sleep(kForever);
    auto short_wait = timer.async_wait(asio::use_awaitable);
    const auto won = co_await (std::move(sleeping) || std::move(short_wait));
    slept = won.index() == 0;
  };
  asio::co_spawn(io, race(), asio::detached);
  io.run();
  ASSERT_TRUE(slept);
  EXPECT_FALSE(*slept) << "the timer won and the sleep ended with it";
}

TEST(TaskToken, CallbacksSeeEveryChangeOnceAndNothingAfterTheyEnd) {
  TaskToken token;
  std::vector<std::string> seen;
  auto record = [&] {
    seen.push_back(token.cancelled() ? "cancelled" : token.paused() ? "paused" : "running");
  };
  auto subscription = token.on_change(record);
  token.pause();
  token.pause();  // no change
  token.resume();
  token.set_paused(true);
  token.cancel();
  token.cancel();  // no change
  token.pause();   // ignored after a cancel
  EXPECT_EQ(seen, (std::vector<std::string>{"paused", "running", "paused", "cancelled"}));
  EXPECT_TRUE(token.cancelled());
  EXPECT_FALSE(token.paused());

  TaskToken other;
  int calls = 0;
  auto counted = other.on_change([&] { ++calls; });
  TaskToken::Subscription moved = std::move(counted);
  other.pause();
  moved.reset();
  other.resume();
  EXPECT_EQ(calls, 1) << "an ended subscription is never called again";
}

TEST(TaskToken, BlockingGatesOnManyThreadsAllWake) {
  constexpr int kThreads = 8;
  TaskToken token;
  token.pause();
  std::vector<Status> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] { results[i] = token.until_running_blocking(); });
  std::this_thread::sleep_for(20ms);
  token.resume();
  token.pause();
  token.cancel();
  for (auto& t : threads)
    t.join();
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    // Each thread either passed during the short resume or saw the cancel: none is left waiting.
    if (!results[i]) {
      EXPECT_EQ(results[i].error().kind(), ErrorKind::cancelled);
    }
  }
}

}  // namespace
}  // namespace quarvel::async
