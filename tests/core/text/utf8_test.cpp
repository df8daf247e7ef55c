// Tests of UTF-8 validation, lossy conversion by maximal subparts and the White_Space trim and
// split.
#include "core/text/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarvel::text {
namespace {

struct ValidCase {
  const char* name;
  std::string bytes;
  bool valid;
};

// The valid entries sit on the first and last code point of each range and the refused ones just
// beyond, for example U+D7FF against U+D800 and U+10FFFF against F4 90 80 80.
TEST(Utf8, ValidationTable) {
  const std::vector<ValidCase> cases = {
      {"empty", "", true},
      {"ascii", "hello, world", true},
      {"nul byte", std::string("a\0b", 3), true},
      {"two bytes U+00E9", "\xC3\xA9", true},
      {"three bytes U+20AC", "\xE2\x82\xAC", true},
      {"four bytes U+10348", "\xF0\x90\x8D\x88", true},
      {"smallest two-byte U+0080", "\xC2\x80", true},
      {"smallest three-byte U+0800", "\xE0\xA0\x80", true},
      {"smallest four-byte U+10000", "\xF0\x90\x80\x80", true},
      {"last before surrogates U+D7FF", "\xED\x9F\xBF", true},
      {"first after surrogates U+E000", "\xEE\x80\x80", true},
      {"U+FFFF", "\xEF\xBF\xBF", true},
      {"largest U+10FFFF", "\xF4\x8F\xBF\xBF", true},
      {"overlong NUL C0 80", "\xC0\x80", false},
      {"overlong C1 BF", "\xC1\xBF", false},
      {"overlong three-byte E0 80 80", "\xE0\x80\x80", false},
      {"overlong U+07FF as three bytes", "\xE0\x9F\xBF", false},
      {"overlong four-byte F0 80 80 80", "\xF0\x80\x80\x80", false},
      {"overlong U+FFFF as four bytes", "\xF0\x8F\xBF\xBF", false},
      {"high surrogate U+D800", "\xED\xA0\x80", false},
      {"low surrogate U+DFFF", "\xED\xBF\xBF", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"lead F5", "\xF5\x80\x80\x80", false},
      {"byte FF", "\xFF", false},
      {"lone continuation", "\x80", false},
      {"truncated three-byte at end", "ab\xE2\x82", false},
      {"truncated four-byte before ASCII",
       "\xF0\x90\x80"
       "A",
       false},
      {"two-byte lead before ASCII",
       "\xC3"
       "A",
       false},
      {"five-byte form", "\xF8\x88\x80\x80\x80", false},
      {"bad byte after a long ASCII run", std::string(13, 'x') + "\x80" + std::string(20, 'y'),
       false},
      {"good multibyte after a long ASCII run",
       std::string(17, 'x') + "\xE2\x82\xAC" + std::string(9, 'y'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << "validation";
    // Each ill-formed entry must change when converted, and a valid one must come back byte for
    // byte, so this one comparison tests the conversion in both directions.
    EXPECT_EQ(to_utf8_lossy(c.bytes) == c.bytes, c.valid) << "lossy keeps exactly valid input";
  }
}

// An independent decoder by code point arithmetic: the sequence length from the lead byte, then
// the shortest-form, surrogate and range rules on the decoded value.
bool reference_valid(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Plain char may be signed, and then a byte such as C3 would be negative and compare as less
    // than 0x80.
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    // The masks look at the length bits alone, so C0, C1 and F5 to F7 pass here as lead bytes. The
    // value check below refuses them: C0 80 decodes to 0, under the two-byte minimum, and F5 80 80
    // 80 to 0x140000, over the maximum.
    if (b < 0x80) {
      len = 1;
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    // Must come before the loop, which reads up to len - 1 bytes past the lead without a bound of
    // its own.
    if (i + len > s.size())
      return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80)
        return false;
      // Each continuation byte adds six bits. For E2 82 AC the value goes from 0x2 to 0x82 to
      // 0x20AC.
      cp = (cp << 6) | (c & 0x3F);
    }
    // Indexed by the sequence length, giving the smallest code point that needs that many bytes.
    // Length 0 does not occur, so its entry is a filler that keeps the index direct.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// The two implementations work differently, one by arithmetic on the decoded value in this file,
// so an agreement over 168,192 inputs is strong evidence for the byte rules. The conversion runs
// over the same inputs and its output has to pass the validation.
TEST(Utf8, ValidationAgreesWithReferenceDecoder) {
  // Every string of one and two bytes, and three- and four-byte strings over the bytes where the
  // rules change, with ASCII around them to exercise the fast path's edges.
  const std::vector<unsigned char> edges = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F,
                                            0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0,
                                            0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  std::vector<std::string> inputs;
  for (int a = 0; a < 256; ++a) {
    inputs.push_back(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) {
      inputs.push_back(std::string{static_cast<char>(a), static_cast<char>(b)});
    }
  }
  // Starts at C0 because a smaller byte cannot begin a multibyte sequence. The 64 leads with 20 by
  // 20 following bytes give 25,600 three-byte strings and three times as many longer ones.
  for (int a = 0xC0; a < 256; ++a) {
    for (const unsigned char b : edges) {
      for (const unsigned char c : edges) {
        inputs.push_back(
            std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
        // Two continuation bytes and one ASCII letter, so that both a complete and a broken fourth
        // byte occur. The seven letters in front put the lead at offset 7, and the sequence
        // crosses offset 8.
        for (const unsigned char d : {0x80, 0xBF, 0x41}) {
          inputs.push_back("abcdefg" + std::string{static_cast<char>(a), static_cast<char>(b),
                                                   static_cast<char>(c), static_cast<char>(d)});
        }
      }
    }
  }
  int mismatches = 0;
  for (const auto& input : inputs) {
    const bool expected = reference_valid(input);
    // The counter goes up only when the results differ, because && stops before it otherwise.
    // Printing ends after five reports, shared with the conversion check below, while the count
    // goes on, so one broken rule does not flood the log with thousands of lines.
    if (is_valid_utf8(input) != expected && ++mismatches <= 5) {
      ADD_FAILURE() << "validation of " << ::testing::PrintToString(input) << " should be "
                    << expected;
    }
    const std::string lossy = to_utf8_lossy(input);
    if (!is_valid_utf8(lossy) && ++mismatches <= 5) {
      ADD_FAILURE() << "lossy output of " << ::testing::PrintToString(input) << " is not UTF-8";
    }
  }
  EXPECT_EQ(mismatches, 0) << "mismatches over " << inputs.size() << " inputs";
}

struct LossyCase {
  const char* name;
  std::string bytes;
  std::string expected;
};

// A macro and not a constant, because adjacent string literals are joined by the compiler: "ab"
// FFFD "z" becomes one literal. The bytes are the UTF-8 form of U+FFFD.
#define FFFD "\xEF\xBF\xBD"

// A maximal subpart is the longest start of a well-formed sequence, or else one byte. F0 90 80
// could still be completed, so it gives one replacement. After E0 the next byte must be at least
// A0, so in E0 80 80 the lead stands alone and the three bytes give three replacements.
TEST(Utf8, LossyReplacesEachMaximalSubpart) {
  const std::vector<LossyCase> cases = {
      {"truncated four-byte then A",
       "\xF0\x90\x80"
       "A",
       FFFD "A"},
      {"overlong C0 AF is two subparts", "\xC0\xAF", FFFD FFFD},
      {"surrogate ED A0 80 is three subparts", "\xED\xA0\x80", FFFD FFFD FFFD},
      {"overlong E0 80 80 is three subparts", "\xE0\x80\x80", FFFD FFFD FFFD},
      {"above U+10FFFF is four subparts", "\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},
      {"lead F5 and continuation", "\xF5\x80", FFFD FFFD},
      {"two lone continuations", "\x80\xBF", FFFD FFFD},
      {"truncated three-byte at the end", "ab\xE2\x82", "ab" FFFD},
      {"truncated three-byte between ASCII", "a\xE2\x82z", "a" FFFD "z"},
      {"truncated sequence before a complete one", "\xE2\x82\xE2\x82\xAC", FFFD "\xE2\x82\xAC"},
      {"lead byte alone before a lead byte", "\xC3\xC3\xA9", FFFD "\xC3\xA9"},
      {"byte FF", "\xFF", FFFD},
      // The example of the Unicode standard's chapter 3 (U+FFFD substitution of maximal subparts).
      {"standard example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" FFFD FFFD FFFD "b" FFFD "c" FFFD FFFD "d"},
      {"valid text is copied", "caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"bad byte after a long ASCII run", std::string(40, 'x') + "\xFF" + "yz",
       std::string(40, 'x') + FFFD "yz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_utf8_lossy(c.bytes), c.expected) << "lossy conversion";
  }
}

struct TrimCase {
  const char* name;
  std::string text;
  std::string expected;
};

// White space is recognised as whole characters from both ends. In x E2 C2 A0 the last two bytes
// form a NO-BREAK SPACE and go, while the stray E2 before them stays, so scanning backwards must
// not take bytes that belong to no white space.
TEST(Utf8, TrimTable) {
  const std::vector<TrimCase> cases = {
      {"empty", "", ""},
      {"nothing to trim", "a b", "a b"},
      {"ASCII blanks", " \t\n\v\f\r a b \r\n\t ", "a b"},
      {"only white space", " \t\xC2\xA0\xE3\x80\x80 ", ""},
      {"NEL and NO-BREAK SPACE", "\xC2\x85x\xC2\xA0", "x"},
      {"OGHAM SPACE MARK and IDEOGRAPHIC SPACE", "\xE1\x9A\x80x\xE3\x80\x80", "x"},
      {"LINE and PARAGRAPH SEPARATOR", "\xE2\x80\xA8x\xE2\x80\xA9", "x"},
      {"NARROW NO-BREAK and MEDIUM MATHEMATICAL SPACE", "\xE2\x80\xAFx\xE2\x81\x9F", "x"},
      {"inner white space stays",
       "\xE3\x80\x80"
       "a\xE3\x80\x80"
       "b\xE3\x80\x80",
       "a\xE3\x80\x80"
       "b"},
      {"ZERO WIDTH SPACE is not white space", "\xE2\x80\x8Bx\xE2\x80\x8B",
       "\xE2\x80\x8Bx\xE2\x80\x8B"},
      {"MONGOLIAN VOWEL SEPARATOR is not white space", "\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},
      {"BYTE ORDER MARK is not white space", "\xEF\xBB\xBFx\xEF\xBB\xBF",
       "\xEF\xBB\xBFx\xEF\xBB\xBF"},
      {"NUL is not white space", std::string("\0x\0", 3), std::string("\0x\0", 3)},
      {"lone C2 is never trimmed", "\xC2", "\xC2"},
      {"truncated white space is never trimmed", " \xE2\x80", "\xE2\x80"},
      {"continuation byte before a blank", "\x80 ", "\x80"},
      {"lead byte alone before white space", "x\xE2\xC2\xA0", "x\xE2"},
      {"last character is white space after text", "a\xE2\x80\x80", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_white_space(c.text), c.expected) << "trim";
  }
}

TEST(Utf8, TrimRemovesEveryEnSpaceToHairSpace) {
  // Runs over U+2000 to U+200A. The next value, 8B, is ZERO WIDTH SPACE, which the table above
  // expects to stay.
  for (unsigned char last = 0x80; last <= 0x8A; ++last) {
    const std::string space{'\xE2', '\x80', static_cast<char>(last)};
    SCOPED_TRACE(::testing::PrintToString(space));
    EXPECT_EQ(trim_white_space(space + "x" + space), "x") << "trim U+20xx at both ends";
  }
}

// The result points into the argument and owns nothing, so the text has to outlive it. That is why
// the input is a named string here and not a temporary.
TEST(Utf8, TrimReturnsAViewIntoTheInput) {
  const std::string text = "  abc  ";
  const std::string_view trimmed = trim_white_space(text);
  EXPECT_EQ(trimmed.data(), text.data() + 2) << "view starts inside the input";
  EXPECT_EQ(trimmed.size(), 3U) << "view length";
}

// Leading, trailing and repeated separators produce no empty words, so a text of white space alone
// gives an empty list.
TEST(Utf8, SplitTable) {
  using Words = std::vector<std::string_view>;
  struct Case {
    const char* name;
    std::string text;
    Words expected;
  };
  // The letters C3 85 and C3 A0 end in the same bytes as the separators C2 85 and C2 A0. They must
  // not be split, which a search for the last byte alone would do.
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"only white space", " \t\xC2\xA0\xE3\x80\x80\n", {}},
      {"runs count as one separator", "  a \t\r\n b  ", {"a", "b"}},
      {"IDEOGRAPHIC SPACE",
       "a\xE3\x80\x80"
       "b",
       {"a", "b"}},
      {"every non-ASCII separator",
       "a\xC2\x85"
       "b\xE1\x9A\x80"
       "c\xE2\x80\x8A"
       "d\xE2\x80\xA8"
       "e\xE2\x81\x9F"
       "f",
       {"a", "b", "c", "d", "e", "f"}},
      {"ZERO WIDTH SPACE is part of a word",
       "a\xE2\x80\x8B"
       "b",
       {"a\xE2\x80\x8B"
        "b"}},
      {"letters stay whole", "\xC3\x85 \xC3\xA0", {"\xC3\x85", "\xC3\xA0"}},
      {"ill-formed bytes stay in their word", "\xE2\x80 x\xFF", {"\xE2\x80", "x\xFF"}},
      {"quotes have no meaning", "\"a b\"", {"\"a", "b\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_white_space(c.text), c.expected) << "split";
  }
}

// Both functions measure from the start of the text and answer 0 when there is nothing to measure,
// so a caller that advances by the result has to stop on the empty text itself.
TEST(Utf8, CharacterAndWhiteSpaceLengths) {
  EXPECT_EQ(character_length(""), 0U);
  EXPECT_EQ(character_length("ab"), 1U);
  EXPECT_EQ(character_length("\xC3\xA9x"), 2U);
  EXPECT_EQ(character_length("\xF0\x9F\x98\x80"), 4U);
  EXPECT_EQ(character_length("\xE2\x82"), 2U) << "a cut sequence is one maximal subpart";
  // The literal is cut because "\xFFa" would be read as one hex escape.
  EXPECT_EQ(character_length("\xFF"
                             "a"),
            1U);
  EXPECT_EQ(white_space_length(""), 0U);
  EXPECT_EQ(white_space_length(" a"), 1U);
  EXPECT_EQ(white_space_length("\r"), 1U);
  EXPECT_EQ(white_space_length("\xC2\xA0"), 2U);
  EXPECT_EQ(white_space_length("\xE3\x80\x80"), 3U);
  EXPECT_EQ(white_space_length("\xE2\x80\x8B"), 0U) << "U+200B is no White_Space";
  // Only the start counts: a blank further on does not make the length non-zero.
  EXPECT_EQ(white_space_length("a "), 0U);
}

}  // namespace
}  // namespace quarvel::text
