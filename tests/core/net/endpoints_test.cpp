// The endpoints record from the environment, the source list split and the base URL join.
#include "core/net/endpoints.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "core/base/constants.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::net {
namespace {

using testing::ScopedEnv;
using Strings = std::vector<std::string>;
using Settings = std::vector<std::pair<std::string, std::string>>;

// Clears the four settings under all three prefixes, then sets the given QUARVEL_ ones.
class EndpointEnv {
 public:
  // The clearing comes before the given settings: in the other order a value handed in by a test
  // would be removed again. Three prefixes times four names make twelve cleared variables, so the
  // outcome does not depend on the shell that runs the tests.
  explicit EndpointEnv(Settings set = {}) {
    for (const char* prefix : {"QUARVEL_", "OSKIRA_", "PELLMARSH_"}) {
      for (const char* name : {"CDN", "API", "RELAY_API", "RELAY_HOST"}) {
        scopes_.push_back(std::make_unique<ScopedEnv>(std::string(prefix) + name, std::nullopt));
      }
    }
    for (auto& [name, value] : set) {
      scopes_.push_back(std::make_unique<ScopedEnv>("QUARVEL_" + name, value));
    }
  }

 private:
  // The scopes last as long as this object, so a test keeps it in a named variable while it reads
  // the endpoints. Held through pointers, each ScopedEnv stays at one address while the vector
  // grows.
  std::vector<std::unique_ptr<ScopedEnv>> scopes_;
};

std::string builtin_source(std::string_view host) {
  return "https://" + std::string(host) + ":8093/quarvel";
}

// The order of the steps shows in the results: a lone slash is an item until its slash is dropped,
// and only then is it empty and skipped.
TEST(SplitSourceList, TrimsDropsSlashesAndSkipsEmptyItems) {
  struct Case {
    const char* name;
    std::string text;
    Strings expected;
  };
  // The first text has three commas and so four items: the first URL, an empty one, one of blanks
  // only and the second URL. Two remain. Blanks outside ASCII are given as UTF-8 bytes and must be
  // trimmed whole.
  const Case cases[] = {
      {"blanks, slashes and empty items",
       " \t https://a.example/q//  ,, \xC2\xA0 ,https://b.example/r/ ",
       {"https://a.example/q", "https://b.example/r"}},
      {"Unicode blanks (no-break space, ideographic space)",
       "\xE3\x80\x80https://a.example\xC2\xA0",
       {"https://a.example"}},
      {"empty text", "", {}},
      {"commas only", ",,,", {}},
      {"a single slash", "/", {}},
      {"duplicates stay", "https://a/,https://a", {"https://a", "https://a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_source_list(c.text), c.expected);
  }
}

// The expected URLs are put together from the host constants, so another host needs no change
// here, while another port or path does.
TEST(EndpointsFromEnv, DefaultsAreTheBuiltInDeployment) {
  EndpointEnv env;
  const Endpoints e = endpoints_from_env();
  EXPECT_EQ(e.cdn, (Strings{builtin_source(constants::mirror_host),
                            builtin_source(constants::origin_host)}))
      << "mirror first";
  EXPECT_EQ(e.api, "https://" + std::string(constants::origin_host) + ":8092");
  EXPECT_EQ(e.relay_api, "https://" + std::string(constants::mirror_host) + ":8092");
  EXPECT_EQ(e.relay_host, constants::mirror_host);
  EXPECT_EQ(builtin_cdn_text(),
            builtin_source(constants::mirror_host) + "," + builtin_source(constants::origin_host));
}

// Each block has its own EndpointEnv, whose end keeps one block's settings out of the next.
TEST(EndpointsFromEnv, EachFieldFollowsOnlyItsOwnSetting) {
  {
    SCOPED_TRACE("RELAY_HOST set, RELAY_API unset");
    EndpointEnv env(Settings{{"RELAY_HOST", "relay.example"}});
    const Endpoints e = endpoints_from_env();
    EXPECT_EQ(e.relay_host, "relay.example");
    EXPECT_EQ(e.relay_api, builtin_relay_api()) << "still the built-in relay host";
  }
  {
    SCOPED_TRACE("values other than CDN are taken as they stand");
    EndpointEnv env(Settings{{"API", " https://api.example/ "}, {"RELAY_API", "not a url"}});
    const Endpoints e = endpoints_from_env();
    EXPECT_EQ(e.api, " https://api.example/ ");
    EXPECT_EQ(e.relay_api, "not a url");
    EXPECT_EQ(e.cdn.size(), 2u) << "CDN unset: the built-in list";
  }
  {
    SCOPED_TRACE("a setting set to an empty text counts as set");
    // An empty text differs from an unset variable: CDN gives an empty list here, not the built-in
    // one.
    EndpointEnv env(Settings{{"CDN", ""}, {"API", ""}});
    const Endpoints e = endpoints_from_env();
    EXPECT_TRUE(e.cdn.empty());
    EXPECT_EQ(e.api, "");
  }
  {
    SCOPED_TRACE("CDN is split");
    EndpointEnv env(Settings{{"CDN", "https://x.example/c/ , https://y.example//"}});
    EXPECT_EQ(endpoints_from_env().cdn, (Strings{"https://x.example/c", "https://y.example"}));
  }
}

TEST(JoinBaseUrl, JoinsSafePathsAndRefusesOthers) {
  EXPECT_EQ(join_base_url("https://h.example/base///", "news/a.png"),
            "https://h.example/base/news/a.png")
      << "every trailing slash of the base goes";
  EXPECT_EQ(join_base_url(" https://h ", "a"), " https://h /a") << "the base is not trimmed";
  // Refused are an empty path, a leading, doubled or trailing slash, "." and ".." segments, a
  // backslash and a drive prefix. The answer is nullopt, not a repaired path.
  for (const char* path :
       {"", "/abs", "a//b", "a/./b", "./a", "a/..", "..", "a\\b", "c:/x", "a/"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(join_base_url("https://h", path), std::nullopt);
  }
}

}  // namespace
}  // namespace quarvel::net
