// The strict reader: error texts and positions, numbers, strings, depth, the iterative skip,
// records in both forms, integer ranges, maps and generic values.
#include "core/json/reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tests/core/json/test_records.hpp"

namespace quarvel::json {
namespace {

using testing::Leaf;
using testing::Node;
using testing::Note;
using testing::Single;
using testing::Tree;
using testing::Tuned;

// One refused input with the exact report it must give. The input is a std::string so that a row
// can hold a NUL byte or a computed text, such as the 400 nines further down.
struct ErrorCase {
  const char* name;
  std::string input;
  std::string error;
};

// T cannot be deduced from the table, so callers name it: the same helper then checks generic
// values, records, integers and plain strings. ErrorKind::parse is demanded for every row, so a
// case whose failure has another kind does not belong here.
template <typename T>
void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    // The rows share the assertions below, so without this trace a failure would not tell which
    // input caused it.
    SCOPED_TRACE(c.name);
    auto r = parse<T>(c.input);
    // A fatal assertion leaves only this function: the remaining rows of the table are not run,
    // while the calling test goes on. It must come before r.error(), which has meaning only after
    // a failed read.
    ASSERT_FALSE(r.has_value()) << "reading must fail";
    EXPECT_EQ(r.error().full_text(), c.error) << "error text and position";
    EXPECT_EQ(r.error().kind(), ErrorKind::parse) << "error kind";
  }
}

// --- Syntax -------------------------------------------------------------------------------------

