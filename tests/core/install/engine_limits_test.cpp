// The install engine's product values: every field of EngineLimits as the product ships it.
#include "core/install/engine_limits.hpp"

#include <gtest/gtest.h>

namespace quarvel::install {
namespace {

using namespace std::chrono_literals;

TEST(EngineLimitsTest, ProductValues) {
  const EngineLimits l;
  EXPECT_EQ(l.board_memory_cap, 64ull * 1024 * 1024);
  EXPECT_EQ(l.memory_budget, 96ull * 1024 * 1024);
  // The board's copies and the apply step's buffer fit inside the run's budget with room to spare
  // for the downloads in flight.
  EXPECT_GT(l.memory_budget, l.board_memory_cap + l.apply_write_buffer);
  EXPECT_EQ(l.inline_decode_bytes, 64u * 1024);
  EXPECT_EQ(l.throttle_idle_credit, 500ms);
  EXPECT_EQ(l.scan_threads, 4u);
  EXPECT_EQ(l.scan_files_ahead, 256u);
  EXPECT_EQ(l.scan_read_buffer, 1024u * 1024);
  EXPECT_TRUE(l.scan_read_ahead);
  EXPECT_EQ(l.scan_read_ahead_slots, 4u);
  EXPECT_EQ(l.scan_batch_files, 32u);
  EXPECT_EQ(l.max_chunk_bytes, constants::max_outside_bytes);
  EXPECT_EQ(l.fetch_rounds, 3u);
  EXPECT_EQ(l.round_pause_step, 1000ms);
  EXPECT_EQ(l.transfer_segment_percent, 75u);
  EXPECT_EQ(l.source_try_limit, 120000ms);
  EXPECT_EQ(l.tick_interval, 150ms);
  EXPECT_EQ(l.monitor_interval, 2000ms);
  EXPECT_EQ(l.source_initial_limit, 6u);
  EXPECT_EQ(l.source_max_limit, 16u);
  EXPECT_EQ(l.source_limit_step, 2u);
  EXPECT_EQ(l.apply_write_buffer, 1024u * 1024);
  EXPECT_EQ(l.apply_read_ahead_bytes, 64ull * 1024 * 1024);
  EXPECT_EQ(l.apply_read_ahead_jobs, 4u);
  EXPECT_EQ(l.apply_write_behind_bytes, 32ull * 1024 * 1024);
  EXPECT_EQ(l.sync_group_bytes, 128ull * 1024 * 1024);
  EXPECT_EQ(l.sync_group_time, 1000ms);
  EXPECT_EQ(l.apply_open_folders, 256u);
  EXPECT_EQ(l.free_space_margin, constants::max_outside_bytes);
  EXPECT_EQ(l.known_manifest_refresh_budget, 3000ms);
}

}  // namespace
}  // namespace quarvel::install
