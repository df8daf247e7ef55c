// The writers: byte-exact compact and pretty forms, declared and sorted key order, escaping, bad
// UTF-8, left-out keys, and round trips through the reader.
#include "core/json/writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/reader.hpp"
#include "tests/core/json/test_records.hpp"

namespace quarvel::json {
namespace {

using testing::Leaf;
using testing::Node;
using testing::Note;
using testing::Tuned;

// Builds one filled Node and checks the text the writers make from it and from small hand-made
// values. A record is written with write_record_compact or write_record_pretty, or is first turned
// into an Ordered or Sorted value that write_compact and write_pretty take. The round-trip test
// sends text back through parse and parse_value and compares with the records' own operator==. The
// sample leaves label absent and url empty and gives counts its "z" before its "a", so one exact
// text shows both omission rules and the key order of std::map.
Node sample_node() {
  Node n;
  n.schema = 1;
  n.name = "game";
  n.note = Note{"1.0", {"first", "second"}, ""};
  // The second s is 2^64 - 1, the largest uint64_t: a detour through a signed integer or a double
  // would change its digits.
  n.leaves = {Leaf{"ab", 10, 4}, Leaf{"cd", 18446744073709551615u, 0}};
  n.counts = {{"z", 1}, {"a", -2}};
  return n;
}

TEST(JsonWriter, RecordCompactInDeclaredOrder) {
  EXPECT_EQ(write_record_compact(sample_node()),
            R"({"schema":1,"name":"game","note":{"version":"1.0","items":["first","second"]},)"
            R"("leaves":[{"h":"ab","s":10,"z":4},{"h":"cd","s":18446744073709551615,"z":0}],)"
            R"("counts":{"a":-2,"z":1}})")
      << "absent label and empty url left out; map keys in their order";
}

TEST(JsonWriter, RecordPretty) {
  Node n;
  n.schema = 2;
  n.name = "x";
  n.label = "L";
  // An empty version and an empty items list are still written, as "" and []. Being defaulted does
  // not drop a key; only url carries an omission rule, and "u" is not empty.
  n.note = Note{"", {}, "u"};
  EXPECT_EQ(write_record_pretty(n),
            "{\n"
            "  \"schema\": 2,\n"
            "  \"name\": \"x\",\n"
            "  \"label\": \"L\",\n"
            "  \"note\": {\n"
            "    \"version\": \"\",\n"
            "    \"items\": [],\n"
            "    \"url\": \"u\"\n"
            "  },\n"
            "  \"leaves\": [],\n"
            "  \"counts\": {}\n"
            "}")
      << "two-space indent, empty lists as [], no final line feed";

  // motion equals the starting value that json_initial gives a Tuned, and its key is written all
  // the same.
  Tuned t{true, "relay"};
  EXPECT_EQ(write_record_pretty(t), "{\n  \"motion\": true,\n  \"route\": \"relay\"\n}");
}

TEST(JsonWriter, AbsentOptionalIsNullUnlessLeftOut) {
  // No record stands around this value, so there is no omitted_when_absent rule to drop it and
  // null is what remains.
  Ordered with_null = to_ordered(std::optional<std::string>{});
  EXPECT_EQ(write_compact(with_null), "null") << "absent value";
  // An absent list element has to keep its place as null, since dropping it would shift the
  // elements after it.
  std::vector<std::optional<int>> list = {1, std::nullopt};
  EXPECT_EQ(write_compact(to_ordered(list)), "[1,null]") << "absent element";
}

TEST(JsonWriter, SortedObjectsUseByteOrder) {
  Sorted v = Sorted::object();
  v["z"] = 1;
  // This key starts with byte 0xC3, which sorts after "z" (0x7A) only when bytes compare as
  // unsigned. "B" (0x42) comes before "a" (0x61), and "a" before the longer "ab".
  v["\xC3\xA9"] = 2;
  v["B"] = 3;
  v["a"] = Sorted::array({true, nullptr, 1.5});
  v["ab"] = Sorted::object();
  EXPECT_EQ(write_compact(v), "{\"B\":3,\"a\":[true,null,1.5],\"ab\":{},\"z\":1,\"\xC3\xA9\":2}");
  // Parsing into Sorted puts "a" before "b" although the text has them the other way round. The
  // empty object stays on one line, while [2] opens over three.
  EXPECT_EQ(write_pretty(Sorted::parse(R"({"b":[1,[2]],"a":{}})")),
            "{\n  \"a\": {},\n  \"b\": [\n    1,\n    [\n      2\n    ]\n  ]\n}")
      << "nested pretty form";

  // A record as a generic value: its keys sorted too.
  EXPECT_EQ(write_compact(to_sorted(Leaf{"h", 1, 2})), R"({"h":"h","s":1,"z":2})");
  EXPECT_EQ(write_compact(to_sorted(Tuned{false, "direct"})),
            R"({"motion":false,"route":"direct"})");
}

TEST(JsonWriter, Escaping) {
  struct Case {
    const char* name;
    std::string text;
    std::string written;
  };
  // The written forms include the surrounding quotes. The control text needs its length of 3, or
  // the leading NUL would end it at once. The cut E2 82 is a valid start of a longer sequence and
  // becomes one U+FFFD; in ED A0 80 no two bytes belong together, so it becomes three.
  const Case cases[] = {
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other control characters", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"DEL and slash raw", "\x7f/", "\"\x7f/\""},
      {"UTF-8 raw", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"Windows path", "C:\\Games\\QUARVEL", R"("C:\\Games\\QUARVEL")"},
      {"script stays text", "</script><b>", "\"</script><b>\""},
      {"bad byte replaced",
       "a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"truncated sequence replaced", "a\xE2\x82", "\"a\xEF\xBF\xBD\""},
      {"encoded surrogate replaced", "\xED\xA0\x80z", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz\""},
      // Long enough that the escaped bytes, the blank, DEL and a multi-byte character stand in
      // the middle of whole 16-byte blocks of the scan.
      {"escapes inside long runs",
       std::string(17, 'a') + "\x1f" + std::string(16, 'b') + "\"\\ \x7f\xC3\xA9" +
           std::string(16, ' ') + "\x01",
       "\"" + std::string(17, 'a') + R"(\u001f)" + std::string(16, 'b') + R"(\"\\ )" +
           "\x7f\xC3\xA9" + std::string(16, ' ') + R"(\u0001")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_compact(Ordered(c.text)), c.written) << "ordered";
    EXPECT_EQ(write_compact(Sorted(c.text)), c.written) << "sorted";
    EXPECT_EQ(write_pretty(Ordered(c.text)), c.written) << "pretty";
    std::string direct;
    append_string(direct, c.text);
    EXPECT_EQ(direct, c.written) << "direct";
  }
}

