// The chunk board: its memory cap, take and release, readiness of listed and other hashes, and its
// waits across threads (also run under ThreadSanitizer).
#include "core/install/chunk_board.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quarvel::install {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kCap = 64ull * 1024 * 1024;

SharedBytes bytes(std::size_t n, char fill = 'x') {
  return std::make_shared<const std::string>(n, fill);
}

text::HexDigest hash(int i) {
  return text::HexDigest::from_text(fmt::format("{:064x}", i));
}

std::vector<records::Chunk> chunks_of(const std::vector<int>& numbers) {
  std::vector<records::Chunk> out;
  for (const int i : numbers)
    out.push_back({.h = hash(i), .s = 1, .z = 1});
  return out;
}

TEST(ChunkBoard, ExactlyTheCapIsKeptOneByteMoreIsRefused) {
  ChunkBoard board;
  ASSERT_EQ(EngineLimits{}.board_memory_cap, kCap) << "64 MiB";
  EXPECT_TRUE(board_offer(board, hash(1), bytes(kCap - 10))) << "below the cap";
  EXPECT_TRUE(board_offer(board, hash(2), bytes(10))) << "exactly 64 MiB";
  EXPECT_EQ(board.held_bytes(), kCap);
  const SharedBytes one = bytes(1);
  EXPECT_FALSE(board_offer(board, hash(3), one)) << "one byte more";
  EXPECT_EQ(board.held_bytes(), kCap) << "unchanged";
  EXPECT_FALSE(board.is_ready(hash(3))) << "not ready";
  EXPECT_EQ(one.use_count(), 1) << "the board kept no reference";
  board_release(board, hash(2));
  EXPECT_TRUE(board_offer(board, hash(3), one)) << "room again after a release";
}

TEST(ChunkBoard, TakeSharesTheCopyReleaseDropsItButNotReadiness) {
  ChunkBoard board;
  ASSERT_TRUE(board_offer(board, hash(1), bytes(5, 'a')));
  const SharedBytes taken = board_take(board, hash(1));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken, board_take(board, hash(1))) << "the same bytes, not a copy";
  board_release(board, hash(1));
  EXPECT_EQ(board_take(board, hash(1)), nullptr) << "gone from memory";
  EXPECT_TRUE(board.is_ready(hash(1))) << "still ready";
  EXPECT_EQ(board.held_bytes(), 0u);
  EXPECT_EQ(*taken, "aaaaa") << "bytes taken before the release stay valid";
  board_release(board, hash(1));  // a second release changes nothing
  EXPECT_EQ(board_take(board, hash(9)), nullptr) << "never offered";
}

TEST(ChunkBoard, StagedChunkIsReadyWithoutAMemoryCopy) {
  ChunkBoard board;
  board_mark_ready(board, hash(1));
  EXPECT_TRUE(board.is_ready(hash(1)));
  EXPECT_EQ(board_take(board, hash(1)), nullptr);
}

// The run's download list goes with its board: a listed hash and any other are made ready alike.
TEST(ChunkBoard, ListedAndOtherHashesAreReadyAlike) {
  ChunkBoard board({}, ChunkSet(chunks_of({1, 3, 5})));
  EXPECT_TRUE(board.listed().contains(hash(5)));
  EXPECT_FALSE(board.listed().contains(hash(4)));
  ASSERT_TRUE(board_offer(board, hash(1), bytes(3)));
  board_mark_ready(board, hash(3));
  board_mark_ready(board, hash(4));
  for (const int i : {1, 3, 4})
    EXPECT_TRUE(board.is_ready(hash(i))) << i;
  for (const int i : {2, 5})
    EXPECT_FALSE(board.is_ready(hash(i))) << i;
  board_release(board, hash(1));
  EXPECT_TRUE(board.is_ready(hash(1))) << "still ready after its copy went";
  // A wait for a ready hash ends at once (only asked once it reads as ready: a board that lost
  // it would wait for ever).
  ASSERT_TRUE(board.is_ready(hash(3)));
  TaskControl control;
  const auto waited = board_wait(board, hash(3), control);
  EXPECT_TRUE(waited && *waited);
}

