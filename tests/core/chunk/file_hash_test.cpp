// Hashing files from disk on both paths (inline and read-ahead), with the bound and the gate.
#include "core/chunk/file_hash.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/text/sha256.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::chunk {
namespace {

using namespace std::chrono_literals;

// Small buffers, so a few kilobytes cross many pieces; read_ahead picks the path.
install::EngineLimits small_buffers(bool read_ahead) {
  // Four slots share the 4096-byte buffer, which gives parts of 1024 bytes. The lengths tested
  // below sit just under, at and just over both sizes.
  install::EngineLimits l;
  l.scan_read_buffer = 4096;
  l.scan_read_ahead_slots = 4;  // 1 KiB parts
  // A threshold of 0 sends even an empty file down the read-ahead path, and the largest 64-bit
  // value keeps every file of these tests inline.
  l.scan_read_ahead_from = read_ahead ? 0 : UINT64_MAX;
  l.pause_step = 2ms;
  return l;
}

// i * 131 alone repeats every 256 bytes, which would make all 1 KiB parts alike. The i / 7 term
// shifts them: byte 0 is 0 and byte 1024 is 146. Neighbouring parts that were swapped or read
// twice therefore change the digest.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

TEST(HashFile, DigestOfEveryLengthOnBothPaths) {
  const install::TaskControl control;
  testing::TempFolder tmp;
  for (const bool read_ahead : {false, true}) {
    FileHasher hasher(small_buffers(read_ahead));  // one buffer for every file in turn
    // The longest file comes first, so the shared buffer is full of old bytes when the shorter
    // ones follow. A hasher that took in more than the bytes just read would give a wrong digest
    // for them.
    for (const std::size_t n : {50'000, 0, 1, 1023, 1024, 1025, 4095, 4096, 4097}) {
      SCOPED_TRACE(fmt::format("{} bytes, {}", n, read_ahead ? "read ahead" : "inline"));
      const std::string content = pattern(n);
      testing::write_text(tmp / "f", content);
      std::uint64_t pieces_total = 0;
      const auto digest =
          hasher.hash(tmp / "f", n, control, [&](std::uint64_t k) { pieces_total += k; });
      // The result has two layers: the outer one fails when the gate ends the read, and the inner
      // one is empty when the file gives no digest.
      ASSERT_TRUE(digest) << "no gate failure";
      ASSERT_TRUE(*digest) << "read";
      EXPECT_EQ(**digest, text::sha256_hex(content)) << "digest";
      EXPECT_EQ(pieces_total, n) << "every byte reported once";
    }
  }
}

TEST(HashFile, NoDigestForMissingOrLongerFiles) {
  const install::TaskControl control;
  testing::TempFolder tmp;
  testing::write_text(tmp / "f", pattern(5000));
  for (const bool read_ahead : {false, true}) {
    SCOPED_TRACE(read_ahead ? "read ahead" : "inline");
    const auto limits = small_buffers(read_ahead);
    auto none = [](std::uint64_t) {};
    auto no_digest = [&](const std::filesystem::path& file, std::uint64_t max) {
      const auto r = FileHasher(limits).hash(file, max, control, none);
      // True only for an outer success with an empty inside: an unreadable file is an answer, not
      // an error. A gate failure would make this false.
      return r && !*r;
    };
    EXPECT_TRUE(no_digest(tmp / "missing", 10)) << "cannot be opened";
    EXPECT_TRUE(no_digest(tmp / "f", 4999)) << "one byte more than allowed";
    EXPECT_TRUE(no_digest(tmp.path(), 10)) << "a folder does not read";
  }
}

TEST(HashFile, CancelEndsTheReadAtTheNextPiece) {
  testing::TempFolder tmp;
  testing::write_text(tmp / "f", pattern(50'000));
  for (const bool read_ahead : {false, true}) {
    SCOPED_TRACE(read_ahead ? "read ahead" : "inline");
    install::TaskControl control;
    int pieces = 0;
    FileHasher hasher(small_buffers(read_ahead));
    // The cancel comes from inside the third report, on the hashing thread itself, so the count is
    // exact on both paths. Far more than three pieces of the 50,000 bytes exist, so the read
    // cannot simply have finished.
    const auto cut = hasher.hash(tmp / "f", 50'000, control, [&](std::uint64_t) {
      if (++pieces == 3)
        control.cancel();
    });
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind(), ErrorKind::cancelled);
    EXPECT_EQ(pieces, 3) << "no piece after the cancel";
  }
}

TEST(HashFile, PauseHoldsBetweenPieces) {
  testing::TempFolder tmp;
  testing::write_text(tmp / "f", pattern(20'000));
  for (const bool read_ahead : {false, true}) {
    SCOPED_TRACE(read_ahead ? "read ahead" : "inline");
    install::TaskControl control;
    // The count is atomic because this thread reads it while the scan still runs. result needs no
    // such care, as it is read only after the join.
    std::atomic<int> pieces{0};
    std::optional<Result<std::optional<std::string>>> result;
    std::thread scan([&] {
      FileHasher hasher(small_buffers(read_ahead));
      result = hasher.hash(tmp / "f", 20'000, control, [&](std::uint64_t) {
        if (++pieces == 2)
          control.pause();
      });
    });
    // The wait gives a gate that does not hold the time to report a third piece. The pause is set
    // inside the second report, so a held scan stays at exactly 2.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(pieces.load(), 2) << "held while paused";
    control.resume();
    scan.join();
    // Three layers are opened in turn: the thread stored a result, the gate did not fail, and the
    // file gave a digest.
    ASSERT_TRUE(result && *result && **result) << "finished after the resume";
    EXPECT_EQ(***result, text::sha256_hex(pattern(20'000)));
  }
}

}  // namespace
}  // namespace quarvel::chunk
