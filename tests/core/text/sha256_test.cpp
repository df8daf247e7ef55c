// Tests of SHA-256: known vectors, streaming at odd split sizes, restart after finish, hex checks.
#include "core/text/sha256.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quarvel::text {
namespace {

struct VectorCase {
  const char* name;
  std::string input;
  const char* hex;
};

// The two-block message is 56 bytes long: with the one padding byte and the eight-byte length it
// needs 65 bytes, one more than a block holds, so the padding spills into a second block.
std::vector<VectorCase> known_vectors() {
  return {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"one million a", std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
}

// Both routes are compared with the fixed digest rather than with each other, so an error shared
// by the two still shows.
TEST(Sha256, KnownVectorsOneShotAndStreaming) {
  for (const auto& c : known_vectors()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sha256_hex(c.input), c.hex) << "one-shot";
    Sha256 streaming;
    streaming.update(c.input);
    EXPECT_EQ(streaming.finish_hex(), c.hex) << "streaming in one piece";
  }
}

// Deterministic bytes that are not a repeating pattern.
std::string pseudo_random_bytes(std::size_t size) {
  std::string out(size, '\0');
  // The seed is fixed, so a failure repeats with the same bytes. It must not be zero: shifting and
  // xoring a zero state yields zero for ever, and the output would be one repeated byte.
  std::uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x & 0xFF);
  }
  return out;
}

