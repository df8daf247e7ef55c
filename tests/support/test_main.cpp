// The main of every test binary: SIGPIPE ignored, as in the program, then GoogleTest, with the
// check that no test pushed to the page while holding a Guarded lock.
#include <gtest/gtest.h>

#include <csignal>

#include "tests/support/no_lock_check.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new quarvel::testing::NoLockPointCheck);
  return RUN_ALL_TESTS();
}
