// Tests of the known folders: HOME and the XDG base folders with their fallbacks.
#include "core/platform/folders.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_folder.hpp"

namespace quarvel::platform {
namespace {

using quarvel::testing::ScopedEnv;
using Env = std::optional<std::string>;
using Folder = std::optional<std::filesystem::path>;

// For the three variables, no value means unset, which is not the same as set to an empty text.
// For the three results, no value means that no folder is known.
struct Case {
  const char* name;
  Env home;
  Env config;
  Env data;
  Folder profile;
  Folder roaming;
  Folder local;
};

TEST(KnownFolders, Table) {
  // The values are only text here: nothing is created or read, so no real folder is touched.
  const std::vector<Case> cases = {
      {"HOME alone", "/h/p", std::nullopt, std::nullopt, "/h/p", "/h/p/.config",
       "/h/p/.local/share"},
      {"absolute XDG values win", "/h/p", "/x/conf", "/x/data", "/h/p", "/x/conf", "/x/data"},
      {"relative XDG values are ignored", "/h/p", "conf", "./data", "/h/p", "/h/p/.config",
       "/h/p/.local/share"},
      {"empty XDG values are ignored", "/h/p", "", "", "/h/p", "/h/p/.config", "/h/p/.local/share"},
      {"trailing separators dropped", "/h/p//", "/x/conf/", std::nullopt, "/h/p", "/x/conf",
       "/h/p/.local/share"},
      {"HOME is the root", "/", std::nullopt, std::nullopt, "/", "/.config", "/.local/share"},
      {"HOME unset, XDG set", std::nullopt, "/x/conf", "/x/data", std::nullopt, "/x/conf",
       "/x/data"},
      {"HOME unset, XDG unset", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt},
      {"HOME empty", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"HOME relative", "home/p", "rel", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The variables change from row to row within one process, so the functions must read them on
    // every call: a result kept from the first row would fail the later ones.
    ScopedEnv home("HOME", c.home);
    ScopedEnv config("XDG_CONFIG_HOME", c.config);
    ScopedEnv data("XDG_DATA_HOME", c.data);
    // Paths compare element by element, and a trailing separator adds an empty element, so
    // "/x/conf/" is not equal to "/x/conf". The row on trailing separators therefore fails if one
    // is left on.
    EXPECT_EQ(profile_folder(), c.profile) << "profile";
    EXPECT_EQ(roaming_app_data_folder(), c.roaming) << "roaming application data";
    EXPECT_EQ(local_app_data_folder(), c.local) << "local application data";
  }
}

// Checks the same three functions against the folders TestHome reports, so that tests relying on
// it get their paths from there and not from the user's real home.
TEST(KnownFolders, TestHomeIsFollowed) {
  quarvel::testing::TestHome home;
  EXPECT_EQ(profile_folder(), home.home()) << "profile";
  EXPECT_EQ(roaming_app_data_folder(), home.config()) << "roaming application data";
  EXPECT_EQ(local_app_data_folder(), home.data()) << "local application data";
}

}  // namespace
}  // namespace quarvel::platform
