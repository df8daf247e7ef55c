// The app scheme's answers: the path rules, the fall-backs, the content types and the policy.
#include "app/context/page_request.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "app/context/app_context.hpp"

namespace quarvel::context {
namespace {

TEST(PageRequestTest, PathRulesAndFallbacks) {
  struct Case {
    std::string_view path;
    std::string_view served;
  };
  // The candidates are tried in order until one is stored: "/sub/" loses its "/" to become "/sub",
  // which is no file, then "/sub.html" is none either, and "/sub/index.html" is served. When all
  // of them fail, the start document answers.
  const Case cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/app.js", "/app.js"},
      {"/art/pic.svg", "/art/pic.svg"},
      {"/art/pic.svg/", "/art/pic.svg"},     // one trailing "/" dropped
      {"/lib//util.js", "/lib/util.js"},     // empty components left out
      {"/./lib/./util.js", "/lib/util.js"},  // "." left out
      {"//app.js", "/app.js"},
      {"/%41.txt", "/A.txt"},              // escapes decoded
      {"/%2541.txt", "/%41.txt"},          // decoded exactly once
      {"/lib%2Futil.js", "/lib/util.js"},  // an escaped "/" separates too
      {"/%zz.txt", "/index.html"},         // a broken escape stays as it is
      {"/docs", "/docs.html"},             // ".html" added
      {"/sub", "/sub/index.html"},         // "/index.html" added
      {"/sub/", "/sub/index.html"},
      {"/both", "/both.html"},         // ".html" is tried before "/index.html"
      {"/Index.html", "/index.html"},  // another case is missing: the start document
      {"/missing.webp", "/index.html"},
      {"/../index.html", "/index.html"},  // ".." never names a stored file
      {"/app.js%00", "/index.html"},
  };
  const PageFiles& files = embedded_page_files();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // There is an answer for each row, even for a path that names nothing, so a wrong address
    // shows the start page and not an error.
    auto r = serve_page(files, c.path);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->key, c.served);
    // value() throws when the expected name is not stored, so a mistyped row fails here and cannot
    // match by accident.
    EXPECT_EQ(r->body, files.file(c.served).value());
  }
}

// page_key gets no table, so these keys show the path clean-up alone: "/a/b" need not exist, and
// no ".html" or "/index.html" is tried.
TEST(PageRequestTest, KeysOfThePathRules) {
  EXPECT_EQ(page_key(""), "/index.html");
  EXPECT_EQ(page_key("/"), "/index.html");
  EXPECT_EQ(page_key("//"), "/index.html") << "only one trailing / dropped, then none left";
  EXPECT_EQ(page_key("/a/b/"), "/a/b");
  // One trailing "/" is dropped, which leaves "/a/", and the empty component after "a" is then
  // left out.
  EXPECT_EQ(page_key("/a//"), "/a");
  EXPECT_EQ(page_key("/a%20b"), "/a b");
  // An escape needs two hex digits; with one the text is kept as written.
  EXPECT_EQ(page_key("/a%2"), "/a%2");
}

TEST(PageRequestTest, AddressPathTakesThePartBeforeQueryAndFragment) {
  EXPECT_EQ(address_path("quarvel://app/index.html"), "/index.html");
  // The escape is still in the result. Decoding belongs to page_key, and doing it here as well
  // would turn "%2541" into "A" where "%41" is meant.
  EXPECT_EQ(address_path("quarvel://app/a%20b.txt?x=1#y"), "/a%20b.txt");
  // An address without a path gives an empty text, not "/"; page_key turns both into
  // "/index.html".
  EXPECT_EQ(address_path("quarvel://app"), "");
  EXPECT_EQ(address_path("quarvel://app?x"), "");
  EXPECT_EQ(address_path("quarvel://app/"), "/");
}

TEST(PageRequestTest, ContentTypes) {
  EXPECT_EQ(content_type("/art/pic.svg"), "image/svg+xml");
  EXPECT_EQ(content_type("/index.html"), "text/html");
  EXPECT_EQ(content_type("/app.js"), "text/javascript");
  EXPECT_EQ(content_type("/launcher.css"), "text/css");
  EXPECT_EQ(content_type("/art/city_blue.webp"), "image/webp");
  EXPECT_EQ(content_type("/fonts/UbuntuSans-VF.ttf"), "font/ttf");
  EXPECT_EQ(content_type("/A.txt"), "text/plain");
  // A name without an extension gets the general binary type.
  EXPECT_EQ(content_type("/blob"), "application/octet-stream");
}

TEST(PageRequestTest, EveryResponseCarriesThePolicyWithSelfAndTheScriptHashes) {
  const PageFiles& files = embedded_page_files();
  for (std::string_view path : {"/index.html", "/app.js", "/art/pic.svg"}) {
    SCOPED_TRACE(path);
    auto r = serve_page(files, path);
    ASSERT_TRUE(r.has_value());
    std::string expected = std::string(security_policy) + "; script-src 'self'";
    // The hashes are appended in the order hashes_for returns them, so the header has to keep that
    // order too.
    for (auto h : files.hashes_for(r->key)) {
      expected += " " + std::string(h);
    }
    EXPECT_EQ(r->policy, expected);
  }
  // The comparison above has security_policy on both sides and would follow any change to it, so
  // the text is also pinned here word for word.
  EXPECT_EQ(security_policy,
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
            "font-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
            "frame-ancestors 'none'");
}

// What the page may do beyond its own files: every directive of the served header, each once,
// for the document and for its other files alike.
TEST(PageRequestTest, TheServedPolicyRefusesObjectsBasesFormsAndFraming) {
  const PageFiles& files = embedded_page_files();
  struct Case {
    const char* directive;
    const char* value;
  };
  const std::vector<Case> cases = {
      {"default-src", "'self'"},
      {"img-src", "'self' data:"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"font-src", "'self'"},
      {"object-src", "'none'"},
      {"base-uri", "'none'"},
      {"form-action", "'none'"},
      {"frame-ancestors", "'none'"},
  };
  for (std::string_view path : {"/index.html", "/app.js"}) {
    auto r = serve_page(files, path);
    ASSERT_TRUE(r.has_value()) << path;
    std::map<std::string, std::string> directives;
    std::size_t count = 0;
    // Each round cuts one directive off the front. The last has no "; " behind it, so find gives
    // npos, substr takes all that is left, and the emptied rest ends the loop.
    for (std::string_view rest = r->policy; !rest.empty();) {
      const std::size_t semi = rest.find("; ");
      std::string_view one = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 2);
      const std::size_t space = one.find(' ');
      // The value is everything after the first space: "img-src 'self' data:" splits into
      // "img-src" and "'self' data:".
      directives[std::string(one.substr(0, space))] = std::string(one.substr(space + 1));
      ++count;
    }
    // The map holds a name once, so a repeated directive raises the count but not the size. This
    // has to come before the lookups below, because operator[] adds an entry for a name it does
    // not find.
    EXPECT_EQ(count, directives.size()) << path << ": a directive named twice";
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path) + " " + c.directive);
      // A directive that is absent reads as an empty value and so fails the comparison.
      EXPECT_EQ(directives[c.directive], c.value) << r->policy;
    }
    // The script hashes follow 'self' and depend on the page's files, so only the start is
    // compared here.
    EXPECT_TRUE(directives["script-src"].starts_with("'self'")) << r->policy;
    // The listed directives and script-src are the whole set; a further one in the header fails
    // here until it is added to the table.
    EXPECT_EQ(directives.size(), cases.size() + 1) << r->policy;
  }
}

}  // namespace
}  // namespace quarvel::context
