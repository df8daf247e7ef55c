// The prefixed environment lookup: prefix order, empty and non-UTF-8 values, the platform name.
#include "core/env/env.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/support/temp_folder.hpp"

namespace quarvel::env {
namespace {

using testing::ScopedEnv;

// Clears every spelling of the names a case uses, then sets the case's variables.
struct EnvCase {
  const char* name;
  // Full variable names with their prefix, as the bare name is a case of its own.
  std::vector<std::pair<std::string, std::string>> set;
};

// The caller keeps the returned guards in a local until its checks are done, since the case's
// variables are scoped by them.
std::vector<std::unique_ptr<ScopedEnv>> set_case_env(const EnvCase& c, std::string_view part) {
  std::vector<std::unique_ptr<ScopedEnv>> scoped;
  // Clearing comes first, so that variables of the machine running the tests cannot decide a case,
  // and so that it does not wipe what the case sets. The empty prefix stands for the bare name.
  for (const char* prefix : {"QUARVEL_", "OSKIRA_", "PELLMARSH_", ""}) {
    scoped.push_back(std::make_unique<ScopedEnv>(prefix + std::string(part), std::nullopt));
  }
  for (const auto& [k, v] : c.set)
    scoped.push_back(std::make_unique<ScopedEnv>(k, v));
  return scoped;
}

TEST(EnvSetting, PrefixOrderAndValues) {
  struct Case {
    EnvCase env;
    std::string part;
    std::optional<std::string> expected;
  };
  // An empty value is a result, not an absence: it gives "" and stops the search, where no
  // variable gives std::nullopt. The bytes ED A0 80 encode a surrogate, which UTF-8 forbids; such
  // a value is passed over and the search goes on to the next prefix.
  const std::vector<Case> cases = {
      {{"bare name never read", {{"CDN", "https://x"}}}, "CDN", std::nullopt},
      {{"second prefix when first unset", {{"OSKIRA_CDN", "a,b"}, {"PELLMARSH_CDN", "c"}}},
       "CDN",
       "a,b"},
      {{"empty value hides later prefixes",
        {{"QUARVEL_SITE_URL", ""}, {"OSKIRA_SITE_URL", "https://site"}}},
       "SITE_URL",
       ""},
      {{"invalid UTF-8 skipped",
        {{"QUARVEL_GAME_ARGS", "\xED\xA0\x80"}, {"PELLMARSH_GAME_ARGS", "-x"}}},
       "GAME_ARGS",
       "-x"},
      {{"value kept unchanged", {{"QUARVEL_API", "  https://a/  "}}}, "API", "  https://a/  "},
      {{"none set", {}}, "RELAY_HOST", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.name);
    auto scoped = set_case_env(c.env, c.part);
    EXPECT_EQ(env_setting(c.part), c.expected);
  }
}

TEST(EnvFlag, AnyValueCountsAsPresent) {
  struct Case {
    EnvCase env;
    bool expected;
  };
  // Only presence counts here. The byte FF never occurs in UTF-8, so env_setting would skip such a
  // value, yet the flag is set.
  const std::vector<Case> cases = {
      {{"empty value", {{"QUARVEL_NO_SELF_UPDATE", ""}}}, true},
      {{"invalid UTF-8 value", {{"PELLMARSH_NO_SELF_UPDATE", "\xFF"}}}, true},
      {{"bare name only", {{"NO_SELF_UPDATE", "1"}}}, false},
      {{"none", {}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.name);
    auto scoped = set_case_env(c.env, "NO_SELF_UPDATE");
    EXPECT_EQ(env_flag("NO_SELF_UPDATE"), c.expected);
  }
}

TEST(PlatformName, ExactValuesOnlyElseTheBuiltPlatform) {
  struct Case {
    EnvCase env;
    std::string_view expected;
  };
  // The value must match a known name exactly, without trimming or case folding. The first
  // variable set decides: an empty QUARVEL_PLATFORM gives the default and does not pass on to
  // OSKIRA_PLATFORM. The default expected here is linux-x86_64, so these cases hold for a build
  // for that platform.
  const std::vector<Case> cases = {
      {{"bare PLATFORM ignored", {{"PLATFORM", "macos-universal"}}}, "linux-x86_64"},
      {{"third prefix", {{"PELLMARSH_PLATFORM", "macos-universal"}}}, "macos-universal"},
      {{"leading blank", {{"QUARVEL_PLATFORM", " linux-x86_64"}}}, "linux-x86_64"},
      {{"other case", {{"QUARVEL_PLATFORM", "Macos-universal"}}}, "linux-x86_64"},
      {{"windows selected", {{"QUARVEL_PLATFORM", "windows-x86_64"}}}, "windows-x86_64"},
      {{"first set decides even when it names another default",
        {{"QUARVEL_PLATFORM", "windows-x86_64"}, {"OSKIRA_PLATFORM", "macos-universal"}}},
       "windows-x86_64"},
      {{"empty value", {{"QUARVEL_PLATFORM", ""}, {"OSKIRA_PLATFORM", "macos-universal"}}},
       "linux-x86_64"},
      {{"unset", {}}, "linux-x86_64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.name);
    auto scoped = set_case_env(c.env, "PLATFORM");
    EXPECT_EQ(platform_name(), c.expected);
  }
}

}  // namespace
}  // namespace quarvel::env