TEST(ChunkBoardWait, OutcomesWithoutWaiting) {
  struct Case {
    std::string name;
    std::function<void(ChunkBoard&, TaskControl&)> prepare;
    std::string outcome;  // "ready", "not coming" or the error text
  };
  const std::vector<Case> cases = {
      {"offered", [](ChunkBoard& b, auto&) { board_offer(b, hash(1), bytes(1)); }, "ready"},
      {"staged", [](ChunkBoard& b, auto&) { board_mark_ready(b, hash(1)); }, "ready"},
      {"finished without it", [](ChunkBoard& b, auto&) { board_finish(b, false); }, "not coming"},
      {"failed wins over ready",
       [](ChunkBoard& b, auto&) {
         board_mark_ready(b, hash(1));
         board_finish(b, true);
       },
       "download failed"},
      {"a failure is never cleared",
       [](ChunkBoard& b, auto&) {
         board_finish(b, true);
         board_finish(b, false);
       },
       "download failed"},
      {"ready wins over finished",
       [](ChunkBoard& b, auto&) {
         board_mark_ready(b, hash(1));
         board_finish(b, false);
       },
       "ready"},
      {"cancelled", [](auto&, TaskControl& c) { c.cancel(); }, "cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkBoard board;
    TaskControl control;
    c.prepare(board, control);
    const auto waited = board_wait(board, hash(1), control);
    const std::string outcome =
        waited ? (*waited ? "ready" : "not coming") : waited.error().full_text();
    EXPECT_EQ(outcome, c.outcome);
  }
}

// Starts a waiter for hash(1), lets it block, runs wake, and returns what the waiter saw.
std::string wait_across_threads(ChunkBoard& board, TaskControl& control,
                                const std::function<void()>& wake) {
  std::atomic<bool> started{false};
  std::string outcome;
  std::thread waiter([&] {
    started = true;
    const auto waited = board_wait(board, hash(1), control);
    outcome = waited ? (*waited ? "ready" : "not coming") : waited.error().full_text();
  });
  while (!started)
    std::this_thread::yield();
  std::this_thread::sleep_for(20ms);  // most likely blocked by now; either way the result holds
  wake();
  waiter.join();
  return outcome;
}

TEST(ChunkBoardWait, WaiterWakesOnEveryChangeThatEndsItsWait) {
  struct Case {
    std::string name;
    std::function<void(ChunkBoard&, TaskControl&)> wake;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"offered", [](ChunkBoard& b, auto&) { board_offer(b, hash(1), bytes(3)); }, "ready"},
      {"staged and marked ready", [](ChunkBoard& b, auto&) { board_mark_ready(b, hash(1)); },
       "ready"},
      {"finished without it", [](ChunkBoard& b, auto&) { board_finish(b, false); }, "not coming"},
      {"downloads failed", [](ChunkBoard& b, auto&) { board_finish(b, true); }, "download failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With a 60 s step only the wake-up can end the wait in time.
    ChunkBoard board;
    TaskControl control;
    EXPECT_EQ(wait_across_threads(board, control, [&] { c.wake(board, control); }), c.outcome);
  }
}

TEST(ChunkBoardWait, CancelWakesTheWaiter) {
  // The cancel is set on the task token without touching the board; the token wakes the board's
  // waiter (the wait has no time-out, so a missed wake-up hangs the test).
  ChunkBoard board;
  TaskControl control;
  EXPECT_EQ(wait_across_threads(board, control, [&] { control.cancel(); }), "cancelled");
}

TEST(ChunkBoardWait, OtherHashesDoNotEndTheWait) {
  ChunkBoard board;
  TaskControl control;
  EXPECT_EQ(wait_across_threads(board, control,
                                [&] {
                                  board_offer(board, hash(2), bytes(1));
                                  board_mark_ready(board, hash(3));
                                  std::this_thread::sleep_for(20ms);
                                  board_mark_ready(board, hash(1));
                                }),
            "ready");
}

// Several downloads and one apply thread on one board: every chunk is either taken from memory
// or found staged, each exactly once, and the held total returns to zero.
TEST(ChunkBoardStress, DownloadsAndApplyMeetWithoutLostWakeUps) {
  constexpr int kChunks = 400;
  constexpr int kDownloads = 4;
  EngineLimits limits;
  limits.board_memory_cap = 4096;  // small, so offers are refused and staged too
  // The waits have no time-out: a lost wake-up would hang the test, not pass it. The even chunks
  // are on the board's download list, the odd ones not, so both kinds of readiness are met.
  std::vector<int> evens;
  for (int i = 0; i < kChunks; i += 2)
    evens.push_back(i);
  ChunkBoard board(limits, ChunkSet(chunks_of(evens)));
  TaskControl control;
  std::vector<std::atomic<bool>> staged(kChunks);

  std::vector<std::thread> downloads;
  for (int d = 0; d < kDownloads; ++d) {
    downloads.emplace_back([&, d] {
      for (int i = d; i < kChunks; i += kDownloads) {
        if (!board_offer(board, hash(i), bytes(100 + i % 50, static_cast<char>('a' + i % 26)))) {
          staged[i] = true;
          board_mark_ready(board, hash(i));
        }
      }
    });
  }
  int from_memory = 0;
  int from_disk = 0;
  for (int i = 0; i < kChunks; ++i) {
    const auto waited = board_wait(board, hash(i), control);
    ASSERT_TRUE(waited && *waited) << "chunk " << i;
    if (const SharedBytes b = board_take(board, hash(i))) {
      EXPECT_EQ(b->size(), 100u + i % 50) << "chunk " << i;
      ++from_memory;
      board_release(board, hash(i));
    } else {
      EXPECT_TRUE(staged[i].load()) << "chunk " << i << " neither in memory nor staged";
      ++from_disk;
    }
  }
  for (auto& t : downloads)
    t.join();
  board_finish(board, false);
  EXPECT_EQ(from_memory + from_disk, kChunks);
  EXPECT_EQ(board.held_bytes(), 0u) << "everything released";
}

}  // namespace
}  // namespace quarvel::install