TEST(JsonWriter, RoundTrips) {
  const Node n = sample_node();
  // The ASSERT after each parse leaves the test on failure, so the result is dereferenced only
  // when it holds a value.
  auto compact = parse<Node>(write_record_compact(n));
  ASSERT_TRUE(compact.has_value()) << compact.error().full_text();
  EXPECT_EQ(*compact, n) << "compact form reads back";
  auto pretty = parse<Node>(write_record_pretty(n));
  ASSERT_TRUE(pretty.has_value()) << pretty.error().full_text();
  EXPECT_EQ(*pretty, n) << "pretty form reads back";

  Node odd = n;
  // The length counts bytes: 01, the quote, the backslash, the line feed, C3, A9 and 7F make 7.
  odd.name = std::string("\x01\"\\\n\xC3\xA9\x7f", 7);
  // An empty label is present, so its key must be written; if it were left out, it would read back
  // as absent and the comparison would fail.
  odd.label = "";
  auto odd_back = parse<Node>(write_record_compact(odd));
  ASSERT_TRUE(odd_back.has_value()) << odd_back.error().full_text();
  EXPECT_EQ(*odd_back, odd) << "escaped texts and an empty label read back";

  const std::string generic =
      R"({"a":[1,-1,1.5,1e-7,18446744073709551615,-9223372036854775808,"\u00e9\ud83d\ude00"],)"
      R"("b":{"c":null,"d":false}})";
  auto v = parse_value(generic);
  ASSERT_TRUE(v.has_value()) << v.error().full_text();
  auto again = parse_value(write_compact(*v));
  ASSERT_TRUE(again.has_value()) << again.error().full_text();
  EXPECT_EQ(*again, *v) << "generic value reads back";
  EXPECT_EQ(write_compact(*again), write_compact(*v)) << "same text twice";
}

// The direct string writer writes each text exactly as the generic writers do: every control
// character, the two escaped characters, multi-byte UTF-8 and ill-formed bytes (U+FFFD).
TEST(JsonWriter, AppendStringMatchesTheGenericWriter) {
  // The expected text comes from write_compact and not from a literal, so this test shows only
  // that both writers agree; the Escaping table pins down the text itself.
  std::vector<std::string> texts = {
      "",
      "plain/path.bin",
      "q\"uote and back\\slash",
      "\x7f del stays",
      "ünïcode ✓ 𝄞",
      "lone \x80 continuation",
      "overlong \xC0\x80",
      "surrogate \xED\xA0\x80",
      "cut \xE2\x82",
      "beyond \xF4\x90\x80\x80 and \xF5",
      "ends in \xC3",
  };
  // Appending one char at a time keeps the NUL, which would end a plain literal.
  std::string controls;
  for (int c = 0; c < 0x20; ++c)
    controls += static_cast<char>(c);
  texts.push_back(controls);
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // Starting from a filled string shows that append_string adds at the end and leaves what is
    // there alone.
    std::string out = "prefix,";
    append_string(out, text);
    EXPECT_EQ(out, "prefix," + write_compact(Ordered(text)));
  }
  // The three numbers run together without a separator: "0", "7" and the twenty digits of 2^64 -
  // 1. Zero must give one digit, not none.
  std::string digits;
  for (const std::uint64_t n : {0ull, 7ull, 18446744073709551615ull})
    append_unsigned(digits, n);
  EXPECT_EQ(digits, "0718446744073709551615");
}

}  // namespace
}  // namespace quarvel::json
