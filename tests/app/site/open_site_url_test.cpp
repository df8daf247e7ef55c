// open_site_url's link policy on a table of links and SITE_URL values, with a recording opener.
#include "app/site/open_site_url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/log_capture.hpp"
#include "tests/support/page_code_of.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::site {
namespace {

using testing::LogCapture;
using testing::page_code_of;
using testing::ScopedEnv;

// A bare path goes to the first origin unless a setting names another; full links on either origin
// are accepted.
const Sites sites{"https://quarvel.example", "https://pellmarsh.example"};

// The three prefixed names, none set, so that a test sets exactly one.
struct CleanSiteEnv {
  // nullopt removes the variable, so a value in the environment of whoever runs the tests cannot
  // change a result.
  ScopedEnv a{"QUARVEL_SITE_URL", std::nullopt};
  ScopedEnv b{"OSKIRA_SITE_URL", std::nullopt};
  ScopedEnv c{"PELLMARSH_SITE_URL", std::nullopt};
};

struct Recorder {
  std::vector<std::string> opened;
  // The returned opener keeps a pointer to this Recorder, which must stay in place and outlive it.
  Opener opener() {
    return [this](const std::string& url) -> Status {
      opened.push_back(url);
      // An empty Status is success, so a link that reaches the recorder counts as opened.
      return {};
    };
  }
};

struct Case {
  std::string link;
  std::optional<std::string> site_url;    // QUARVEL_SITE_URL, none: unset
  std::optional<std::string_view> reply;  // none: null
  std::string opened;                     // the link handed over when the reply is null
};

// Each row runs with its own environment, log and recorder, so nothing carries over from one link
// to the next.
TEST(OpenSiteUrl, LinkPolicy) {
  // One slash and 511 letters make 512 characters, the longest link accepted. One more letter is
  // refused, while four spaces around it (516 in all) pass, because the length is taken after
  // trimming.
  const std::string k512 = "/" + std::string(511, 'a');
  const std::vector<Case> cases = {
      {"/news?from=launcher", {}, {}, "https://quarvel.example/news?from=launcher"},
      {"  /news\t", {}, {}, "https://quarvel.example/news"},
      {"\xc2\xa0/news\xe2\x80\x83", {}, {}, "https://quarvel.example/news"},
      {"/account?from=launcher",
       "http://localhost:3000/",
       {},
       "http://localhost:3000/account?from=launcher"},
      {"https://quarvel.example/legal",
       "http://localhost:3000/",
       {},
       "https://quarvel.example/legal"},
      {"/x", " https://127.0.0.1:8443/en/// ", {}, "https://127.0.0.1:8443/x"},
      {"/x", "http://quarvel.example", {}, "https://quarvel.example/x"},
      {"http://quarvel.example/x", "http://quarvel.example", page_codes::url_not_allowed.text, ""},
      {"/x", "https://user@localhost:3000", {}, "https://quarvel.example/x"},
      {"/x", "https://other.example", {}, "https://quarvel.example/x"},
      {"/x", "not a url", {}, "https://quarvel.example/x"},
      {"/x", "https://pellmarsh.example/", {}, "https://pellmarsh.example/x"},
      {"https://pellmarsh.example/news", {}, {}, "https://pellmarsh.example/news"},
      {"https://quarvel.example:443/a", {}, {}, "https://quarvel.example/a"},
      {"HTTPS://QUARVEL.example/A", {}, {}, "https://quarvel.example/A"},
      {"https://quarvel.example:8443/a", {}, page_codes::url_not_allowed.text, ""},
      {"/search?a=1&b=2", {}, page_codes::bad_url.text, ""},
      {"/caf\xc3\xa9", {}, page_codes::bad_url.text, ""},
      {"/caf%C3%A9", {}, page_codes::bad_url.text, ""},
      {"/a b", {}, page_codes::bad_url.text, ""},
      {"/a~b", {}, page_codes::bad_url.text, ""},
      {"javascript:alert(1)", {}, page_codes::url_not_allowed.text, ""},
      {"file:///etc/passwd", {}, page_codes::url_not_allowed.text, ""},
      {"https://evil.example/", {}, page_codes::url_not_allowed.text, ""},
      {"https://quarvel.example@evil.example/", {}, page_codes::bad_url.text, ""},
      {"https://user:pw@quarvel.example/", {}, page_codes::bad_url.text, ""},
      {"https:\\\\evil.example/", {}, page_codes::url_not_allowed.text, ""},
      {"/a/%2e%2e/news", {}, {}, "https://quarvel.example/news"},
      {"/ne\tws", {}, {}, "https://quarvel.example/news"},
      {"/\t/evil.example/", {}, page_codes::url_not_allowed.text, ""},
      {"//evil.example/", {}, page_codes::bad_url.text, ""},
      {"/\\evil.example/", {}, page_codes::bad_url.text, ""},
      {"/", {}, {}, "https://quarvel.example/"},
      {"news", {}, page_codes::bad_url.text, ""},
      {"", {}, page_codes::bad_url.text, ""},
      {" \t\n", {}, page_codes::bad_url.text, ""},
      {k512, {}, {}, "https://quarvel.example" + k512},
      {k512 + "a", {}, page_codes::bad_url.text, ""},
      {"  " + k512 + "  ", {}, {}, "https://quarvel.example" + k512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link + (c.site_url ? " with SITE_URL " + *c.site_url : ""));
    LogCapture log;
    CleanSiteEnv clean;
    // Declared after clean, so it is set on top of the cleared variable and undone before clean
    // is. A row without a setting leaves it unset.
    ScopedEnv site("QUARVEL_SITE_URL", c.site_url);
    Recorder recorder;
    EXPECT_EQ(page_code_of(open_site_url(c.link, recorder.opener(), sites)), c.reply);
    if (!c.reply) {
      // Compares the whole list, so a link opened twice fails as well as a wrong one.
      EXPECT_EQ(recorder.opened, std::vector<std::string>{c.opened});
      EXPECT_TRUE(log.contains("launcher: open site " + c.opened + "\n")) << log.text();
    } else {
      // A refused link must never get as far as the opener.
      EXPECT_TRUE(recorder.opened.empty());
      EXPECT_EQ(log.text(), "") << "a refusal is not logged";
    }
  }
}

TEST(OpenSiteUrl, OtherPrefixesAndEveryCallReadsTheSetting) {
  LogCapture log;
  CleanSiteEnv clean;
  Recorder recorder;
  {
    // Lives only for this block, so the second call below runs with no setting at all. A value
    // remembered from the first call would send both links to localhost.
    ScopedEnv site("PELLMARSH_SITE_URL", "http://localhost:3000");
    EXPECT_EQ(page_code_of(open_site_url("/a", recorder.opener(), sites)), std::nullopt);
  }
  EXPECT_EQ(page_code_of(open_site_url("/a", recorder.opener(), sites)), std::nullopt);
  // One recorder serves both calls, so the list also shows their order.
  EXPECT_EQ(recorder.opened,
            (std::vector<std::string>{"http://localhost:3000/a", "https://quarvel.example/a"}));
}

TEST(OpenSiteUrl, AnOpenerFailureIsOpenFailedAndLogged) {
  LogCapture log;
  CleanSiteEnv clean;
  const Opener broken = [](const std::string&) -> Status {
    // The cause is joined to the message with ": ", which gives the text expected in the log
    // below.
    return fail(Error("start xdg-open").caused_by("No such file or directory"));
  };
  EXPECT_EQ(page_code_of(open_site_url("/news", broken, sites)), page_codes::open_failed.text);
  // The attempt is logged even though the opener fails; the failure adds a line of its own and
  // does not replace this one.
  EXPECT_TRUE(log.contains("launcher: open site https://quarvel.example/news\n")) << log.text();
  EXPECT_TRUE(
      log.contains("launcher: open site failed: start xdg-open: No such file or directory\n"))
      << log.text();
}

TEST(HasBadUrlChar, AllowedSetOnly) {
  EXPECT_FALSE(has_bad_url_char("AZaz09#-./:=?_"));
  // Each entry is put after a harmless "a", so only the entry itself can cause the refusal.
  // "\xc3\xa9" is one letter in two bytes, neither of them in the allowed set.
  for (const char* bad : {"%", "&", "+", "~", "@", " ", "\xc3\xa9", "!", "'", ",", ";", "\\"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(has_bad_url_char(std::string("a") + bad));
  }
}

TEST(BuiltinSites, ParseAsBareHttpsOrigins) {
  for (const auto& origin : {builtin_sites().product, builtin_sites().earlier}) {
    SCOPED_TRACE(origin);
    EXPECT_TRUE(origin.starts_with("https://"));
    // Both fields hold the same origin, so the answer does not depend on which one site_base
    // picks. It must come back character for character, without a slash added.
    EXPECT_EQ(site_base(Sites{origin, origin}), origin);
  }
}

}  // namespace
}  // namespace quarvel::site
