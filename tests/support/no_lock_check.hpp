// The check every test binary runs around each test: a test during which a point that must be
// reached holding no Guarded lock (expect_no_guarded_lock: every push to the page) was reached
// holding one fails. Counted in debug builds only; release builds pass it always.
#pragma once

#include <gtest/gtest.h>

#include "core/base/guarded.hpp"

namespace quarvel::testing {

class NoLockPointCheck : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo& /*test*/) override { reset_held_at_no_lock_points(); }
  void OnTestEnd(const ::testing::TestInfo& /*test*/) override {
    EXPECT_EQ(held_at_no_lock_points(), 0)
        << "a point that must hold no Guarded lock (an event pushed to the page) was reached "
           "holding one";
  }
};

}  // namespace quarvel::testing
