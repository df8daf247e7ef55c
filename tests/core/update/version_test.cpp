// Version reading and order, and the placeholders of update addresses.
#include "core/update/version.hpp"

#include <gtest/gtest.h>

#include "core/update/endpoint_template.hpp"
#include "core/update/update_manifest.hpp"
#include "core/update/update_settings.hpp"

namespace quarvel::update {
namespace {

TEST(Version, OrderFollowsSemanticVersioning) {
  // Each entry is strictly above the one before it.
  const char* ascending[] = {
      "0.9.9",      "1.3.1",        "1.3.2-alpha",   "1.3.2-alpha.1", "1.3.2-alpha.beta",
      "1.3.2-beta", "1.3.2-beta.2", "1.3.2-beta.11", "1.3.2-rc.1",    "1.3.2",
      "1.3.3",      "1.3.10",       "1.10.0",        "2.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    SCOPED_TRACE(std::string(ascending[i]) + " < " + ascending[i + 1]);
    const auto a = parse_version(ascending[i]);
    const auto b = parse_version(ascending[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_LT(compare_versions(*a, *b), 0);
    EXPECT_GT(compare_versions(*b, *a), 0);
    EXPECT_EQ(compare_versions(*a, *a), 0);
  }
  EXPECT_EQ(compare_versions(*parse_version("1.3.2+build.7"), *parse_version("1.3.2")), 0);
  EXPECT_EQ(compare_versions(*parse_version("1.3.3-rc.1+x"), *parse_version("1.3.3-rc.1")), 0);
}

TEST(Version, MalformedTextsDoNotRead) {
  for (const char* bad :
       {"", "1", "1.3", "1.3.2.1", "v1.3.2", "01.3.2", "1.3.02", "1.3.2-", "1.3.2-01", "1.3.2-a..b",
        "1.3.2+", "1.3.2+a_b", " 1.3.2", "1.3.2 ", "1.-3.2", "1.3.x", "99999999999999999999.0.0"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_version(bad));
  }
  EXPECT_TRUE(parse_version("1.3.2-0.rc-1+20261216"));
}

TEST(EndpointTemplate, PlaceholdersAndTheirEncodedForms) {
  RunningBuild build;
  build.current_version = "1.3.2";
  build.bundle_type = "app image";
  EXPECT_EQ(fill_endpoint("https://h:8093/quarvel/launcher/latest-{{target}}-{{arch}}.json", build),
            "https://h:8093/quarvel/launcher/latest-linux-x86_64.json");
  EXPECT_EQ(fill_endpoint("https://h/%7B%7Btarget%7D%7D/%7b%7barch%7d%7d?v={{current_version}}"
                          "&b={{bundle_type}}&t={{target}}",
                          build),
            "https://h/linux/x86_64?v=1.3.2&b=app%20image&t=linux");
  EXPECT_EQ(fill_endpoint("https://h/{{other}}/{target}", build), "https://h/{{other}}/{target}");
}

TEST(UpdateManifest, StrictFlatRecord) {
  const auto m = read_update_manifest(
      R"({"version":"1.3.3","url":"https://h/p","signature":"c2ln","notes":{"x":[1]}})");
  ASSERT_TRUE(m) << m.error().full_text();
  EXPECT_EQ(m->version, "1.3.3");
  EXPECT_EQ(m->url, "https://h/p");
  EXPECT_EQ(m->signature, "c2ln");
  for (const char* bad : {R"({"version":"1.3.3","url":"https://h/p"})",
                          R"({"version":1,"url":"https://h/p","signature":"s"})",
                          R"({"version":"1","version":"2","url":"u","signature":"s"})",
                          R"({"version":"1.3.3","url":"u","signature":"s"} x)", "", "[]"}) {
    SCOPED_TRACE(bad);
    const auto r = read_update_manifest(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "read update answer");
  }
}

TEST(UpdaterLimitsTest, ProductValues) {
  using namespace std::chrono_literals;
  const UpdaterLimits l;
  EXPECT_EQ(l.max_manifest_bytes, 64u * 1024);
  EXPECT_EQ(l.max_package_bytes, 512ull * 1024 * 1024);
  EXPECT_EQ(l.answer_deadline, 15s);
  EXPECT_EQ(l.read_deadline, 30s);
  EXPECT_EQ(l.timings.connect_timeout, net::Timings{}.connect_timeout);
  EXPECT_EQ(l.timings.total_timeout, 30min) << "long enough for a whole package";
}

}  // namespace
}  // namespace quarvel::update
