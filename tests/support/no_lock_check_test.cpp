// The tests' check of the points that must hold no Guarded lock: a test that reached one holding a
// lock fails, one that did not passes.
#include "tests/support/no_lock_check.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace quarvel::testing {
namespace {

TEST(NoLockPointCheck, FailsTheTestThatReachedAPointHoldingALock) {
  if (!guarded_hold_counting)
    GTEST_SKIP() << "release build: the points are not counted";
  const ::testing::TestInfo& self = *::testing::UnitTest::GetInstance()->current_test_info();
  NoLockPointCheck check;
  check.OnTestStart(self);
  expect_no_guarded_lock();
  check.OnTestEnd(self);  // passes: no lock was held

  Guarded<int> value(1);
  value.with([](int&) { expect_no_guarded_lock(); });
  EXPECT_NONFATAL_FAILURE(check.OnTestEnd(self), "holding one");
  check.OnTestStart(self);  // the count starts again with the next test
  EXPECT_EQ(held_at_no_lock_points(), 0);
}

}  // namespace
}  // namespace quarvel::testing
