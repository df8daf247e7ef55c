// The apply step's helpers beside it: reused chunks read and checked ahead (how far ahead, what
// their bytes hold of the budget, a chunk whose bytes changed, a staged copy first, a budget with
// no room) and the pieces written behind it (in order, at their offsets, the first failure kept).
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <string>
#include <vector>

#include "core/install/reuse_ahead.hpp"
#include "core/install/write_behind.hpp"
#include "core/platform/file.hpp"
#include "tests/core/install/release_fixture.hpp"

namespace quarvel::install {
namespace {

constexpr std::uint64_t kChunk = 64 * 1024;

class ReuseAheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    content_ = testing::noise_bytes(4 * kChunk, 11);
    testing::write_text(old_file_, content_);
    limits_.apply_read_ahead_jobs = 2;
  }

  records::Chunk chunk(std::size_t i) const {
    const std::string bytes = content_.substr(i * kChunk, kChunk);
    return records::Chunk{records::HexDigest::of(bytes), kChunk, kChunk};
  }
  ReuseRead read_of(std::size_t i) const {
    return ReuseRead{chunk(i), {}, {ReusePlace{old_file_, i * kChunk}}};
  }
  std::string bytes_of(std::size_t i) const { return content_.substr(i * kChunk, kChunk); }

  testing::TempFolder temp_;
  std::filesystem::path old_file_ = temp_ / "old.pck";
  std::string content_;
  testing::EngineRuntime runtime_;
  EngineLimits limits_ = testing::test_limits();
  async::PoolExecutor pool_ = runtime_.env().blocking;
};

TEST_F(ReuseAheadTest, ReadsAsFarAheadAsAllowedAndHoldsTheBytesInTheBudgetUntilTheyGo) {
  limits_.apply_read_ahead_bytes = 2 * kChunk;
  auto budget = make_budget(16 * kChunk);
  ReuseAhead ahead(pool_, budget, limits_);
  for (std::size_t i = 0; i < 4; ++i)
    ahead.add(i, read_of(i));
  EXPECT_EQ(budget->used(), 2 * kChunk) << "two chunks ahead, the rest waits for a take";

  auto first = ahead.take(0);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->reused);
  EXPECT_EQ(*first->bytes, bytes_of(0));
  EXPECT_EQ(budget->used(), 3 * kChunk) << "the next read started; the taken bytes still held";
  first.reset();
  EXPECT_EQ(budget->used(), 2 * kChunk) << "the taken bytes' share went with them";
  for (std::size_t i = 1; i < 4; ++i) {
    SCOPED_TRACE(i);
    auto next = ahead.take(i);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next->bytes, bytes_of(i));
  }
  EXPECT_EQ(budget->used(), 0u);
}

// At most apply_read_ahead_jobs reads at once and no more than apply_read_ahead_bytes ahead: on a
// pool that runs nothing until the test lets it, each started read holds its chunk's share of the
// budget, so the budget shows how many were started.
TEST_F(ReuseAheadTest, NoMoreReadsAtOnceThanItsJobsAndItsBytesAllow) {
  struct Case {
    std::size_t jobs;
    std::uint64_t ahead_bytes;
    std::uint64_t started;
    std::uint64_t after_one;  // chunks held once one read has ended
  };
  for (const Case& c : {Case{2, 8 * kChunk, 2, 3}, Case{4, 5 * kChunk / 2, 2, 2},
                        Case{4, 3 * kChunk, 3, 3}, Case{4, 8 * kChunk, 4, 4}}) {
    SCOPED_TRACE(::testing::Message() << c.jobs << " jobs, " << c.ahead_bytes << " bytes");
    limits_.apply_read_ahead_jobs = c.jobs;
    limits_.apply_read_ahead_bytes = c.ahead_bytes;
    asio::io_context held_pool;
    // Not stopped when it runs out of work: every poll runs what was posted since the last one.
    auto keep = asio::make_work_guard(held_pool);
    auto budget = make_budget(16 * kChunk);
    {
      ReuseAhead ahead(async::PoolExecutor(held_pool.get_executor()), budget, limits_);
      for (std::size_t i = 0; i < 4; ++i)
        ahead.add(i, read_of(i));
      EXPECT_EQ(budget->used(), c.started * kChunk);
      if (c.started < 4) {
        // One read ends: its bytes stay ahead, and the next read starts only if the jobs held it.
        EXPECT_EQ(held_pool.poll_one(), 1u);
        EXPECT_EQ(budget->used(), c.after_one * kChunk);
      }
      held_pool.poll();  // the rest, so that the reader can end
      for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        held_pool.poll();
        auto next = ahead.take(i);
        if (!next) {
          ADD_FAILURE() << "not read ahead";
          continue;  // not an early return: the reader must not end with reads left in the pool
        }
        EXPECT_EQ(*next->bytes, bytes_of(i));
      }
      held_pool.poll();
    }
    EXPECT_EQ(budget->used(), 0u);
  }
}

