// Durable groups: when a group is handed on (bytes, time on an injected clock, time while the owner
// makes no call), that its record step never runs before its flush has ended and runs without the
// owner, that the next group fills while a flush runs, the order of recording and of taking in,
// and what a failed flush leaves.
#include "core/install/sync_groups.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.hpp"

namespace quarvel::install {
namespace {

using namespace std::chrono_literals;

std::atomic<std::int64_t> g_clock_ms{0};
EngineClock::time_point test_now() {
  return EngineClock::time_point(std::chrono::milliseconds(g_clock_ms.load()));
}

// Files of the given sizes, named "f{n}.part".
struct Files {
  explicit Files(std::vector<std::uint64_t> sizes) {
    for (const auto size : sizes) {
      records::FileEntry entry;
      entry.path = "f" + std::to_string(entries.size());
      entry.size = size;
      entries.push_back(entry);
    }
  }
  FinishedFile finished(std::size_t n) const {
    return FinishedFile{&entries[n], entries[n].path + ".part", {}};
  }
  std::vector<records::FileEntry> entries;
};

// Records what the groups do: each flush and each placed group's paths, in order.
struct Log {
  std::mutex mutex;
  std::vector<std::string> steps;
  void add(std::string step) {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(step));
  }
  std::vector<std::string> read() {
    std::lock_guard lock(mutex);
    return steps;
  }
};

// Logs "place" and the moved files of a group, when it has any.
SyncGroups::Record placing_into(Log& log) {
  return [&log](std::vector<FinishedFile>& group) -> Status {
    std::string names = "place";
    for (const auto& f : group) {
      if (f.moved)
        names += " " + f.file->path;
    }
    if (names != "place")
      log.add(names);
    return {};
  };
}

// Moves every file of the group (marks it) after logging "flush".
Status flush_all(Log& log, std::vector<FinishedFile>& group) {
  log.add("flush");
  for (auto& f : group)
    f.moved = true;
  return {};
}

EngineLimits limits_of(std::uint64_t bytes, std::chrono::milliseconds time) {
  EngineLimits limits;
  limits.sync_group_bytes = bytes;
  limits.sync_group_time = time;
  return limits;
}

TEST(SyncGroupsTest, AGroupIsHandedOnAtItsByteBoundOrItsTimeBound) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> sizes;
    std::int64_t ms_between;            // clock steps between files
    std::vector<std::string> expected;  // every flush and place, through the final drain()
  };
  const std::vector<Case> cases = {
      {"below both bounds", {10, 10, 10}, 0, {"flush", "place f0 f1 f2"}},
      {"the byte bound reached exactly",
       {40, 60, 5},
       0,
       {"flush", "place f0 f1", "flush", "place f2"}},
      {"the byte bound passed by one file",
       {99, 2, 1},
       0,
       {"flush", "place f0 f1", "flush", "place f2"}},
      {"the time bound, just under", {1, 1, 1}, 499, {"flush", "place f0 f1 f2"}},
      {"the time bound, reached", {1, 1, 1}, 500, {"flush", "place f0 f1", "flush", "place f2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Log log;
    const EngineLimits limits = limits_of(100, 1000ms);
    g_clock_ms = 0;
    Files files(c.sizes);
    SyncGroups groups(
        limits, &test_now,
        [&log](std::vector<FinishedFile>& group) { return flush_all(log, group); },
        placing_into(log));
    for (std::size_t n = 0; n < c.sizes.size(); ++n) {
      ASSERT_TRUE(groups.hand_on_when_due());
      ASSERT_TRUE(groups.add(files.finished(n)));
      g_clock_ms += c.ms_between;
    }
    ASSERT_TRUE(groups.drain());
    EXPECT_EQ(log.read(), c.expected);
  }
}

// In a process that can start no thread the owner flushes and records each group itself as it
// hands it on: the same groups, in the same order, each taken in.
TEST(SyncGroupsTest, WithoutAFlushThreadTheOwnerFlushesEachGroupAsItHandsItOn) {
  const int code = testing::run_in_child([] {
    if (!testing::no_more_threads())
      return testing::kChildCannotSetUp;
    Log log;
    g_clock_ms = 0;
    Files files({40, 60, 5});
    int adopted = 0;
    const EngineLimits limits = limits_of(100, 1000ms);
    SyncGroups groups(
        limits, &test_now,
        [&log](std::vector<FinishedFile>& group) { return flush_all(log, group); },
        placing_into(log), [&adopted](std::vector<FinishedFile>&) { ++adopted; });
    for (std::size_t n = 0; n < 3; ++n) {
      if (!groups.hand_on_when_due() || !groups.add(files.finished(n)))
        return 10;
    }
    if (log.read() != std::vector<std::string>{"flush", "place f0 f1"})
      return 11;  // the first group, at its byte bound, before the drain
    if (!groups.drain())
      return 12;
    if (log.read() != std::vector<std::string>{"flush", "place f0 f1", "flush", "place f2"})
      return 13;
    return adopted == 2 ? 0 : 14;
  });
  if (code == testing::kChildCannotSetUp)
    GTEST_SKIP() << "cannot keep a process from starting threads here";
  EXPECT_EQ(code, 0) << "10, 12: a call failed; 11, 13: other groups; 14: not taken in; -1: abort";
}

// The flush of the first group is held; meanwhile the next group fills and nothing is placed.
// Only after the flush returns is the first group placed, then the second.
TEST(SyncGroupsTest, AGroupIsPlacedOnlyAfterItsFlushAndTheNextFillsMeanwhile) {
  Log log;
  const EngineLimits limits = limits_of(10, 1000s);
  g_clock_ms = 0;
  Files files({10, 3, 3, 10});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> flushes{0};
  std::atomic<bool> first_flush_done{false};
  SyncGroups groups(
      limits, &test_now,
      [&](std::vector<FinishedFile>& group) {
        if (flushes.fetch_add(1) == 0) {
          // Bounded: a step that waits for this flush instead of going on fails the test below.
          (void)released.wait_for(60s);
          first_flush_done = true;
        }
        return flush_all(log, group);
      },
      placing_into(log));
  ASSERT_TRUE(groups.add(files.finished(0)));  // the byte bound: its flush starts
  ASSERT_TRUE(groups.add(files.finished(1)));
  ASSERT_TRUE(groups.add(files.finished(2)));
  EXPECT_FALSE(first_flush_done) << "the next group filled while the flush ran";
  EXPECT_TRUE(log.read().empty()) << "nothing placed before its flush returned";
  EXPECT_TRUE(groups.holds("f0.part")) << "a file being flushed is still held";
  EXPECT_TRUE(groups.holds("f2.part")) << "a file of the open group is held";
  EXPECT_FALSE(groups.holds("f3.part"));
  release.set_value();
  ASSERT_TRUE(groups.add(files.finished(3)));  // the second group is due: the first is placed
  ASSERT_TRUE(groups.drain());
  EXPECT_EQ(log.read(), (std::vector<std::string>{"flush", "place f0", "flush", "place f1 f2 f3"}));
  EXPECT_FALSE(groups.holds("f0.part"));
}

// A flush that fails before it moves anything leaves its group unrecorded; one that fails after
// its first move has that file recorded. Either failure is returned, and the next group goes on.
TEST(SyncGroupsTest, AFailedFlushRecordsOnlyWhatItMovedAndIsReturned) {
  for (const std::size_t moved_before_failing : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(moved_before_failing);
    Log log;
    const EngineLimits limits = limits_of(10, 1000s);
    g_clock_ms = 0;
    Files files({4, 6, 10});
    std::atomic<int> flushes{0};
    SyncGroups groups(
        limits, &test_now,
        [&](std::vector<FinishedFile>& group) -> Status {
          if (flushes.fetch_add(1) > 0)
            return flush_all(log, group);
          for (std::size_t k = 0; k < moved_before_failing; ++k)
            group[k].moved = true;
          return fail(ErrorKind::disk_full, "no room");
        },
        placing_into(log));
    ASSERT_TRUE(groups.add(files.finished(0)));
    ASSERT_TRUE(groups.add(files.finished(1)));  // the byte bound: the failing flush starts
    auto third = groups.add(files.finished(2));  // due again: waits for that flush
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().kind(), ErrorKind::disk_full);
    EXPECT_EQ(log.read(), moved_before_failing == 0 ? std::vector<std::string>{}
                                                    : std::vector<std::string>{"place f0"});
    ASSERT_TRUE(groups.drain());
    ASSERT_FALSE(log.read().empty());
    EXPECT_EQ(log.read().back(), "place f2");
  }
}

