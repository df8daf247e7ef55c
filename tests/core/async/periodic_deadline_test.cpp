// The periodic-task handle and the deadline race on an io_context: the stop wakes the loop at once,
// the first and last cycles, and which side of a race wins.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <stdexcept>

#include "core/async/periodic_task.hpp"
#include "core/async/with_deadline.hpp"
#include "tests/support/log_capture.hpp"

namespace quarvel::async {
namespace {

using namespace std::chrono_literals;

// Far longer than any test: only a wake-up or a cancel ends such a wait in time.
constexpr auto kForever = std::chrono::hours(1);

// stop has to be awaited, which a plain test body cannot do, so this wrapper gives co_spawn a
// coroutine. It keeps only a reference: the task must stay alive until io.run() returns.
asio::awaitable<void> stop_after_start(PeriodicTask& task) {
  co_await task.stop();
}

TEST(PeriodicTask, StopWakesTheLoopAndRunsTheLastCycle) {
  struct Case {
    const char* name;
    bool at_start;
    bool at_stop;
    int cycles;
  };
  // With a period of an hour no timed cycle can fall inside the test, so the counts come from the
  // two flags alone: one cycle at the start plus one at the stop makes 2, and neither makes 0.
  for (const Case& c : {Case{"ticker: first and last record", true, true, 2},
                        Case{"monitor: no cycle without a whole period", false, false, 0}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    int cycles = 0;
    PeriodicTask task = PeriodicTask::start(
        SerialExecutor(io.get_executor()), [&] { ++cycles; },
        {.period = kForever,
         .cycle_at_start = c.at_start,
         .cycle_at_stop = c.at_stop,
         .stop = nullptr},
        "test");
    // poll runs what is ready and does not wait, so the loop gets as far as its sleep before the
    // stop is queued. The pending sleep still counts as work, so no restart is needed before run.
    io.poll();
    asio::co_spawn(io, stop_after_start(task), asio::detached);
    io.run();  // an hour unless the stop cut the sleep short
    EXPECT_EQ(cycles, c.cycles);
  }
}

TEST(PeriodicTask, ACycleThatThrowsIsLoggedAtTheStop) {
  testing::LogCapture log;
  asio::io_context io;
  PeriodicTask task = PeriodicTask::start(
      SerialExecutor(io.get_executor()), [] { throw std::runtime_error("boom"); },
      {.period = kForever, .cycle_at_start = true, .cycle_at_stop = false, .stop = nullptr},
      "the ticker");
  // Without the restart the io_context would stay stopped, and run would return at once without
  // ever reaching the stop that logs the error.
  io.poll();     // the first cycle throws and ends the loop,
  io.restart();  // which leaves the io_context out of work
  asio::co_spawn(io, stop_after_start(task), asio::detached);
  io.run();
  EXPECT_TRUE(log.contains("launcher: the ticker: boom")) << log.text();
}

TEST(PeriodicTask, ASharedStopFlagEndsBothTasks) {
  asio::io_context io;
  int first_cycles = 0;
  int second_cycles = 0;
  PeriodicTask first = PeriodicTask::start(
      SerialExecutor(io.get_executor()), [&] { ++first_cycles; },
      {.period = 1ms, .cycle_at_start = false, .cycle_at_stop = false, .stop = nullptr}, "first");
  // The second task is given the first one's flag instead of nullptr, so both loops look at the
  // same stop.
  PeriodicTask second = PeriodicTask::start(
      SerialExecutor(io.get_executor()), [&] { ++second_cycles; },
      {.period = 1ms, .cycle_at_start = false, .cycle_at_stop = false, .stop = first.stop_flag()},
      "second");
  auto both = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // 30 ms leaves room for many 1 ms periods, but the checks ask only for more than zero, since
    // timers may run late on a loaded machine.
    timer.expires_after(30ms);
    co_await timer.async_wait(asio::use_awaitable);
    co_await first.stop();
    co_await second.stop();
  };
  asio::co_spawn(io, both(), asio::detached);
  // run returns only when no work is left, so both loops have ended before the counters they refer
  // to go out of scope.
  io.run();
  EXPECT_GT(first_cycles, 0);
  EXPECT_GT(second_cycles, 0);
  EXPECT_TRUE(second.stop_flag()->load());
}

// A cancelled timer wait throws through use_awaitable, so a losing call never gets as far as
// returning 42.
asio::awaitable<int> answer_after(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
  co_return 42;
}

asio::awaitable<void> nothing_after(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(WithDeadline, TheFirstToEndWinsAndTheOtherIsCancelled) {
  asio::io_context io;
  // The outer optional says that the race ended at all, the inner one holds the answer or is empty
  // when the deadline won. For work without a value a bool takes the inner place, true meaning
  // that the work ended first.
  std::optional<std::optional<int>> quick;
  std::optional<std::optional<int>> slow;
  std::optional<bool> slow_void;
  std::optional<bool> quick_void;
  // The races run one after another. If each loser is cancelled they take about 1 + 5 + 5 + 1 = 12
  // ms together; a single loser left waiting would hold up the test for an hour.
  auto races = [&]() -> asio::awaitable<void> {
    auto a = answer_after(1ms);
    auto ra = with_deadline(std::move(a), kForever);
    quick = co_await std::move(ra);
    auto b = answer_after(kForever);
    auto rb = with_deadline(std::move(b), 5ms);
    slow = co_await std::move(rb);
    auto c = nothing_after(kForever);
    auto rc = with_deadline(std::move(c), 5ms);
    slow_void = co_await std::move(rc);
    auto d = nothing_after(1ms);
    auto rd = with_deadline(std::move(d), kForever);
    quick_void = co_await std::move(rd);
  };
  asio::co_spawn(io, races(), asio::detached);
  io.run();  // an hour if a loser were left running
  // The outer optionals are checked first, because the comparisons below dereference them.
  ASSERT_TRUE(quick && slow && slow_void && quick_void);
  EXPECT_EQ(*quick, std::optional<int>(42));
  EXPECT_EQ(*slow, std::nullopt);
  EXPECT_FALSE(*slow_void);
  EXPECT_TRUE(*quick_void);
}

TEST(WithDeadline, TheTasksCancelIsAThirdEnd) {
  struct Case {
    const char* name;
    std::chrono::milliseconds answer_in;
    std::chrono::milliseconds deadline;
    bool cancel;
    std::optional<int> want;
  };
  // A deadline and a cancel both give an empty result, so the value alone does not tell them
  // apart. In the last case both sides would take an hour, which leaves the cancel as the only
  // thing that can end the race in time.
  const Case cases[] = {
      {"the answer first", 1ms, kForever, false, 42},
      {"the deadline first", kForever, 5ms, false, std::nullopt},
      {"the cancel first", kForever, kForever, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    TaskToken token;
    std::optional<std::optional<int>> got;
    auto race = [&]() -> asio::awaitable<void> {
      auto a = answer_after(c.answer_in);
      auto r = with_deadline(std::move(a), c.deadline, token);
      got = co_await std::move(r);
    };
    auto later = [&]() -> asio::awaitable<void> {
      // At 2 ms the 1 ms answer is normally in already, while the other two cases are still
      // waiting when the pause arrives.
      co_await nothing_after(2ms);
      token.pause();  // a pause ends nothing
      if (c.cancel)
        token.cancel();
    };
    asio::co_spawn(io, race(), asio::detached);
    asio::co_spawn(io, later(), asio::detached);
    io.run();  // an hour if a loser were left running
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace quarvel::async
