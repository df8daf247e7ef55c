// The debug notation of log lines: quoting, lists and optional values.
#include "core/text/debug_notation.hpp"

#include <gtest/gtest.h>

namespace quarvel::text {
namespace {

TEST(DebugNotation, QuotesAndEscapes) {
  struct Case {
    std::string_view name;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", "GeForce RTX", "\"GeForce RTX\""},
      {"empty", "", "\"\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"short escapes", "\t\n\r", "\"\\t\\n\\r\""},
      {"nul", std::string("a\0b", 3), "\"a\\0b\""},
      {"other controls", "\x1b\x01\x7f", "\"\\u{1b}\\u{1}\\u{7f}\""},
      {"non-ASCII kept", "Radeon\xe2\x84\xa2 \xd0\x93", "\"Radeon\xe2\x84\xa2 \xd0\x93\""},
      {"blank kept", " ", "\" \""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(debug_quoted(c.input), c.expected);
  }
}

// List items go through the same quoting as single strings, so a quote inside an item cannot be
// mistaken for its end.
TEST(DebugNotation, Lists) {
  EXPECT_EQ(debug_list({}), "[]");
  EXPECT_EQ(debug_list({"ram"}), "[\"ram\"]");
  EXPECT_EQ(debug_list({"a", "b\"c"}), "[\"a\", \"b\\\"c\"]");
}

// Zero must stay distinct from no value: Some(0) against None. Strings inside Some are quoted and
// escaped, numbers stand bare.
TEST(DebugNotation, OptionalValues) {
  EXPECT_EQ(debug_optional(std::optional<std::uint64_t>(8192)), "Some(8192)");
  EXPECT_EQ(debug_optional(std::optional<std::uint64_t>(0)), "Some(0)");
  EXPECT_EQ(debug_optional(std::optional<std::uint64_t>()), "None");
  EXPECT_EQ(debug_optional(std::optional<std::string>("31.0.15")), "Some(\"31.0.15\")");
  EXPECT_EQ(debug_optional(std::optional<std::string>("a\\b")), "Some(\"a\\\\b\")");
  EXPECT_EQ(debug_optional(std::optional<std::string>()), "None");
}

}  // namespace
}  // namespace quarvel::text
