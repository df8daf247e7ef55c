// Tests of Base64: the standard vectors both ways, binary round trips and the refused forms.
#include "core/text/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarvel::text {
namespace {

// The inputs of zero to six bytes reach each remainder modulo three, so two, one and no pad
// characters all occur. The last vector is there for the two symbols outside letters and digits:
// FB FF BF splits into the six-bit values 62, 63, 62, 63, which gives "+/+/".
TEST(Base64, StandardVectorsBothWays) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xFB\xFF\xBF", 3), "+/+/"},
  };
  for (const auto& [bytes, text] : vectors) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base64_encode(bytes), text) << "encode";
    EXPECT_EQ(base64_decode(text), bytes) << "decode";
  }
}

TEST(Base64, BinaryRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i)
    all.push_back(static_cast<char>(i));
  for (std::size_t length = 0; length <= all.size(); ++length) {
    SCOPED_TRACE(length);
    // Rotate so each length starts with different bytes.
    const std::string bytes = (all.substr(length % 256) + all).substr(0, length);
    const std::string text = base64_encode(bytes);
    // Integer division rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    ASSERT_EQ(text.size(), (length + 2) / 3 * 4) << "encoded length";
    ASSERT_EQ(base64_decode(text), bytes) << "round trip";
  }
}

// Several texts are eight or four characters long, so the length rule cannot refuse them and a
// check of symbols, padding or leftover bits has to. In "Zh==" the h stands for 33, binary 100001,
// whose low four bits belong to no byte; the canonical g is 32, with those bits zero.
TEST(Base64, RefusesNonCanonicalForms) {
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"length not a multiple of four", "Zm9vY"},
      {"missing padding", "Zg"},
      {"short padding", "Zg="},
      {"too much padding", "Zm8=="},
      {"only padding", "===="},
      {"three pad characters", "Z==="},
      {"padding in the middle", "Zg==Zm9v"},
      {"padding before a character", "Zg=a"},
      {"padding first", "=Zg="},
      {"non-zero bits under two pad characters", "Zh=="},
      {"non-zero bits under one pad character", "Zm9="},
      {"blank inside", "Zm 9v"},
      {"line feed at the end", "Zm9v\n"},
      {"blank first", " Zm9vYmE"},
      {"URL-safe alphabet", "-_-_"},
      {"NUL byte", std::string("Zm9\0", 4)},
      {"byte above ASCII", "Zm9\xC3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base64_decode(c.text), std::nullopt) << "refused";
  }
}

}  // namespace
}  // namespace quarvel::text
