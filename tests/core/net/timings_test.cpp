// The network layer's product values: every field of Timings as the product ships it.
#include "core/net/timings.hpp"

#include <gtest/gtest.h>

namespace quarvel::net {
namespace {

using namespace std::chrono_literals;

TEST(TimingsTest, ProductValues) {
  const Timings t;
  EXPECT_EQ(t.connect_timeout, 3s);
  EXPECT_EQ(t.total_timeout, 120s);
  EXPECT_EQ(t.answer_deadline, 15s);
  EXPECT_EQ(t.read_deadline, 10s);
  EXPECT_EQ(t.default_backoff_base, 1s);
  EXPECT_EQ(t.source_cooldown, 300s);
}

}  // namespace
}  // namespace quarvel::net
