// The lock wrapper: copies in and out, and no lost update under contention.
#include "core/base/guarded.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quarvel {
namespace {

// Four threads push 1000 elements each into one vector. Without the lock, pushes would overwrite
// each other or race with a reallocation, and the size would miss 4000.
TEST(Guarded, ConcurrentUpdatesAreNotLost) {
  Guarded<std::vector<int>> value;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while earlier threads still run.
    threads.emplace_back([&value, t] {
      for (int i = 0; i < 1000; ++i)
        value.with([&](std::vector<int>& v) { v.push_back(t); });
    });
  }
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(value.get().size(), 4000u);
  value.set({1, 2});
  EXPECT_EQ(value.with([](const std::vector<int>& v) { return v.size(); }), 2u);
}

// The statement runs in a child process that has to die. An exception that merely left with()
// would not count as a death. The empty pattern accepts any output.
TEST(GuardedDeathTest, ExceptionUnderTheLockEndsTheProgram) {
  Guarded<int> value(1);
  EXPECT_DEATH(value.with([](int&) -> int { throw std::runtime_error("half-changed"); }), "");
}

}  // namespace
}  // namespace quarvel

namespace quarvel {
namespace {

TEST(GuardedHoldCount, CountsNestedHoldsInDebugBuilds) {
  if (!guarded_hold_counting)
    GTEST_SKIP() << "release build: holds are not counted";
  Guarded<int> a(1);
  Guarded<int> b(2);
  reset_guarded_hold_peak();
  // Each get() lets go of its lock before it returns its value, so the sum never holds both,
  // whichever operand is evaluated first.
  EXPECT_EQ(a.get() + b.get(), 3);
  EXPECT_EQ(guarded_hold_peak(), 1) << "one lock after the other";
  EXPECT_EQ(guarded_locks_held(), 0);
  a.with([&](int& v) {
    EXPECT_EQ(guarded_locks_held(), 1);
    v = b.get();
  });
  EXPECT_EQ(guarded_hold_peak(), 2) << "b taken inside a";
  EXPECT_EQ(guarded_locks_held(), 0);
  reset_guarded_hold_peak();
  EXPECT_EQ(guarded_hold_peak(), 0);
}

TEST(GuardedHoldCount, CountsANoLockPointReachedHoldingALockInDebugBuilds) {
  if (!guarded_hold_counting)
    GTEST_SKIP() << "release build: the points are not counted";
  Guarded<int> a(1);
  Guarded<int> b(2);
  reset_held_at_no_lock_points();
  expect_no_guarded_lock();
  // The argument b.get() is complete before set() is entered, so b's lock is already free when a's
  // is taken.
  a.set(b.get());
  expect_no_guarded_lock();
  EXPECT_EQ(held_at_no_lock_points(), 0) << "every lock let go of before the point";
  a.with([&](int&) { expect_no_guarded_lock(); });
  // Two locks are held at this point, yet it adds one to the count: one from the line above and
  // one from here make 2, not 3.
  b.with([&](const int&) { a.with([](int&) { expect_no_guarded_lock(); }); });
  EXPECT_EQ(held_at_no_lock_points(), 2) << "once per point reached holding any lock";
  reset_held_at_no_lock_points();
  EXPECT_EQ(held_at_no_lock_points(), 0);
}

}  // namespace
}  // namespace quarvel