TEST(JsonReaderSyntax, ErrorTextsAndPositions) {
  expect_errors<nlohmann::json>({
      {"empty input", "", "EOF while parsing a value at line 1 column 0"},
      {"only blanks", " \t\r", "EOF while parsing a value at line 1 column 3"},
      {"blank lines", "\n\n", "EOF while parsing a value at line 3 column 0"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"second value", "{} {}", "trailing characters at line 1 column 4"},
      {"letter after", "[1]x", "trailing characters at line 1 column 4"},
      {"trailing on third line", "{}\n\n  x", "trailing characters at line 3 column 3"},
      {"NUL after", std::string("1\0", 2), "trailing characters at line 1 column 2"},
      {"unclosed list", "[1,2", "EOF while parsing a list at line 1 column 4"},
      {"unclosed empty list", "[", "EOF while parsing a list at line 1 column 1"},
      {"unclosed object", "{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"object ends after key", "{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"object ends after colon", "{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"list ends after comma", "[1,", "EOF while parsing a value at line 1 column 3"},
      {"unclosed string", "\"abc", "EOF while parsing a string at line 1 column 4"},
      {"missing comma in list", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"missing comma in object", "{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"missing colon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"number key", "{1:2}", "key must be a string at line 1 column 2"},
      {"comma first in object", "{,}", "key must be a string at line 1 column 2"},
      {"comma first in list", "[,1]", "expected value at line 1 column 2"},
      {"trailing comma in list", "[1,]", "trailing comma at line 1 column 4"},
      {"trailing comma in object", "{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"short null", "nul", "EOF while parsing a value at line 1 column 3"},
      {"bad null", "nulx", "expected ident at line 1 column 4"},
      {"bad true", "trUe", "expected ident at line 1 column 3"},
      {"bad false", "fals ", "expected ident at line 1 column 5"},
      {"capital literal", "True", "expected value at line 1 column 1"},
      {"single quotes", "'a'", "expected value at line 1 column 1"},
      {"error on line 2", "[1,\n  x]", "expected value at line 2 column 3"},
      {"CR is not a line break", "[1,\r  x]", "expected value at line 1 column 7"},
  });
}

TEST(JsonReaderSyntax, StringErrors) {
  expect_errors<nlohmann::json>({
      {"unknown escape", "\"\\x\"", "invalid escape at line 1 column 3"},
      {"bad hex digit", "\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"short hex escape at end", "\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"escape at end", "\"\\", "EOF while parsing a string at line 1 column 2"},
      {"leading surrogate alone", "\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"leading surrogate then other escape", "\"\\uD800\\n\"",
       "unexpected end of hex escape at line 1 column 9"},
      {"leading surrogate then non-surrogate", "\"\\uD800\\u0041\"",
       "lone leading surrogate in hex escape at line 1 column 13"},
      {"leading surrogate at end", "\"\\uD83D", "EOF while parsing a string at line 1 column 7"},
      // A trailing surrogate on its own is refused with the same text as an unpaired leading one
      // (the wording the common readers use for it).
      {"trailing surrogate alone", "\"\\uDC00\"",
       "lone leading surrogate in hex escape at line 1 column 7"},
      {"raw control character", "\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"raw line feed", "\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      // Ill-formed UTF-8 is reported once the string has been read, after its closing quote.
      {"bad continuation", "\"\xC3\x28\"", "invalid unicode code point at line 1 column 4"},
      {"lone continuation", "[\"ab\x80\"]", "invalid unicode code point at line 1 column 6"},
      {"overlong slash", "\"\xC0\xAF\"", "invalid unicode code point at line 1 column 4"},
      {"overlong three bytes", "\"\xE0\x80\xAF\"", "invalid unicode code point at line 1 column 5"},
      {"encoded surrogate", "\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"above U+10FFFF", "\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},
      {"truncated sequence", "\"\xE2\x82\"", "invalid unicode code point at line 1 column 4"},
      {"bad key", "{\"\xFF\":1}", "invalid unicode code point at line 1 column 4"},
      {"syntax error after bad byte wins", "\"\xFF\\q\"", "invalid escape at line 1 column 4"},
  });
}

TEST(JsonReaderSyntax, NumberErrors) {
  // Malformed numbers fail at the first byte that cannot continue them, out-of-range ones at their
  // last byte: "[-1e400]" gives column 7, the final 0. In "0x10" the 0 is already a complete
  // value, so x is reported as trailing characters, whereas the digit after the zero in "01" makes
  // the number itself invalid.
  expect_errors<nlohmann::json>({
      {"leading zero", "01", "invalid number at line 1 column 2"},
      {"negative leading zero", "-01", "invalid number at line 1 column 3"},
      {"minus alone", "-", "EOF while parsing a value at line 1 column 1"},
      {"minus letter", "-a", "invalid number at line 1 column 2"},
      {"minus in list", "[-]", "invalid number at line 1 column 3"},
      {"point at end", "1.", "EOF while parsing a value at line 1 column 2"},
      {"point without digits", "1.e5", "invalid number at line 1 column 3"},
      {"point then bracket", "[1.]", "invalid number at line 1 column 4"},
      {"exponent at end", "1e", "EOF while parsing a value at line 1 column 2"},
      {"exponent sign at end", "1e+", "EOF while parsing a value at line 1 column 3"},
      {"exponent letter", "1ex", "invalid number at line 1 column 3"},
      {"plus sign", "+1", "expected value at line 1 column 1"},
      {"leading point", ".5", "expected value at line 1 column 1"},
      {"hex", "0x10", "trailing characters at line 1 column 2"},
      {"NaN", "NaN", "expected value at line 1 column 1"},
      {"Infinity", "-Infinity", "invalid number at line 1 column 2"},
      {"overflow", "1e400", "number out of range at line 1 column 5"},
      {"negative overflow", "[-1e400]", "number out of range at line 1 column 7"},
      {"long overflow", std::string(400, '9'), "number out of range at line 1 column 400"},
  });
}

// Integers without a sign stay unsigned up to 2^64-1 and negative ones stay signed down to -2^63.
// One step past either end, or a fraction or exponent in the text, makes a double. So 1E2 is a
// double although its value is whole. Too small a magnitude is no error: 1e-400 becomes 0, while
// 1e400 is refused.
TEST(JsonReaderSyntax, NumbersKeepTheirKind) {
  struct Case {
    const char* input;
    nlohmann::json::value_t type;
    // Compared as a double, so neighbouring large integers look alike: 18446744073709551615 rounds
    // to 2^64, the same as the row after it. For these rows it is the type field that tells the
    // two apart.
    double value;
  };
  const Case cases[] = {
      {"0", nlohmann::json::value_t::number_unsigned, 0},
      {"18446744073709551615", nlohmann::json::value_t::number_unsigned, 18446744073709551615.0},
      {"18446744073709551616", nlohmann::json::value_t::number_float, 18446744073709551616.0},
      {"-1", nlohmann::json::value_t::number_integer, -1},
      {"-9223372036854775808", nlohmann::json::value_t::number_integer, -9223372036854775808.0},
      {"-9223372036854775809", nlohmann::json::value_t::number_float, -9223372036854775809.0},
      {"1.5", nlohmann::json::value_t::number_float, 1.5},
      {"1E2", nlohmann::json::value_t::number_float, 100},
      {"2.5e-3", nlohmann::json::value_t::number_float, 0.0025},
      {"0.1", nlohmann::json::value_t::number_float, 0.1},
      {"1e-400", nlohmann::json::value_t::number_float, 0},
      {"1.7976931348623157e308", nlohmann::json::value_t::number_float, 1.7976931348623157e308},
      {"4.9406564584124654e-324", nlohmann::json::value_t::number_float, 4.9406564584124654e-324},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto v = parse_value(c.input);
    ASSERT_TRUE(v.has_value()) << v.error().full_text();
    EXPECT_EQ(v->type(), c.type) << "number kind";
    EXPECT_EQ(v->get<double>(), c.value) << "value";
  }
  // The table's comparison through double would also pass for a value rounded to 2^64, so the
  // largest u64 is read back here as an integer, without loss.
  auto exact = parse_value("18446744073709551615");
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max()) << "u64 max";
  // -0 is not an integer: it keeps its sign as a double.
  auto negative_zero = parse_value("-0");
  ASSERT_TRUE(negative_zero.has_value());
  EXPECT_EQ(negative_zero->type(), nlohmann::json::value_t::number_float) << "-0 kind";
  // Negative zero compares equal to zero, so only the sign bit can show that the minus survived.
  EXPECT_TRUE(std::signbit(negative_zero->get<double>())) << "-0 sign";
}

// The expected values are the raw UTF-8 bytes. For the surrogate pair, D83D gives 0x3D << 10 =
// 0xF400 and DE00 gives 0x200; with 0x10000 added that is U+1F600, encoded as F0 9F 98 80. Hex
// digits are accepted in both cases, as the e9 and 20AC rows show.
TEST(JsonReaderSyntax, StringsDecode) {
  struct Case {
    const char* name;
    // Input and value are std::string so that lengths are compared too: a decoded NUL must stay in
    // the middle of a three-byte text and not end it.
    std::string input;
    std::string value;
  };
  const Case cases[] = {
      {"plain", "\"abc\"", "abc"},
      {"empty", "\"\"", ""},
      {"short escapes", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t"},
      {"two-byte escape", "\"\\u00e9\"", "\xC3\xA9"},
      {"three-byte escape", "\"\\u20AC\"", "\xE2\x82\xAC"},
      {"surrogate pair", "\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
      {"escaped NUL", "\"a\\u0000b\"", std::string("a\0b", 3)},
      {"raw UTF-8", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"raw and escaped", "\"x\\ty\xC3\xA9z\"", "x\ty\xC3\xA9z"},
      {"DEL is not a control character", "\"\x7F\"", "\x7F"},
      {"long plain", "\"" + std::string(1000, 'q') + "\"", std::string(1000, 'q')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = parse<std::string>(c.input);
    ASSERT_TRUE(v.has_value()) << v.error().full_text();
    EXPECT_EQ(*v, c.value) << "decoded text";
  }
}

// --- Depth and skipping -------------------------------------------------------------------------

std::string nested_lists(std::size_t levels) {
  // Three levels give "[[[]]]": the innermost list is empty, so the number of opening brackets is
  // exactly the depth. Zero levels give an empty text, which is not a value.
  return std::string(levels, '[') + std::string(levels, ']');
}

// Two levels give {"a":{"a":1}}. Every level puts five bytes before the innermost 1, and the
// expected column in the depth test below relies on that width.
std::string nested_objects(std::size_t levels) {
  std::string out;
  for (std::size_t i = 0; i < levels; ++i)
    out += "{\"a\":";
  out += "1";
  out.append(levels, '}');
  return out;
}

// The limit is tested from both sides: 127 open levels are accepted and the 128th opening bracket
// is refused. Lists and objects are tried separately because both have to count towards it.
TEST(JsonReaderDepth, GenericValuesCountEveryLevel) {
  EXPECT_TRUE(parse_value(nested_lists(127)).has_value()) << "127 lists";
  EXPECT_TRUE(parse_value(nested_objects(127)).has_value()) << "127 objects";

  auto lists = parse_value(nested_lists(128));
  ASSERT_FALSE(lists.has_value()) << "128 lists";
  EXPECT_EQ(lists.error().full_text(), "recursion limit exceeded at line 1 column 128");

  auto objects = parse_value(nested_objects(128));
  ASSERT_FALSE(objects.has_value()) << "128 objects";
  // The first 127 levels take 127 * 5 = 635 bytes, so the brace that opens level 128 stands at
  // column 636.
  EXPECT_EQ(objects.error().full_text(), "recursion limit exceeded at line 1 column 636");

  // Far deeper input fails at the same place, without recursing into it.
  auto deep = parse_value(std::string(1 << 20, '['));
  // The input has no closing bracket at all, so a reader that went on to the end would report an
  // unclosed list. The limit message at column 128 proves that it stopped at the first level too
  // many.
  ASSERT_FALSE(deep.has_value()) << "a million lists";
  EXPECT_EQ(deep.error().full_text(), "recursion limit exceeded at line 1 column 128");
}

// Records have to use up the same depth budget as generic values, with the same boundary and the
// same text. If only lists counted, the records in between would let the nesting go about twice as
// deep.
TEST(JsonReaderDepth, RecordsCountTheirLevels) {
  // Every level of a Tree in array form is one array: the record and its list alternate.
  auto ok = parse<Tree>(nested_lists(127));
  ASSERT_TRUE(ok.has_value()) << ok.error().full_text();
  auto too_deep = parse<Tree>(nested_lists(128));
  ASSERT_FALSE(too_deep.has_value()) << "128 levels";
  EXPECT_EQ(too_deep.error().full_text(), "recursion limit exceeded at line 1 column 128");
}

// A depth of 500 is far past the limit of 127 that applies to values which are read, so this
// passes only if the skip keeps its nesting out of that count. Lists and objects are both nested,
// and one follows the other, so the skip must also return correctly to the outer list.
TEST(JsonReaderDepth, SkippedValuesDoNotCount) {
  // 501 levels under an unknown key, inside a record that is itself one level deep.
  auto r = parse<Single>("{\"deep\":[" + nested_lists(500) + "," + nested_objects(500) +
                         "],\"path\":\"p\"}");
  ASSERT_TRUE(r.has_value()) << r.error().full_text();
  EXPECT_EQ(r->path, "p") << "known key after the skipped one";
}

TEST(JsonReaderDepth, HugeSkippedNestingIsLinearAndFlat) {
  // 64 MiB of input: half opening, half closing brackets under an unknown key. A recursive skip
  // would overflow the stack long before the middle.
  const std::size_t half = std::size_t{32} << 20;
  {
    // The fixed text around the brackets is 17 bytes, so the extra 32 reserved below cover it and
    // the large string is allocated once.
    std::string input = "{\"x\":";
    input.reserve(2 * half + 32);
    input.append(half, '[');
    input.append(half, ']');
    input += ",\"path\":\"p\"}";
    auto r = parse<Single>(input);
    ASSERT_TRUE(r.has_value()) << r.error().full_text();
    // Reading path correctly shows that the skip stopped right after the bracket matching the
    // first one: a skip that ended early or late would leave the reader at the wrong byte and the
    // record would fail.
    EXPECT_EQ(r->path, "p") << "value after the skipped nesting";
  }
  {
    // Unclosed: the skip reaches the end and says so.
    std::string input = "{\"x\":";
    // No closing bracket follows, so the innermost open container is a list, and that is what the
    // message must name. The text is a single line, so the expected column equals its size.
    input.append(2 * half, '[');
    auto r = parse<Single>(input);
    ASSERT_FALSE(r.has_value()) << "unclosed nesting";
    EXPECT_EQ(r.error().full_text(),
              "EOF while parsing a list at line 1 column " + std::to_string(input.size()));
  }
}

TEST(JsonReaderDepth, SkipChecksSyntaxButNotValues) {
  // Skipped values are not evaluated: numbers out of range and ill-formed UTF-8 inside them pass,
  // and their escapes are only checked for form. Their structure is checked as everywhere.
  auto lenient = parse<Single>(
      "{\"x\":[1e400,\"\xFF\",\"\\uDC00\",{\"k\\n\":[true,false,null,-0.5E-3]}],\"path\":\"p\"}");
  ASSERT_TRUE(lenient.has_value()) << lenient.error().full_text();

  // Under an unknown key these give the same texts, counted by the same column rules, as for
  // values that are read. The prefix {"x": is five bytes, so the second digit of 01 is at column
  // 7. If one of the two paths changes its wording or its stopping point, this table and the
  // syntax tables above drift apart.
  expect_errors<Single>({
      {"bad literal", "{\"x\":nul}", "expected ident at line 1 column 9"},
      {"bad number", "{\"x\":01}", "invalid number at line 1 column 7"},
      {"bad escape", "{\"x\":\"\\q\"}", "invalid escape at line 1 column 8"},
      {"control character", "{\"x\":\"\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 6"},
      {"missing comma", "{\"x\":[1 2]}", "expected `,` or `]` at line 1 column 9"},
      {"trailing comma", "{\"x\":{\"a\":1,}}", "trailing comma at line 1 column 13"},
      {"missing colon", "{\"x\":{\"a\" 1}}", "expected `:` at line 1 column 11"},
      {"key must be a string", "{\"x\":{1:1}}", "key must be a string at line 1 column 7"},
      {"unclosed object", "{\"x\":{\"a\":1", "EOF while parsing an object at line 1 column 11"},
      {"nothing", "{\"x\":", "EOF while parsing a value at line 1 column 5"},
  });
}

// --- Records ------------------------------------------------------------------------------------

const char* const full_node =
    R"({"schema":1,"name":"n","label":"L","note":{"version":"v","items":["a","b"],"url":"u"},)"
    R"("leaves":[{"h":"x","s":1,"z":2},["y",3,4]],"counts":{"a":-1}})";

// The one expected record for three sources: the object text above, the array text in the
// ArrayForm test, and the generic value at the end. A new field in Node has to be added here and
// to both texts.
Node expected_full_node() {
  Node n;
  n.schema = 1;
  n.name = "n";
  n.label = "L";
  n.note = Note{"v", {"a", "b"}, "u"};
  // The text writes the first leaf as an object and the second as an array, so this comparison
  // also checks that the two forms may be mixed within one list.
  n.leaves = {Leaf{"x", 1, 2}, Leaf{"y", 3, 4}};
  n.counts = {{"a", -1}};
  return n;
}

TEST(JsonRecords, ObjectForm) {
  auto full = parse<Node>(full_node);
  ASSERT_TRUE(full.has_value()) << full.error().full_text();
  EXPECT_EQ(*full, expected_full_node()) << "every field";

  // Keys in any order, unknown keys skipped whatever they hold, absent optional and defaulted
  // fields left at their initial values.
  auto minimal = parse<Node>(
      "{ \"leaves\" : [], \"x\": {\"schema\": [null, {\"deep\": [[]]}]}, \"name\":\"m\",\n"
      " \"schema\": 4294967295, \"y\": \"\\u00e9\", \"z\": -1.5e3 }");
  ASSERT_TRUE(minimal.has_value()) << minimal.error().full_text();
  // Starts from an untouched Node and sets only the two fields the text gives a value other than
  // the initial one. The comparison thus also catches a skipped key, such as the schema nested
  // under x, leaking into the record.
  Node want;
  want.schema = 4294967295u;
  want.name = "m";
  EXPECT_EQ(*minimal, want) << "minimal node";

  // An optional field may be null; a nested record must be an array or object, never null.
  auto null_label = parse<Node>(R"({"schema":1,"name":"n","label":null,"leaves":[]})");
  ASSERT_TRUE(null_label.has_value()) << null_label.error().full_text();
  EXPECT_FALSE(null_label->label.has_value()) << "null label";

  // Here the initial values are not the zero values of their types, so a reader that cleared
  // absent fields would yield false and an empty text and fail.
  auto tuned = parse<Tuned>("{}");
  ASSERT_TRUE(tuned.has_value());
  EXPECT_EQ(*tuned, (Tuned{true, "direct"})) << "left-out fields keep the record's initial value";
}

TEST(JsonRecords, ObjectFormErrors) {
  // A scalar of the wrong type is read to its end before it is refused, so null gives column 4. A
  // list or map is refused before its bracket is consumed: for "leaves":{} the column is 32, the
  // colon. A repeated field is reported at the closing quote of the second key, before its value.
  // Missing fields are found at the closing brace, and the first one in declared order is named,
  // whatever order the keys came in.
  expect_errors<Node>({
      {"null", "null", "invalid type: null, expected struct Node at line 1 column 4"},
      {"string", " \"n\"", "invalid type: string \"n\", expected struct Node at line 1 column 4"},
      {"number", "12", "invalid type: integer `12`, expected struct Node at line 1 column 2"},
      {"boolean", "true", "invalid type: boolean `true`, expected struct Node at line 1 column 4"},
      {"bad null", "nil", "expected ident at line 1 column 2"},
      {"duplicate", R"({"schema":1,"schema":1})", "duplicate field `schema` at line 1 column 20"},
      {"duplicate with blanks", "{\"leaves\":[],\n\"leaves\" :[]}",
       "duplicate field `leaves` at line 2 column 9"},
      {"missing in declared order", R"({"leaves":[]})",
       "missing field `schema` at line 1 column 13"},
      {"missing second", R"({"leaves":[],"schema":1})", "missing field `name` at line 1 column 24"},
      {"optional is not required", R"({"schema":1,"name":"n"})",
       "missing field `leaves` at line 1 column 23"},
      {"null nested record", R"({"schema":1,"name":"n","note":null,"leaves":[]})",
       "invalid type: null, expected struct Note at line 1 column 34"},
      {"nested error", R"({"schema":1,"name":"n","leaves":[{"h":"x","s":1}]})",
       "missing field `z` at line 1 column 48"},
      {"list expected", R"({"schema":1,"name":"n","leaves":{}})",
       "invalid type: map, expected a sequence at line 1 column 32"},
      {"map expected", R"({"schema":1,"name":"n","leaves":[],"counts":[]})",
       "invalid type: sequence, expected a map at line 1 column 44"},
      {"null list", R"({"schema":1,"name":"n","leaves":null})",
       "invalid type: null, expected a sequence at line 1 column 36"},
      {"text expected", R"({"schema":1,"name":5})",
       "invalid type: integer `5`, expected a string at line 1 column 20"},
      {"null in list of text", R"({"schema":1,"name":"n","leaves":[],"note":{"items":[null]}})",
       "invalid type: null, expected a string at line 1 column 56"},
      {"trailing text", R"({"schema":1,"name":"n","leaves":[]} x)",
       "trailing characters at line 1 column 37"},
  });
  // White space, line feeds included, may follow the record; anything else is trailing characters,
  // as in the last row above.
  auto trailing_blanks = parse<Node>("{\"schema\":1,\"name\":\"n\",\"leaves\":[]} \n\r\t\n");
  EXPECT_TRUE(trailing_blanks.has_value()) << "white space after the record";
  // The mark is refused at its first byte, with the same text as for generic values: it is not
  // treated as white space.
  auto bom = parse<Single>("\xEF\xBB\xBF{\"path\":\"p\"}");
  ASSERT_FALSE(bom.has_value()) << "byte-order mark";
  EXPECT_EQ(bom.error().full_text(), "expected value at line 1 column 1");
}

// In array form position replaces the key, so elements follow the declared order of the fields:
// schema, name, label, note, leaves, counts. Reordering the fields of a record therefore changes
// which arrays it accepts, while the object form would not notice.
TEST(JsonRecords, ArrayForm) {
  auto full =
      parse<Node>(R"([1,"n","L",["v",["a","b"],"u"],[["x",1,2],{"h":"y","s":3,"z":4}],{"a":-1}])");
  ASSERT_TRUE(full.has_value()) << full.error().full_text();
  EXPECT_EQ(*full, expected_full_node()) << "same record as the object form";

  // The optional label still needs its element; the defaulted note may only be left out at the
  // end, since required leaves follow it.
  auto five = parse<Node>(R"([1,"n",null,{},[]])");
  // Five elements fill everything up to leaves. Only counts, the sixth and a defaulted field, is
  // left out. The empty object in fourth place is a note with its initial values.
  ASSERT_TRUE(five.has_value()) << five.error().full_text();
  EXPECT_FALSE(five->label.has_value()) << "null label";

  auto note = parse<Note>("[]");
  ASSERT_TRUE(note.has_value()) << note.error().full_text();
  // All three fields of Note have defaults, so no element is required and even the empty array is
  // complete. Node refuses the same text.
  EXPECT_EQ(*note, Note{}) << "an empty array is an empty note";
  auto note_two = parse<Note>(R"(["v",["i"]])");
  ASSERT_TRUE(note_two.has_value());
  EXPECT_EQ(*note_two, (Note{"v", {"i"}, ""})) << "trailing element left out";

  auto tuned = parse<Tuned>("[false]");
  ASSERT_TRUE(tuned.has_value());
  EXPECT_EQ(*tuned, (Tuned{false, "direct"})) << "missing trailing element keeps its initial value";
}

TEST(JsonRecords, ArrayFormErrors) {
  // The length in the message is the index of the first missing field that needs an element, not
  // the number of elements given. For [1,"n",null] the note at index 3 may take its default, but
  // leaves at index 4 may not, so the text says 4 although three elements were read. An extra
  // element is reported at its own first byte, column 22, while a comma with nothing after it is
  // reported as a trailing comma.
  expect_errors<Node>({
      {"empty", "[]", "invalid length 0, expected struct Node with 6 elements at line 1 column 2"},
      {"optional element missing", R"([1,"n"])",
       "invalid length 2, expected struct Node with 6 elements at line 1 column 7"},
      {"defaulted then required missing", R"([1,"n",null])",
       "invalid length 4, expected struct Node with 6 elements at line 1 column 12"},
      {"one element too many", R"([1,"n",null,{},[],{},7])",
       "trailing characters at line 1 column 22"},
      {"trailing comma", R"([1,"n",null,{},[],{},])", "trailing comma at line 1 column 22"},
      {"wrong element type", R"([1,2])",
       "invalid type: integer `2`, expected a string at line 1 column 4"},
      {"short nested record", R"([1,"n",null,{},[["h",1]]])",
       "invalid length 2, expected struct Leaf with 3 elements at line 1 column 23"},
  });
  // A record with one field checks the wording "1 element" without the plural ending.
  expect_errors<Single>({
      {"singular element", "[]",
       "invalid length 0, expected struct Single with 1 element at line 1 column 2"},
      {"two elements", R"(["a","b"])", "trailing characters at line 1 column 6"},
  });
  // Too few elements cannot happen for Note, since each of its fields may be left out, so only the
  // upper bound is tested: the fourth element starts at column 13.
  expect_errors<Note>({
      {"four elements", R"(["v",[],"u",1])", "trailing characters at line 1 column 13"},
  });
}

// --- Values of fields ---------------------------------------------------------------------------

template <typename T>
void expect_integer_range() {
  using L = std::numeric_limits<T>;
  // The name the reader uses in its messages, such as u8 or i64, is woven into the expected texts
  // below. The literal names in other tests pin some of them down independently of this function.
  const std::string name(detail::integer_name<T>());
  SCOPED_TRACE(name);
  // std::to_string has no overload for the narrow types, which are promoted to int, so an 8-bit
  // limit is printed as digits and not as a character.
  auto max = parse<T>(std::to_string(L::max()));
  ASSERT_TRUE(max.has_value()) << max.error().full_text();
  EXPECT_EQ(*max, L::max()) << "largest value";
  auto min = parse<T>(std::to_string(L::min()));
  ASSERT_TRUE(min.has_value()) << min.error().full_text();
  EXPECT_EQ(*min, L::min()) << "smallest value";

  // Filled at run time because both the texts and the set of cases depend on T: the branches below
  // are chosen at compile time by width and signedness, and the common cases follow.
  std::vector<ErrorCase> cases;
  if constexpr (sizeof(T) < 8) {
    // Widened to 64 bits before adding, so the step past the limit cannot overflow for types of up
    // to four bytes. For u8 this gives 256, refused as an integer value at column 3. The 64-bit
    // types have no wider type to use here and get literals below.
    const std::string above = std::to_string(static_cast<std::int64_t>(L::max()) + 1);
    cases.push_back({"above", above,
                     "invalid value: integer `" + above + "`, expected " + name +
                         " at line 1 column " + std::to_string(above.size())});
  }
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) < 8) {
      // One below the smallest value, again computed in 64 bits: for i8 that is -129, refused at
      // column 4.
      const std::string below = std::to_string(static_cast<std::int64_t>(L::min()) - 1);
      cases.push_back({"below", below,
                       "invalid value: integer `" + below + "`, expected " + name +
                           " at line 1 column " + std::to_string(below.size())});
    } else {
      // 2^63 does not fit i64 but does fit u64, so the reader still holds an integer and complains
      // about its value.
      cases.push_back({"above", "9223372036854775808",
                       "invalid value: integer `9223372036854775808`, expected i64 at line 1 "
                       "column 19"});
      // One below -2^63 fits neither 64-bit type, so the number has already become a double, and
      // the message speaks of the wrong type and shows the rounded value.
      cases.push_back({"below", "-9223372036854775809",
                       "invalid type: floating point `-9.223372036854776e18`, expected i64 at line "
                       "1 column 20"});
    }
  } else {
    // For unsigned types -1 is read as a signed integer first, so it is refused for its value and
    // must not wrap round to the maximum.
    cases.push_back({"negative", "-1",
                     "invalid value: integer `-1`, expected " + name + " at line 1 column 2"});
    if constexpr (sizeof(T) == 8) {
      // 2^64 is past the largest integer the reader can hold, so it arrives as a double, as for
      // the lower end of i64 above.
      cases.push_back({"above", "18446744073709551616",
                       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line "
                       "1 column 20"});
    }
  }
  cases.push_back({"fraction", "1.5",
                   "invalid type: floating point `1.5`, expected " + name + " at line 1 column 3"});
  // How the number is written decides, not its value: 1.0, and 1e2 below, are whole but were read
  // as doubles, and no integer type accepts them.
  cases.push_back({"integral fraction", "1.0",
                   "invalid type: floating point `1.0`, expected " + name + " at line 1 column 3"});
  cases.push_back(
      {"exponent", "1e2",
       "invalid type: floating point `100.0`, expected " + name + " at line 1 column 3"});
  // Follows from -0 being kept as a double: even the signed types refuse it.
  cases.push_back(
      {"negative zero", "-0",
       "invalid type: floating point `-0.0`, expected " + name + " at line 1 column 2"});
  cases.push_back(
      {"quoted", "\"5\"", "invalid type: string \"5\", expected " + name + " at line 1 column 3"});
  cases.push_back({"null", "null", "invalid type: null, expected " + name + " at line 1 column 4"});
  cases.push_back({"boolean", "false",
                   "invalid type: boolean `false`, expected " + name + " at line 1 column 5"});
  // The leading blank is consumed and the bracket is not, hence column 1 for a list that starts at
  // column 2.
  cases.push_back(
      {"list", " []", "invalid type: sequence, expected " + name + " at line 1 column 1"});
  expect_errors<T>(cases);
}

// Each call runs the whole set of cases for its type. A fatal failure in one returns from that
// call only, so the other widths are still checked.
TEST(JsonValues, EveryIntegerWidth) {
  expect_integer_range<std::uint8_t>();
  expect_integer_range<std::uint16_t>();
  expect_integer_range<std::uint32_t>();
  expect_integer_range<std::uint64_t>();
  expect_integer_range<std::int8_t>();
  expect_integer_range<std::int16_t>();
  expect_integer_range<std::int32_t>();
  expect_integer_range<std::int64_t>();
}

TEST(JsonValues, FloatingPointDescriptions) {
  struct Case {
    const char* input;
    const char* shown;
  };
  // The rows bracket the points where the notation changes. Magnitudes from 0.00001 up to just
  // below 1e16 are written out in full, with .0 added to whole numbers; 0.000001 and 1e16 switch
  // to an exponent. The last row is an integer too large for u64, so it is described as a double
  // with the shortest digits that identify it.
  const Case cases[] = {
      {"1000.0", "1000.0"},   {"0.1", "0.1"},
      {"123.456", "123.456"}, {"1e15", "1000000000000000.0"},
      {"1e16", "1e16"},       {"1.5e17", "1.5e17"},
      {"0.0001", "0.0001"},   {"0.00001", "0.00001"},
      {"0.000001", "1e-6"},   {"1.5e-7", "1.5e-7"},
      {"-2.5", "-2.5"},       {"123456789012345678901", "1.2345678901234568e20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // An integer type is asked for only to force the refusal, since the description of the double
    // appears in the error text.
    auto r = parse<std::uint32_t>(c.input);
    ASSERT_FALSE(r.has_value());
    // Cuts the message before ", expected" so that only the description is compared. If that part
    // were absent, find would give npos and the whole message would be compared.
    EXPECT_EQ(r.error().message().substr(0, r.error().message().find(", expected")),
              std::string("invalid type: floating point `") + c.shown + "`")
        << "shortest form";
  }
}

TEST(JsonValues, BooleansAndDoubles) {
  // No conversion between types: 0 is not false and a quoted true is not a boolean.
  expect_errors<bool>({
      {"null", "null", "invalid type: null, expected a boolean at line 1 column 4"},
      {"zero", "0", "invalid type: integer `0`, expected a boolean at line 1 column 1"},
      {"quoted", "\"true\"",
       "invalid type: string \"true\", expected a boolean at line 1 column 6"},
  });
  EXPECT_EQ(parse<bool>(" true "), true) << "true";
  EXPECT_EQ(parse<bool>("false"), false) << "false";
  // The one widening that is allowed: an integer is accepted where a double is wanted, though not
  // the other way round.
  EXPECT_EQ(parse<double>("3"), 3.0) << "integer as double";
  EXPECT_EQ(parse<double>("-2.5e1"), -25.0) << "exponent";
  expect_errors<double>({
      {"quoted", "\"1\"", "invalid type: string \"1\", expected f64 at line 1 column 3"},
  });
  // Lists and maps are refused before the opening bracket is consumed, so with nothing in front of
  // it the column is 0.
  expect_errors<std::string>({
      {"list", "[\"a\"]", "invalid type: sequence, expected a string at line 1 column 0"},
      {"map", "{}", "invalid type: map, expected a string at line 1 column 0"},
  });
  auto quoted = parse<std::uint8_t>("\"a\\\"b\\n\"");
  ASSERT_FALSE(quoted.has_value());
  // The string is decoded first and escaped again for the message. Column 8 counts the bytes of
  // the input, where both escapes take two bytes.
  EXPECT_EQ(quoted.error().message(),
            "invalid type: string \"a\\\"b\\n\", expected u8 at line 1 column 8")
      << "quotation mark and line feed escaped in the description";
}

TEST(JsonValues, MapsKeepTheLaterValue) {
  // Repeated keys are allowed in a map, whereas a record refuses a repeated field as a duplicate.
  auto m = parse<std::map<std::string, int>>(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(m.has_value()) << m.error().full_text();
  EXPECT_EQ(*m, (std::map<std::string, int>{{"a", 2}, {"b", 3}})) << "later value kept";

  auto nested = parse<std::map<std::string, std::map<std::string, Leaf>>>(
      R"({"stable":{"x":["h",1,2]},"stable":{"y":{"h":"i","s":3,"z":4}}})");
  ASSERT_TRUE(nested.has_value()) << nested.error().full_text();
  ASSERT_EQ(nested->size(), 1u) << "one channel";
  // The second "stable" map takes the place of the first and is not merged into it, so x from the
  // first one is gone.
  EXPECT_EQ(nested->at("stable").count("x"), 0u) << "first map replaced whole";
  EXPECT_EQ(nested->at("stable").at("y"), (Leaf{"i", 3, 4})) << "second map";

  auto bad = parse<std::map<std::string, int>>(R"({"a":null})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().full_text(), "invalid type: null, expected i32 at line 1 column 9");
}

TEST(JsonValues, GenericValues) {
  auto v = parse_value(R"({"b":[1,-2,1.5,"s",true,null,{}],"a":{"x":1,"x":{"y":2}},"b":0})");
  ASSERT_TRUE(v.has_value()) << v.error().full_text();
  // Replacement is whole at every level: the list under b gives way to 0, and the inner x changes
  // from a number to an object.
  EXPECT_EQ(v->dump(), R"({"a":{"x":{"y":2}},"b":0})") << "last value of each key, keys sorted";

  auto keys = parse_value("{\"z\":1,\"\xC3\xA9\":2,\"B\":3,\"a\":4,\"\":5}");
  ASSERT_TRUE(keys.has_value());
  std::vector<std::string> order;
  for (const auto& [k, e] : keys->items())
    order.push_back(k);
  // Keys are ordered by their bytes, not by alphabet: the empty key first, then B (0x42), a
  // (0x61), z (0x7A), and last the two-byte letter that starts with 0xC3.
  EXPECT_EQ(order, (std::vector<std::string>{"", "B", "a", "z", "\xC3\xA9"})) << "byte order";

  // Goes through a generic value instead of straight from text and must give the same record,
  // including the leaf written as an array. The temporary value lives until the end of this full
  // expression, so it outlasts the call.
  auto record = from_value<Node>(*parse_value(full_node));
  ASSERT_TRUE(record.has_value()) << record.error().full_text();
  EXPECT_EQ(*record, expected_full_node()) << "record from a generic value";

  // Parsing to a generic value has already dropped the first path, so from_value cannot see that
  // the key was repeated. Read directly as a record, a repeated field is an error.
  auto repeated = from_value<Single>(*parse_value(R"({"path":"a","path":"b"})"));
  ASSERT_TRUE(repeated.has_value()) << "a generic value holds each key once";
  EXPECT_EQ(repeated->path, "b") << "last value";
}

}  // namespace
}  // namespace quarvel::json
