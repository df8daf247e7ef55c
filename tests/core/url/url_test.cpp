// The URL parser on a table of cases, each also checked against the reference parser of node.
#include "core/url/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/core/url/node_oracle.hpp"

namespace quarvel::url {
namespace {

constexpr const char* base_url = "https://site.example/news/list?page=2#top";

struct Case {
  std::string input;
  bool with_base;
  std::optional<std::string> href;  // none: does not parse
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"HTTPS://Site.EXAMPLE/A", false, "https://site.example/A"},
      {"  https://site.example/a  ", false, "https://site.example/a"},
      {"ht\ttp\ns://si\rte.example/a\tb", false, "https://site.example/ab"},
      {"https:\\\\evil\\x", false, "https://evil/x"},
      {"https:evil/x", false, "https://evil/x"},
      {"https://user:pw@site.example/", false, "https://user:pw@site.example/"},
      {"https://a@b@site.example/", false, "https://a%40b@site.example/"},
      {"https://:pw@site.example/", false, "https://:pw@site.example/"},
      {"https://@site.example/", false, "https://site.example/"},
      {"https://site.example@evil/", false, "https://site.example@evil/"},
      {"https://site.example:443/a", false, "https://site.example/a"},
      {"https://site.example:0443/a", false, "https://site.example/a"},
      {"https://site.example:8443/a", false, "https://site.example:8443/a"},
      {"http://site.example:80/", false, "http://site.example/"},
      {"http://site.example:65535/", false, "http://site.example:65535/"},
      {"http://site.example:65536/", false, std::nullopt},
      {"http://site.example:8x/", false, std::nullopt},
      {"http://site.example:/", false, "http://site.example/"},
      {"http://127.1/", false, "http://127.0.0.1/"},
      {"http://0x7f.1/", false, "http://127.0.0.1/"},
      {"http://0177.0.0.1/", false, "http://127.0.0.1/"},
      {"http://2130706433/", false, "http://127.0.0.1/"},
      {"http://127.0.0.1./", false, "http://127.0.0.1/"},
      {"http://256.0.0.1/", false, std::nullopt},
      {"http://1.2.3.4.5/", false, std::nullopt},
      {"http://4294967296/", false, std::nullopt},
      {"http://09.1/", false, std::nullopt},
      {"http://a.09/", false, std::nullopt},
      {"http://1.2.x/", false, "http://1.2.x/"},
      {"http://%41.example/", false, "http://a.example/"},
      {"http://a%20b/", false, std::nullopt},
      {"http://a<b/", false, std::nullopt},
      {"https:///x", false, "https://x/"},
      {"https://", false, std::nullopt},
      {"https://x/a/./b/../c", false, "https://x/a/c"},
      {"https://x/a/%2e%2E/b", false, "https://x/b"},
      {"https://x/a/.%2e", false, "https://x/"},
      {"https://x/a/%2e/", false, "https://x/a/"},
      {"https://x/../../a", false, "https://x/a"},
      {"https://x/a b?c d#e f", false, "https://x/a%20b?c%20d#e%20f"},
      {"https://x/\xc3\xa9?\xc3\xa9#\xc3\xa9", false, "https://x/%C3%A9?%C3%A9#%C3%A9"},
      {"https://x/{}^`?'\"<>`#`<>", false, "https://x/%7B%7D^%60?%27%22%3C%3E`#%60%3C%3E"},
      {"foo://x/?'", false, "foo://x/?'"},
      {"https://x/%zz%41", false, "https://x/%zz%41"},
      {"javascript:alert(1)", false, "javascript:alert(1)"},
      {"JavaScript:void 0", false, "javascript:void 0"},
      {"mailto:Someone@Site.example", false, "mailto:Someone@Site.example"},
      {"foo://Host.Name:99/p", false, "foo://Host.Name:99/p"},
      {"foo://a b/", false, std::nullopt},
      {"file:///etc/passwd", false, "file:///etc/passwd"},
      {"file://localhost/etc", false, "file:///etc"},
      {"file:c:\\x\\..\\y", false, "file:///c:/y"},
      {"https://b\xc3\xbc.example/", false, std::nullopt},
      {"https://xn--bcher-kva.example/", false, std::nullopt},
      {"https://[::1]/", false, std::nullopt},
      {"news", false, std::nullopt},
      {"/news", false, std::nullopt},
      {"/account?from=launcher", true, "https://site.example/account?from=launcher"},
      {"/a/../b/%2e%2e/c", true, "https://site.example/c"},
      {"/x#y", true, "https://site.example/x#y"},
      {"//other.example/x", true, "https://other.example/x"},
      {"/\\other.example/x", true, "https://other.example/x"},
      {"?q", true, "https://site.example/news/list?q"},
      {"#f", true, "https://site.example/news/list?page=2#f"},
      {"item", true, "https://site.example/news/item"},
      {"", true, "https://site.example/news/list?page=2"},
      {"http:x", true, "http://x/"},
      {"https:x", true, "https://site.example/news/x"},
  };
  return table;
}

