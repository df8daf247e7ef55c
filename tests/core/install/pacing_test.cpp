// The pause gate and the shared rate limiter: the booking arithmetic from a table, a limiter on an
// injected clock, and the gates on a real io_context.
#include "core/install/pacing.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <thread>

namespace quarvel::install {
namespace {

using namespace std::chrono_literals;
using TimePoint = MonotonicClock::time_point;
using Duration = MonotonicClock::duration;

// Limits are in bytes per second, so this one lets 1 MiB through each second.
constexpr std::uint64_t kMiB = 1024 * 1024;
// Idle time counts for at most this long. At 1 MiB/s it is worth 512 KiB, or 32 pieces of 16 KiB.
constexpr Duration kCredit = 500ms;
// Ten seconds is well above the credit, so now minus the credit stays positive. The case at 300 ms
// covers the other side.
const TimePoint kNow = TimePoint(10s);

// 16 KiB at 1 MiB/s: 1/64 s.
constexpr Duration kPiece = 15'625'000ns;

TEST(BookTransfer, Table) {
  struct Case {
    std::string name;
    TimePoint now;
    std::optional<TimePoint> next_free;
    std::uint64_t limit;
    std::uint64_t n;
    TransferBooking expected;
  };
  // A booking starts at the later of next_free and the floor, which is now minus the credit, and
  // lasts n / limit seconds. The wait is whatever part of it lies after now. With next_free at now
  // + 100 ms, a 16 KiB piece ends at now + 115.625 ms and waits that long; 2 MiB from the floor
  // takes 2 s and waits 1.5 s. Durations go to the nearest nanosecond, a third of a second down
  // and two thirds up, and are cut at 2^62 ns.
  const std::vector<Case> cases = {
      {"first piece books from half a second ago",
       kNow,
       std::nullopt,
       kMiB,
       16384,
       {kNow - 500ms + kPiece, 0ns}},
      {"budget ahead of now: waits for its booking",
       kNow,
       kNow + 100ms,
       kMiB,
       16384,
       {kNow + 100ms + kPiece, 100ms + kPiece}},
      {"budget long idle: the floor replaces it",
       kNow,
       kNow - 2s,
       kMiB,
       16384,
       {kNow - 500ms + kPiece, 0ns}},
      {"budget within the idle credit is kept",
       kNow,
       kNow - 200ms,
       kMiB,
       16384,
       {kNow - 200ms + kPiece, 0ns}},
      {"clock below the credit: the floor is now",
       TimePoint(300ms),
       std::nullopt,
       kMiB,
       16384,
       {TimePoint(300ms) + kPiece, kPiece}},
      {"a piece larger than the credit waits for the rest at once",
       kNow,
       std::nullopt,
       kMiB,
       2 * kMiB,
       {kNow + 1500ms, 1500ms}},
      {"exactly the credit: no wait", kNow, std::nullopt, kMiB, kMiB / 2, {kNow, 0ns}},
      {"rounded down to whole nanoseconds",
       kNow,
       kNow,
       3,
       1,
       {kNow + 333'333'333ns, 333'333'333ns}},
      {"rounded up to whole nanoseconds", kNow, kNow, 3, 2, {kNow + 666'666'667ns, 666'666'667ns}},
      {"no limit books nothing", kNow, kNow + 1s, 0, 16384, {kNow + 1s, 0ns}},
      {"absurd booking is cut, never overflows",
       kNow,
       std::nullopt,
       1,
       UINT64_MAX,
       {kNow - 500ms + std::chrono::nanoseconds(std::int64_t{1} << 62),
        std::chrono::nanoseconds(std::int64_t{1} << 62) - 500ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto booking = book_transfer(c.now, c.next_free, c.limit, c.n, kCredit);
    // Both values are compared as tick counts, which a failure message prints as plain numbers.
    EXPECT_EQ(booking.next_free.time_since_epoch().count(),
              c.expected.next_free.time_since_epoch().count())
        << "next free";
    EXPECT_EQ(booking.wait.count(), c.expected.wait.count()) << "wait";
  }
}

TEST(ReserveTransfer, AfterIdleHalfASecondPassesThenEachPieceWaitsItsShare) {
  TaskControl control(kMiB);
  // Each piece takes 1/64 s and the first starts half a second back, so the 32nd ends exactly at
  // kNow and still doesn't wait.
  for (int i = 1; i <= 32; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reserve_transfer(control, 16384, kNow), 0ns) << "within the idle credit";
  }
  EXPECT_EQ(reserve_transfer(control, 16384, kNow), kPiece) << "piece 33 waits 1/64 s";
  // A download that sleeps each wait and receives its next piece at once.
  TimePoint now = kNow + kPiece;
  for (int i = 34; i <= 40; ++i) {
    SCOPED_TRACE(i);
    const Duration wait = reserve_transfer(control, 16384, now);
    EXPECT_EQ(wait, kPiece) << "steady state: about 15.6 ms each";
    now += wait;
  }
}

TEST(ReserveTransfer, NoLimitNeverBooks) {
  TaskControl control(0);
  EXPECT_EQ(reserve_transfer(control, 1 << 30, kNow), 0ns);
  // next_free is shared between downloads and guarded by this mutex, so the tests hold it when
  // they read the field directly.
  std::lock_guard lock(control.next_free_mutex);
  EXPECT_FALSE(control.next_free) << "next free stays empty";
}

TEST(ReserveTransfer, TwoDownloadsShareOneBudget) {
  TaskControl control(kMiB);
  // Both at the same instant, alternating: the bookings follow each other on one budget.
  for (int i = 1; i <= 40; ++i)
    (void)reserve_transfer(control, 16384, kNow);
  std::lock_guard lock(control.next_free_mutex);
  // The 40 pieces take 625 ms from a start at kNow - 500 ms, so the budget ends at kNow + 125 ms.
  // Separate budgets of 20 pieces would each have ended before kNow.
  EXPECT_EQ(*control.next_free, kNow - 500ms + 40 * kPiece);
}

TEST(ReserveTransfer, NewLimitAppliesFromTheNextPiece) {
  TaskControl control(kMiB);
  (void)reserve_transfer(control, kMiB, kNow);  // books up to now + 0.5 s
  // What is already booked keeps its old price. The first MiB took 1 s from the floor and ends at
  // kNow + 0.5 s; only the second is charged at 2 MiB/s, which adds 0.5 s.
  control.limit.store(2 * kMiB);
  EXPECT_EQ(reserve_transfer(control, kMiB, kNow), 1s) << "0.5 s behind plus 0.5 s at the new rate";
}

// An injected clock for the coroutine form.
std::atomic<std::int64_t> fake_now_ns{0};
// The clock moves only when a test stores a new value, so time spent on a real timer doesn't shift
// the bookings.
TimePoint fake_now() {
  return TimePoint(std::chrono::nanoseconds(fake_now_ns.load()));
}

// Runs one coroutine to its end and returns its value. The call also waits for other work already
// spawned on the same io_context, which the pause tests use for their delayed actions.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    // An exception thrown here leaves through io.run(), so a throwing coroutine fails the test
    // that called it.
    if (e)
      std::rethrow_exception(e);
    out = std::move(value);
  });
  io.run();
  // A context that has run out of work counts as stopped, and a second run() would return at once.
  // The restart lets a test call this helper again with the same io.
  io.restart();
  return std::move(*out);
}