TEST_F(ReuseAheadTest, ChangedBytesAreNoneAStagedCopyComesFirstAndSkippedEntriesGo) {
  limits_.apply_read_ahead_bytes = 8 * kChunk;
  // Chunk 1's bytes in the old file are not what they were.
  std::string changed = content_;
  changed[kChunk + 5] = static_cast<char>(changed[kChunk + 5] ^ 1);
  testing::write_text(old_file_, changed);
  // Chunk 2 has a staged copy, and its place in the old file says otherwise.
  const auto staged = temp_ / "staged";
  testing::write_text(staged, bytes_of(2));
  ReuseRead from_staged{chunk(2), staged, {ReusePlace{old_file_, 0}}};

  auto budget = make_budget(16 * kChunk);
  ReuseAhead ahead(pool_, budget, limits_);
  ahead.add(1, read_of(1));
  ahead.add(2, from_staged);
  ahead.add(3, read_of(3));
  ahead.add(5, read_of(0));
  EXPECT_FALSE(ahead.take(0)) << "never added";
  EXPECT_FALSE(ahead.take(1)) << "its bytes do not hash to the chunk";
  auto two = ahead.take(2);
  ASSERT_TRUE(two);
  EXPECT_FALSE(two->reused) << "the staged copy";
  EXPECT_EQ(*two->bytes, bytes_of(2));
  two.reset();
  // 3 is never taken: the take of 5 drops it.
  auto five = ahead.take(5);
  ASSERT_TRUE(five);
  EXPECT_EQ(*five->bytes, bytes_of(0));
  five.reset();
  EXPECT_EQ(budget->used(), 0u) << "nothing of the dropped read is held";
}

TEST_F(ReuseAheadTest, WithoutRoomInTheBudgetNothingIsReadAhead) {
  limits_.apply_read_ahead_bytes = 8 * kChunk;
  auto budget = make_budget(kChunk - 1);
  ReuseAhead ahead(pool_, budget, limits_);
  ahead.add(0, read_of(0));
  ahead.add(1, read_of(1));
  EXPECT_EQ(budget->used(), 0u);
  EXPECT_FALSE(ahead.take(0)) << "not read: the apply step reads it itself";
  EXPECT_FALSE(ahead.take(1));
}

TEST(ReadChunkAtTest, OnlyBytesThatHashToTheChunk) {
  testing::TempFolder temp;
  const std::string content = testing::noise_bytes(3 * kChunk, 12);
  testing::write_text(temp / "f", content);
  const std::string middle = content.substr(kChunk, kChunk);
  const records::Chunk c{records::HexDigest::of(middle), kChunk, kChunk};
  EXPECT_EQ(read_chunk_at(temp / "f", kChunk, c), middle);
  EXPECT_FALSE(read_chunk_at(temp / "f", kChunk + 1, c)) << "other bytes";
  EXPECT_FALSE(read_chunk_at(temp / "f", 2 * kChunk + 1, c)) << "past the end";
  EXPECT_FALSE(read_chunk_at(temp / "missing", 0, c));
}

TEST(WriteBehindTest, WritesEveryPieceAtItsOffsetBeforeTheDrainReturns) {
  testing::TempFolder temp;
  auto file = platform::File::open(temp / "out", {.access = platform::Access::read_write,
                                                  .create = platform::Create::if_missing});
  ASSERT_TRUE(file) << file.error().full_text();
  EngineLimits limits = testing::test_limits();
  limits.apply_write_behind_bytes = 3 * kChunk;  // the queue fills and the writes wait for room
  const std::string content = testing::noise_bytes(16 * kChunk, 13);
  {
    WriteBehind behind(limits);
    for (std::uint64_t i = 0; i < 16; ++i) {
      auto piece = std::make_shared<const std::string>(content.substr(i * kChunk, kChunk));
      ASSERT_TRUE(behind.write(*file, i * kChunk, std::move(piece)));
    }
    const Status drained = behind.drain();
    ASSERT_TRUE(drained) << drained.error().full_text();
    EXPECT_EQ(testing::read_text(temp / "out"), content) << "all of it, before the drain returned";
  }
}

TEST(WriteBehindTest, TheFirstFailureIsKeptAndGivenOnce) {
  testing::TempFolder temp;
  testing::write_text(temp / "read-only", "x");
  auto file = platform::File::open(temp / "read-only");  // opened for reading: a write fails
  ASSERT_TRUE(file);
  EngineLimits limits = testing::test_limits();
  WriteBehind behind(limits);
  Status first;
  for (int i = 0; i < 4 && first; ++i)
    first = behind.write(*file, 0, std::make_shared<const std::string>("abc"));
  if (first)
    first = behind.drain();
  ASSERT_FALSE(first) << "a write or the drain gives the failure";
  EXPECT_EQ(first.error().kind(), ErrorKind::io) << first.error().full_text();
  EXPECT_TRUE(behind.drain()) << "given once";
}

}  // namespace
}  // namespace quarvel::install