TEST(UrlParse, Table) {
  const auto base = parse(base_url);
  ASSERT_TRUE(base) << base.error().full_text();
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.input);
    const auto url = parse(c.input, c.with_base ? &*base : nullptr);
    if (!c.href) {
      EXPECT_FALSE(url) << url->serialize();
      continue;
    }
    ASSERT_TRUE(url) << url.error().full_text();
    EXPECT_EQ(url->serialize(), *c.href);
  }
}

// The table's expectations are the reference parser's too (except where ours refuses on purpose:
// non-ASCII, Punycode and IPv6 hosts).
TEST(UrlParse, TableAgreesWithTheReferenceParser) {
  if (!testing::node_available())
    GTEST_SKIP() << "node is not installed";
  std::vector<testing::OracleCase> batch;
  std::vector<const Case*> checked;
  for (const auto& c : cases()) {
    if (c.input.find("\xc3\xbc") != std::string::npos ||
        c.input.find("xn--") != std::string::npos || c.input.find('[') != std::string::npos)
      continue;
    batch.push_back({c.input, c.with_base ? std::optional<std::string>(base_url) : std::nullopt});
    checked.push_back(&c);
  }
  const auto hrefs = testing::node_hrefs(batch);
  ASSERT_TRUE(hrefs) << "node did not run";
  ASSERT_EQ(hrefs->size(), checked.size());
  for (std::size_t i = 0; i < checked.size(); ++i) {
    SCOPED_TRACE(checked[i]->input);
    EXPECT_EQ((*hrefs)[i], checked[i]->href);
  }
}

TEST(UrlParse, PartsAndErrors) {
  const auto url = parse("https://us%65r:p%40ss@Site.Example:8443/a?b#c");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "us%65r");
  EXPECT_EQ(url->password, "p%40ss");
  EXPECT_EQ(url->host, "site.example");
  EXPECT_EQ(url->port, 8443);
  EXPECT_TRUE(url->has_credentials());
  const auto opaque = parse("javascript:x");
  ASSERT_TRUE(opaque);
  EXPECT_FALSE(opaque->host.has_value());
  EXPECT_TRUE(opaque->opaque_path);
  const auto bad = parse("news");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::parse);
  EXPECT_EQ(bad.error().message(), "invalid URL news: missing scheme");
  EXPECT_FALSE(parse("https://x/\xff"));
}

TEST(SameOrigin, DefaultPortsHostsAndSchemes) {
  struct Pair {
    const char* a;
    const char* b;
    bool same;
  };
  const Pair pairs[] = {
      {"https://site.example", "https://site.example:443/x?y", true},
      {"https://site.example", "https://SITE.example/", true},
      {"https://site.example", "https://site.example:8443/", false},
      {"https://site.example", "http://site.example/", false},
      {"http://site.example", "http://site.example:80/", true},
      {"http://localhost:3000", "http://localhost:3000/a", true},
      {"http://localhost:3000", "http://localhost/", false},
      {"https://site.example", "https://other.example/", false},
      {"foo://h", "foo://h:1/", false},
      {"foo://h/", "foo://h/x", true},
      {"javascript:a", "javascript:b", true},
      {"javascript:a", "foo://h/", false},
      {"http://127.1/", "http://127.0.0.1:80/", true},
  };
  for (const auto& p : pairs) {
    SCOPED_TRACE(std::string(p.a) + " vs " + p.b);
    const auto a = parse(p.a);
    const auto b = parse(p.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(same_origin(*a, *b), p.same);
    EXPECT_EQ(same_origin(*b, *a), p.same);
  }
}

TEST(PercentEncode, Sets) {
  EXPECT_EQ(percent_encode("a b\"#<>?`{}^'", EncodeSet::path), "a%20b%22%23%3C%3E%3F%60%7B%7D^'");
  EXPECT_EQ(percent_encode("a b\"#<>'", EncodeSet::query), "a%20b%22%23%3C%3E'");
  EXPECT_EQ(percent_encode("'", EncodeSet::special_query), "%27");
  EXPECT_EQ(percent_encode(" \"<>`#", EncodeSet::fragment), "%20%22%3C%3E%60#");
  EXPECT_EQ(percent_encode("/:;=@[\\]|", EncodeSet::userinfo), "%2F%3A%3B%3D%40%5B%5C%5D%7C");
  EXPECT_EQ(percent_encode(std::string("\x01 \x7f\xc3\xa9", 5), EncodeSet::c0_control),
            "%01 %7F%C3%A9");
}

}  // namespace
}  // namespace quarvel::url