// Gives the wait a result to return, because run() expects a completion handler that receives a
// value.
asio::awaitable<bool> throttled(TaskControl& control, std::uint64_t n) {
  co_await throttle(control, n, {}, &fake_now);
  co_return true;
}

TEST(Throttle, SleepsItsBookingOnTheTimer) {
  asio::io_context io;
  TaskControl control(kMiB);
  fake_now_ns = std::chrono::nanoseconds(kNow.time_since_epoch()).count();
  // Half a second of budget passes at once; the next 16 KiB sleeps its 1/64 s.
  EXPECT_TRUE(run(io, throttled(control, kMiB / 2))) << "no wait";
  EXPECT_TRUE(run(io, throttled(control, 16384))) << "after a sleep";
  std::lock_guard lock(control.next_free_mutex);
  // The first 512 KiB uses up the credit and ends at kNow, so the next 16 KiB ends one piece
  // later.
  EXPECT_EQ(*control.next_free, kNow + kPiece) << "booked on the injected clock";
}

TEST(Throttle, NoLimitLeavesTheBudgetAlone) {
  asio::io_context io;
  TaskControl control(0);
  EXPECT_TRUE(run(io, throttled(control, kMiB)));
  std::lock_guard lock(control.next_free_mutex);
  EXPECT_FALSE(control.next_free);
}

