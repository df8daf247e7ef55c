// The dispatch rule and the free-space formula of the install run, from tables.
#include "core/install/dispatch.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace quarvel::install {
namespace {

// One row's view of a source. Its free slots are limit minus in_flight, and cooling reaches the
// rule through the callback, not through SourceStats.
struct Slot {
  std::uint64_t limit;
  std::uint64_t in_flight;
  bool cooling;
};

// Copies the rows into SourceStats by position, so the index returned is also the index into
// slots.
std::optional<std::size_t> choose(const std::vector<Slot>& slots) {
  std::vector<SourceStats> stats(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    stats[i].limit = slots[i].limit;
    stats[i].in_flight = slots[i].in_flight;
  }
  return choose_source(stats, [&](std::size_t i) { return slots[i].cooling; });
}

TEST(ChooseSource, Table) {
  struct Case {
    std::string name;
    std::vector<Slot> slots;
    std::optional<std::size_t> expected;
  };
  // Limits 6, 5 and 4 with 2, 1 and 0 in flight leave 4 free slots each, so that row shows the tie
  // going to the highest index and not to the largest limit.
  const std::vector<Case> cases = {
      {"two idle sources of limit 6: the later one wins the tie",
       {{6, 0, false}, {6, 0, false}},
       1},
      {"three equal free slots: the last one", {{6, 2, false}, {5, 1, false}, {4, 0, false}}, 2},
      {"the most free slots win over a later source", {{6, 0, false}, {6, 1, false}}, 0},
      {"a full source is no candidate", {{6, 6, false}, {6, 5, false}}, 1},
      {"every source full: none", {{6, 6, false}, {1, 1, false}}, std::nullopt},
      {"a cooling source takes nothing while one is healthy", {{16, 0, true}, {6, 5, false}}, 1},
      {"the healthy source only full: the cooling ones stay idle",
       {{16, 0, true}, {6, 6, false}, {16, 0, true}},
       std::nullopt},
      {"every source cooling: all are candidates again, the later tie wins",
       {{6, 0, true}, {6, 0, true}},
       1},
      {"no sources", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose(c.slots), c.expected);
  }
}

TEST(ChooseSource, ASourceThatCoolsWhileWeighedWeighsNothing) {
  // Source 0 is healthy when the run asks whether some source is, and cooling by the time it is
  // weighed a second time; source 1 with fewer free slots takes the chunk.
  std::vector<SourceStats> stats(2);
  stats[0].limit = 16;
  stats[1].limit = 2;
  int asked_0 = 0;
  // Only questions about source 0 are counted, as the && stops early for source 1. The first two
  // answers are healthy and the third on is cooling, so the result depends on how often
  // choose_source asks. If it kept an early answer, source 0 would win with 16 free slots against
  // 2.
  const auto cooling = [&](std::size_t i) { return i == 0 && ++asked_0 > 2; };
  EXPECT_EQ(choose_source(stats, cooling), std::optional<std::size_t>(1));
}

TEST(FitsFreeSpace, Table) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string name;
    std::uint64_t largest;
    std::uint64_t raw;
    std::uint64_t free;
    bool fits;
  };
  // The need is largest + raw + the 64 MiB margin, and it may equal free: 10 + 5 + 64 = 79 MiB. In
  // the last two rows a plain 64-bit sum would wrap to a small number and seem to fit: kMax - 10 +
  // 11 becomes 0, and twice kMax / 2 is kMax - 1, which wraps once the margin is added.
  const std::vector<Case> cases = {
      {"exactly the sum fits", 10 * kMiB, 5 * kMiB, 79 * kMiB, true},
      {"one byte short does not", 10 * kMiB, 5 * kMiB, 79 * kMiB - 1, false},
      {"the largest file counts with nothing to download", 10 * kMiB, 0, 74 * kMiB - 1, false},
      {"the largest file and the margin alone", 10 * kMiB, 0, 74 * kMiB, true},
      {"the raw bytes count with nothing to write", 0, 7 * kMiB, 71 * kMiB - 1, false},
      {"a sum past 2^64 never fits", kMax - 10, 11, kMax, false},
      {"with the margin past 2^64 never fits", kMax / 2, kMax / 2, kMax, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fits_free_space(c.largest, c.raw, 64 * kMiB, c.free), c.fits);
  }
}

}  // namespace
}  // namespace quarvel::install
