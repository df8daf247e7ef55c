// Hashing game files from disk, read in turn or read ahead, with the length rules and the gate.
#include "core/repair/file_hash.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/platform/files.hpp"
#include "core/text/sha256.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::repair {
namespace {

using namespace std::chrono_literals;

// Small buffers, so a few kilobytes cross many pieces and file ends.
install::EngineLimits small_buffers(bool read_ahead) {
  install::EngineLimits l;
  l.scan_read_buffer = 4096;
  l.scan_read_ahead = read_ahead;
  l.scan_read_ahead_slots = 4;  // 1 KiB parts
  return l;
}

std::string pattern(std::size_t n, unsigned seed = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 131 + i / 7 + seed) & 0xff);
  return s;
}

const char* mode(bool read_ahead) {
  return read_ahead ? "read ahead" : "in turn";
}

struct Outcome {
  Status status;
  std::vector<std::optional<FileDigest>> digests;
  std::uint64_t pieces = 0;
};

Outcome run(const std::vector<FileCheck>& checks, const install::TaskControl& control,
            const install::EngineLimits& limits,
            const std::function<void(std::uint64_t)>& on_piece = {}) {
  Outcome out;
  out.status = hash_files(
      checks, control,
      [&](std::uint64_t n) {
        out.pieces += n;
        if (on_piece)
          on_piece(n);
      },
      [&](std::size_t i, std::optional<FileDigest> d) {
        EXPECT_EQ(i, out.digests.size()) << "files in order";
        out.digests.push_back(std::move(d));
      },
      limits);
  return out;
}

TEST(HashFiles, EveryLengthAndEveryFailureInOneRun) {
  testing::TempFolder tmp;
  const std::vector<std::size_t> lengths = {50'000, 0, 1, 1023, 1024, 1025, 4095, 4096, 4097};
  std::vector<FileCheck> checks;
  std::vector<std::optional<std::string>> expected;
  std::uint64_t hashed = 0;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    const auto file = tmp / fmt::format("f{}", i);
    testing::write_text(file, pattern(lengths[i], static_cast<unsigned>(i)));
    checks.push_back({file, lengths[i]});
    expected.push_back(text::sha256_hex(pattern(lengths[i], static_cast<unsigned>(i))));
    hashed += lengths[i];
    // A failing file after each sound one, of every kind in turn.
    switch (i % 4) {
      case 0:
        checks.push_back({tmp / "missing", 3});
        break;
      case 1:
        checks.push_back({file, lengths[i] + 1});  // another length: not read
        break;
      case 2:
        checks.push_back({std::nullopt, 0});  // no path at all
        break;
      default:
        checks.push_back({tmp.path(), 0});  // a folder does not read
        break;
    }
    expected.push_back(std::nullopt);
  }
  for (const bool read_ahead : {false, true}) {
    SCOPED_TRACE(mode(read_ahead));
    const Outcome out = run(checks, install::TaskControl{}, small_buffers(read_ahead));
    ASSERT_TRUE(out.status);
    ASSERT_EQ(out.digests.size(), checks.size()) << "one verdict per file";
    for (std::size_t i = 0; i < checks.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(out.digests[i].has_value(), expected[i].has_value());
      if (!expected[i])
        continue;
      EXPECT_EQ(out.digests[i]->sha256, *expected[i]) << "digest";
      EXPECT_EQ(out.digests[i]->mtime, platform::last_write_time_ns(*checks[i].file))
          << "last-write time";
    }
    EXPECT_EQ(out.pieces, hashed) << "every byte of the sound files reported once";
  }
}

TEST(HashFiles, EmptyList) {
  for (const bool read_ahead : {false, true}) {
    SCOPED_TRACE(mode(read_ahead));
    const Outcome out = run({}, install::TaskControl{}, small_buffers(read_ahead));
    EXPECT_TRUE(out.status);
    EXPECT_TRUE(out.digests.empty());
  }
}

TEST(HashFiles, CancelEndsTheReadAtTheNextPiece) {
  testing::TempFolder tmp;
  testing::write_text(tmp / "f", pattern(50'000));
  const std::vector<FileCheck> checks = {{tmp / "f", 50'000}, {tmp / "f", 50'000}};
  for (const bool read_ahead : {false, true}) {
    SCOPED_TRACE(mode(read_ahead));
    install::TaskControl control;
    int pieces = 0;
    const Outcome out = run(checks, control, small_buffers(read_ahead), [&](std::uint64_t) {
      if (++pieces == 3)
        control.cancel();
    });
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().kind(), ErrorKind::cancelled);
    EXPECT_EQ(pieces, 3) << "no piece after the cancel";
    EXPECT_TRUE(out.digests.empty()) << "no verdict for the file cut short";
  }
}

TEST(HashFiles, PauseHoldsBetweenPieces) {
  testing::TempFolder tmp;
  testing::write_text(tmp / "f", pattern(20'000));
  const std::vector<FileCheck> checks = {{tmp / "f", 20'000}};
  for (const bool read_ahead : {false, true}) {
    SCOPED_TRACE(mode(read_ahead));
    install::TaskControl control;
    std::atomic<int> pieces{0};
    Outcome out;
    std::thread scan([&] {
      out = run(checks, control, small_buffers(read_ahead), [&](std::uint64_t) {
        if (++pieces == 2)
          control.pause();
      });
    });
    // Bounded wait for the pause to be reached, then a while longer to see it hold.
    for (int i = 0; i < 5000 && pieces.load() < 2; ++i)
      std::this_thread::sleep_for(2ms);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(pieces.load(), 2) << "held while paused";
    control.resume();
    scan.join();
    ASSERT_TRUE(out.status);
    ASSERT_EQ(out.digests.size(), 1u);
    ASSERT_TRUE(out.digests[0]) << "finished after the resume";
    EXPECT_EQ(out.digests[0]->sha256, text::sha256_hex(pattern(20'000)));
  }
}

}  // namespace
}  // namespace quarvel::repair