// Waits, bounded, until pred holds (never a timed assertion: the bound only ends a broken test).
template <typename Pred>
bool eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The flush thread records a group as soon as its moves end, with no call of the owner; the
// owner takes it in (on its own thread, in order) at its next call. A failure the flush thread
// meets is kept for the next call, given once, and stops further hand-ons until then.
TEST(SyncGroupsTest, AGroupIsRecordedAsSoonAsItsMovesEndAndAFailureWaitsForTheNextCall) {
  Log log;
  const EngineLimits limits = limits_of(10, 1000s);
  g_clock_ms = 0;
  Files files({10, 1, 10, 10});
  std::atomic<int> flushes{0};
  std::atomic<int> records{0};
  std::vector<std::string> adopted;
  const auto owner = std::this_thread::get_id();
  SyncGroups groups(
      limits, &test_now,
      [&](std::vector<FinishedFile>& group) -> Status {
        if (flushes.fetch_add(1) == 1)
          return fail(ErrorKind::io, "broken");
        return flush_all(log, group);
      },
      [&, place = placing_into(log)](std::vector<FinishedFile>& group) {
        Status placed = place(group);
        records.fetch_add(1);
        return placed;
      },
      [&](std::vector<FinishedFile>& group) {
        EXPECT_EQ(std::this_thread::get_id(), owner) << "taken in on the owner's thread";
        for (const auto& f : group)
          adopted.push_back(f.file->path + (f.moved ? "" : " (not moved)"));
      });
  ASSERT_TRUE(groups.add(files.finished(0)));  // the byte bound: handed on
  EXPECT_TRUE(eventually([&] { return log.read().size() == 2; }))
      << "recorded with no further call";
  EXPECT_EQ(log.read(), (std::vector<std::string>{"flush", "place f0"}));
  EXPECT_TRUE(adopted.empty()) << "taken in only at the owner's next call";
  EXPECT_TRUE(groups.holds("f0.part")) << "held until taken in";
  EXPECT_EQ(groups.staged_file("f0.part"), &files.entries[0]);
  ASSERT_TRUE(groups.add(files.finished(1)));
  EXPECT_EQ(adopted, std::vector<std::string>{"f0"});
  EXPECT_FALSE(groups.holds("f0.part"));
  ASSERT_TRUE(groups.add(files.finished(2)));  // the failing flush starts
  EXPECT_TRUE(eventually([&] { return records.load() == 2; }));
  auto next = groups.add(files.finished(3));
  ASSERT_FALSE(next) << "the kept failure, at the next call";
  EXPECT_EQ(next.error().message(), "broken");
  EXPECT_EQ(flushes.load(), 2) << "nothing handed on while the failure was kept";
  EXPECT_TRUE(groups.drain()) << "given once";
  EXPECT_EQ(adopted, (std::vector<std::string>{"f0", "f1 (not moved)", "f2 (not moved)", "f3"}))
      << "every group taken in, in order";
  EXPECT_EQ(log.read(), (std::vector<std::string>{"flush", "place f0", "flush", "place f3"}))
      << "the file added with the failure's answer is placed by the drain";
}

// A group due by its age is handed on by the flush thread while the owner makes no call at all
// (it waits for the chunks of a large file), on the engine's real clock.
TEST(SyncGroupsTest, AGroupDueByTimeIsHandedOnWhileTheOwnerMakesNoCall) {
  Log log;
  const EngineLimits limits = limits_of(1000, 20ms);
  Files files({1, 1});
  SyncGroups groups(
      limits, &EngineClock::now,
      [&log](std::vector<FinishedFile>& group) { return flush_all(log, group); },
      placing_into(log));
  ASSERT_TRUE(groups.add(files.finished(0)));
  ASSERT_TRUE(groups.add(files.finished(1)));
  EXPECT_TRUE(eventually([&] { return log.read().size() == 2; })) << "handed on by its age alone";
  EXPECT_EQ(log.read(), (std::vector<std::string>{"flush", "place f0 f1"}));
  ASSERT_TRUE(groups.drain());
  EXPECT_EQ(log.read().size(), 2u) << "nothing left to flush";
}

}  // namespace
}  // namespace quarvel::install
