// A bounded differential run: generated inputs parsed by the launcher's parser and by node's.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "core/url/url.hpp"
#include "tests/core/url/node_oracle.hpp"

namespace quarvel::url {
namespace {

constexpr std::size_t input_count = 4000;
constexpr const char* base_url = "https://site.example/a/b?q=1#f";

// Pieces that hit the parser's rules; hosts stay ASCII, without brackets or Punycode, which the
// launcher refuses on purpose.
const std::vector<std::vector<std::string>>& pieces() {
  static const std::vector<std::vector<std::string>> p = {
      {"", "http:", "https:", "HTTPS:", "hTTp:", "file:", "javascript:", "foo:", "ws:", "a+b:",
       " https:", "\thttp:"},
      {"", "//", "/", "\\\\", "/\\", "///", "\\", "//\\"},
      {"", "", "", "user@", "u:p@", "@", ":@", "a@b@", "%41:%42@", "u\tser@", "a b@"},
      {"",           "site.example", "Site.EXAMPLE", "127.1", "0x7f.1",    "0177.1",  "127.0.0.1",
       "1.2.3.4.5",  "256.1",        "%41.com",      "a%2eb", "localhost", "0",       "4294967295",
       "4294967296", "09",           "1.09",         "0x",    "0xg",       "a.1",     "1.a",
       "x..y",       "a%20b",        "a^b",          "a|b",   "h\nst",     "1.2.3.4."},
      {"", "", ":", ":80", ":443", ":0", ":65535", ":65536", ":08", ":x", ":8443", "::"},
      {"", "/", "/a/../b", "/%2e%2E/", "/./x", "/a b", "/\xc3\xa9", "/%zz", "/.%2e/x", "\\x\\y",
       "/a\tb", "/{}", "/^`", "/c:/x", "/C|/y", "/..", "/.", "x/../.."},
      {"", "", "?a=b&c", "?'", "?\xc3\xa9 <>", "?#", "?a\"b", "?`"},
      {"", "", "#x", "#`a b", "#\xc3\xa9", "#<>", "##"},
  };
  return p;
}

// node 20's parser departs from the standard on dot segments outside the web schemes (it drops the
// "/" of a path that ".." emptied in "foo://h/..", and takes "u:p@h" for a drive letter in
// "file:///u:p@h/.."). The launcher opens web links only, so those inputs are not compared.
bool reference_departs(const Url& ours, std::string_view input) {
  const bool web = is_special_scheme(ours.scheme) && ours.scheme != "file";
  std::string lower(input);
  for (char& c : lower)
    c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return !web && (lower.find("..") != lower.npos || lower.find(".%2e") != lower.npos);
}

std::vector<testing::OracleCase> generate() {
  std::mt19937 rng(20261216);  // fixed: every run checks the same inputs
  std::vector<testing::OracleCase> out;
  for (std::size_t i = 0; i < input_count; ++i) {
    std::string input;
    for (const auto& choices : pieces())
      input += choices[std::uniform_int_distribution<std::size_t>(0, choices.size() - 1)(rng)];
    const bool with_base = i % 3 == 0;
    out.push_back({input, with_base ? std::optional<std::string>(base_url) : std::nullopt});
  }
  return out;
}

TEST(UrlDifferential, GeneratedInputsAgreeWithTheReferenceParser) {
  if (!testing::node_available())
    GTEST_SKIP() << "node is not installed";
  const auto inputs = generate();
  const auto expected = testing::node_hrefs(inputs);
  ASSERT_TRUE(expected) << "node did not run";
  ASSERT_EQ(expected->size(), inputs.size());
  const auto base = parse(base_url);
  ASSERT_TRUE(base);
  std::size_t mismatches = 0;
  std::size_t parsed = 0;
  std::size_t skipped = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto ours = parse(inputs[i].input, inputs[i].base ? &*base : nullptr);
    const std::optional<std::string> href =
        ours ? std::optional<std::string>(ours->serialize()) : std::nullopt;
    parsed += href ? 1 : 0;
    if (ours && reference_departs(*ours, inputs[i].input)) {
      ++skipped;
      continue;
    }
    if (href != (*expected)[i] && ++mismatches <= 20) {
      ADD_FAILURE() << "input \"" << inputs[i].input << "\"" << (inputs[i].base ? " on base" : "")
                    << ": ours " << href.value_or("<fails>") << ", reference "
                    << (*expected)[i].value_or("<fails>");
    }
  }
  EXPECT_EQ(mismatches, 0u);
  // The generator must reach both outcomes often, or the run proves little.
  EXPECT_GT(parsed, input_count / 4);
  EXPECT_LT(parsed, input_count - input_count / 10);
  EXPECT_LT(skipped, input_count / 10);
}

}  // namespace
}  // namespace quarvel::url