// The one-shot digest serves as the reference here, which is sound because the known vectors are
// tested on their own.
TEST(Sha256, StreamingAtOddSplitsEqualsOneShot) {
  const std::string data = pseudo_random_bytes(1024 * 1024);
  const std::string expected = sha256_hex(data);
  // Pieces around the 64-byte block size and larger ones, cycled until the data runs out.
  const std::vector<std::size_t> pieces = {1, 3, 0, 63, 64, 65, 127, 4095, 7, 65537, 31, 100003};
  Sha256 hash;
  std::size_t offset = 0;
  // The loop ends on the offset, not on the index, because the piece of size 0 makes no progress.
  // That piece also checks that an empty update leaves the digest unchanged.
  for (std::size_t i = 0; offset < data.size(); ++i) {
    // The last piece is cut to what is left. One cycle feeds 169,996 bytes, so after six cycles
    // 28,600 remain; the next nine sizes take 4,425 of them and the piece of 65,537 shrinks to
    // 24,175.
    const std::size_t n = std::min(pieces[i % pieces.size()], data.size() - offset);
    hash.update(data.data() + offset, n);
    offset += n;
  }
  EXPECT_EQ(hash.finish_hex(), expected) << "1 MiB fed at odd sizes";

  // A piece of 1000 bytes is 15 blocks and 40 bytes, so the block boundary falls at a changing
  // place within the pieces.
  Sha256 million;
  for (int i = 0; i < 1000; ++i)
    million.update(std::string(1000, 'a'));
  EXPECT_EQ(million.finish_hex(),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0")
      << "one million a in pieces of 1000";
}

// The first input is unrelated to the vector, so any state left over from it would change the
// second digest.
TEST(Sha256, FinishStartsOver) {
  Sha256 hash;
  hash.update("something else");
  (void)hash.finish();
  hash.update("abc");
  EXPECT_EQ(hash.finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")
      << "second digest covers only what came after the first finish";
  EXPECT_EQ(hash.finish_hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")
      << "finish with nothing fed gives the empty digest";
}

TEST(Sha256, MoveKeepsStateAndMovedFromStartsOver) {
  Sha256 first;
  // One byte is less than a block, so the move has to carry the pending input and its count, not
  // just the state of completed blocks.
  first.update("a");
  Sha256 second = std::move(first);
  second.update("bc");
  EXPECT_EQ(second.finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")
      << "moved-to object continues the digest";
  first.update("abc");  // NOLINT(bugprone-use-after-move): documented to start over
  EXPECT_EQ(first.finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")
      << "moved-from object starts over";
}

// The first and last byte fix the order of the digest array: index 0 holds the leading two hex
// digits.
TEST(Sha256, DigestAndHex) {
  Sha256 hash;
  hash.update("abc");
  const Sha256Digest digest = hash.finish();
  EXPECT_EQ(digest[0], 0xBA) << "first byte";
  EXPECT_EQ(digest[31], 0xAD) << "last byte";
  EXPECT_EQ(to_hex(digest), sha256_hex("abc")) << "hex of the digest";
  // The bytes 00 and 0F would lose a digit if leading zeros were dropped, and A0 and FF show the
  // case of the letters.
  const unsigned char bytes[] = {0x00, 0x0F, 0xA0, 0xFF};
  EXPECT_EQ(to_hex(bytes, sizeof bytes), "000fa0ff") << "lower-case, two digits per byte";
  EXPECT_EQ(to_hex(bytes, 0), "") << "nothing";
}

TEST(Sha256, IsSha256HexTable) {
  const std::string good = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  struct Case {
    const char* name;
    std::string text;
    bool expected;
  };
  // The entries with a wrong character keep the length at 64, so the length check cannot refuse
  // them. For the NUL entry that is 10 + 1 + 53 characters, which also shows that the text is not
  // cut at the NUL.
  const std::vector<Case> cases = {
      {"64 lower-case digits", good, true},
      {"all zeros", std::string(64, '0'), true},
      {"empty", "", false},
      {"63 digits", good.substr(1), false},
      {"65 digits", good + "0", false},
      {"upper-case digit", "B" + good.substr(1), false},
      {"letter g", good.substr(0, 63) + "g", false},
      {"trailing blank", good.substr(0, 63) + " ", false},
      {"NUL inside", good.substr(0, 10) + std::string(1, '\0') + good.substr(11), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_sha256_hex(c.text), c.expected) << "hex check";
    // The records' form takes any text: a digest exactly for these, else the value of none.
    const HexDigest read = HexDigest::from_text(c.text);
    EXPECT_EQ(read.valid(), c.expected) << "read as a digest";
    // A refused text is not kept anywhere: the value of none writes back as the empty string.
    EXPECT_EQ(read.hex(), c.expected ? c.text : std::string()) << "written back";
    EXPECT_EQ(read.is_text(c.text), c.expected) << "its own text";
    if (!c.expected) {
      EXPECT_EQ(read, HexDigest()) << "every refused text is the one value of none";
    }
  }
}

// A HexDigest can come from data, from a raw digest or from text, and equal bytes must compare
// equal whichever way it was made. None is a separate state and not a reserved digest value, as
// the all-zero case shows.
TEST(Sha256, HexDigestHoldsTheBytesOfItsText) {
  const HexDigest abc = HexDigest::of("abc");
  EXPECT_EQ(abc.hex(), sha256_hex("abc")) << "the digest of the bytes";
  EXPECT_EQ(abc.bytes(), sha256_digest("abc"));
  EXPECT_EQ(HexDigest(sha256_digest("abc")), abc);
  EXPECT_NE(HexDigest::of("abd"), abc);
  EXPECT_FALSE(abc.is_text(sha256_hex("abd")));
  EXPECT_FALSE(HexDigest().is_text("")) << "none names no text, not even the empty one";
  EXPECT_NE(HexDigest(Sha256Digest{}), HexDigest()) << "the all-zero digest is a digest";
  std::string out = "x";
  abc.append_hex(out);
  EXPECT_EQ(out, "x" + sha256_hex("abc")) << "appended";
  // The size stays at 1 + 64 from the append before.
  HexDigest().append_hex(out);
  EXPECT_EQ(out.size(), 65u) << "none appends nothing";

  // Appends that make the text grow, by less than twice its room and by more.
  for (const std::size_t before :
       {std::size_t{0}, std::size_t{20}, std::size_t{40}, std::size_t{100}}) {
    SCOPED_TRACE(before);
    std::string text(before, 'y');
    // Asks the string to give up spare room, so that the append has to grow it. The 64 new digits
    // take 20 characters to 84, more than twice the old size, but 100 to 164, less than twice.
    text.shrink_to_fit();
    abc.append_hex(text);
    EXPECT_EQ(text, std::string(before, 'y') + sha256_hex("abc")) << "exactly the digits appended";
  }
}

TEST(Sha256, IsTextTable) {
  const Sha256Digest digest = [] {
    Sha256 hash;
    hash.update("abc");
    return hash.finish();
  }();
  const std::string hex = to_hex(digest);
  struct Case {
    const char* name;
    std::string text;
    bool expected;
  };
  // Both single-digit changes sit at the ends of the text, where a comparison that starts late or
  // stops early would miss them. The 63 and 65 digit entries agree with the digest over their
  // common part, so the length has to count too.
  const std::vector<Case> cases = {
      {"its own hex", hex, true},
      {"another digest", sha256_hex("abd"), false},
      {"upper case", "BA" + hex.substr(2), false},
      {"last digit differs", hex.substr(0, 63) + "e", false},
      {"first digit differs", "c" + hex.substr(1), false},
      {"63 digits", hex.substr(0, 63), false},
      {"65 digits", hex + "0", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HexDigest(digest).is_text(c.text), c.expected) << "digest check";
  }
}

}  // namespace
}  // namespace quarvel::text