// The pause gate. It has no step: only the token's change can end a wait, so a gate that still
// looked at its flags on a timer would not pass these tests any sooner, and one that missed the
// change would hang them.
asio::awaitable<void> after(std::chrono::milliseconds delay, std::function<void()> action) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(delay);
  co_await timer.async_wait(asio::use_awaitable);
  // The action runs on the thread that drives the io_context, the same one that resumes the
  // waiting gate.
  action();
}

TEST(CancellableWait, OpenGateAndCancelledGate) {
  asio::io_context io;
  TaskControl control;
  EXPECT_TRUE(run(io, cancellable_wait(control))) << "neither paused nor cancelled";
  control.cancel();
  const Status cancelled = run(io, cancellable_wait(control));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().full_text(), "cancelled");
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::cancelled);
}

TEST(CancellableWait, PauseHoldsUntilResume) {
  asio::io_context io;
  TaskControl control;
  // The pause is set before the gate starts, so the gate can't slip through while still open.
  control.pause();
  std::atomic<bool> passed{false};
  // Starts as true so that the test fails if the delayed action never runs.
  bool passed_before_resume = true;
  asio::co_spawn(io,
                 after(40ms,
                       [&] {
                         // The flag is read before resume(), since afterwards the gate is free to
                         // set it.
                         passed_before_resume = passed.load();
                         control.resume();
                       }),
                 asio::detached);
  // The coroutine reaches its captures through this lambda object, so the lambda must be a named
  // variable that lives until run() returns.
  auto gate = [&]() -> asio::awaitable<Status> {
    Status s = co_await cancellable_wait(control);
    passed = true;
    co_return s;
  };
  EXPECT_TRUE(run(io, gate())) << "resume opens the gate";
  EXPECT_FALSE(passed_before_resume) << "held until the resume";
  EXPECT_FALSE(control.cancelled()) << "pause and resume never touch cancelled";
}

TEST(CancellableWait, CancelWhilePausedEndsTheWait) {
  asio::io_context io;
  TaskControl control;
  control.pause();
  asio::co_spawn(io, after(20ms, [&] { control.cancel(); }), asio::detached);
  const Status ended = run(io, cancellable_wait(control));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), ErrorKind::cancelled);
  EXPECT_FALSE(control.paused()) << "cancel clears paused";
}

TEST(WaitWhilePaused, BlockingGateOnAThread) {
  TaskControl control;
  EXPECT_TRUE(wait_while_paused(control)) << "open";
  control.pause();
  std::atomic<bool> returned{false};
  Status result;
  // This form blocks its caller, so it needs a thread of its own while the test's thread does the
  // cancelling.
  std::thread waiter([&] {
    // result is a plain variable: the waiter writes it, and the test reads it only after join(),
    // which orders the two.
    result = wait_while_paused(control);
    returned = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(returned.load()) << "held while paused";
  control.cancel();
  // If the cancel didn't wake the waiter, the test would hang here instead of reaching the checks
  // below.
  waiter.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full_text(), "cancelled");
}

}  // namespace
}  // namespace quarvel::install
