// Durable groups: when a group is handed on (bytes, time on an injected clock), that its place
// step never runs before its flush has returned success, that the next group fills while a flush
// runs, the order of placing, and what a failed flush leaves.
#include "core/install/sync_groups.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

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

SyncGroups::Place placing_into(Log& log) {
  return [&log](std::vector<FinishedFile>& group) -> Status {
    std::string names = "place";
    for (const auto& f : group)
      names += " " + f.file->path;
    log.add(names);
    return {};
  };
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
        [&log] {
          log.add("flush");
          return Status{};
        },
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
      [&] {
        if (flushes.fetch_add(1) == 0) {
          // Bounded: a step that waits for this flush instead of going on fails the test below.
          (void)released.wait_for(60s);
          first_flush_done = true;
        }
        log.add("flush");
        return Status{};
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

TEST(SyncGroupsTest, AFailedFlushPlacesNothingOfItsGroupAndIsReturned) {
  Log log;
  const EngineLimits limits = limits_of(10, 1000s);
  g_clock_ms = 0;
  Files files({10, 10});
  std::atomic<int> flushes{0};
  SyncGroups groups(
      limits, &test_now,
      [&]() -> Status {
        if (flushes.fetch_add(1) == 0)
          return fail(ErrorKind::disk_full, "no room");
        return {};
      },
      placing_into(log));
  ASSERT_TRUE(groups.add(files.finished(0)));
  auto second = groups.add(files.finished(1));  // waits for the first flush: it failed
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), ErrorKind::disk_full);
  EXPECT_TRUE(log.read().empty()) << "the failed group stays staged";
  ASSERT_TRUE(groups.drain());
  EXPECT_EQ(log.read(), (std::vector<std::string>{"place f1"}));
}

}  // namespace
}  // namespace quarvel::install
