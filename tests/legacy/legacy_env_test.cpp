// The legacy environment: the Linux folder mapping, the config base fallbacks, the game folders.
#include "legacy/legacy_env.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_folder.hpp"

namespace quarvel::legacy {
namespace {

using testing::ScopedEnv;
using testing::TestHome;

TEST(LegacyEnv, TakesTheXdgFoldersAndTheRunningProgram) {
  TestHome home;
  ScopedEnv appimage("APPIMAGE", "/opt/q/Quarvel.AppImage");
  // A decoy: if the prefixed variable were read, the appimage check below would see "/not/this".
  ScopedEnv prefixed("QUARVEL_APPIMAGE", "/not/this");
  const auto data = home.config() / "quarvel-launcher";
  const LegacyEnv env = build_legacy_env(data, "/games/QUARVEL");
  EXPECT_EQ(env.config_base, home.config()) << "parent of the data folder";
  EXPECT_EQ(env.data_dir, data);
  EXPECT_EQ(env.install_dir, "/games/QUARVEL");
  EXPECT_EQ(env.proc_root, "/proc");
  EXPECT_EQ(env.profile, home.home());
  EXPECT_EQ(env.local_app_data, home.data());
  EXPECT_EQ(env.roaming_app_data, home.config());
  // Fatal, because the next line dereferences the optional.
  ASSERT_TRUE(env.current_exe) << "the program's path";
  // Compares the files themselves, not their path text, since /proc/self/exe is a link with a
  // different name from the program.
  EXPECT_TRUE(std::filesystem::equivalent(*env.current_exe, "/proc/self/exe"));
  EXPECT_EQ(env.appimage, "/opt/q/Quarvel.AppImage") << "read without a prefix";
  EXPECT_FALSE(env.windows) << "Linux build";

  // With the variable unset the field is absent, not an empty string; the environment is built
  // anew to see the change.
  ScopedEnv no_appimage("APPIMAGE", std::nullopt);
  EXPECT_EQ(build_legacy_env(data, "/g").appimage, std::nullopt) << "unset";
}

TEST(LegacyEnv, ConfigBaseFallsBackToTheRoamingFolderThenTheCurrentFolder) {
  TestHome home;
  struct Case {
    const char* name;
    std::filesystem::path data_dir;
    bool has_home;
    std::filesystem::path expected;
  };
  // The parent of the data folder comes first. A plain parent_path of "x/quarvel-launcher/" would
  // give "x/quarvel-launcher", so the trailing separator has to be dropped before the parent is
  // taken. A bare name has an empty parent, which leads to the roaming folder, and without that to
  // ".".
  const std::vector<Case> cases = {
      {"trailing separator", home.config() / "quarvel-launcher/", true, home.config()},
      {"relative data folder", "./quarvel-launcher", true, "."},
      {"no parent", "quarvel-launcher", true, home.config()},
      {"no parent and no roaming folder", "quarvel-launcher", false, "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Held in an optional so that HOME is unset just for the rows that ask for it, and until the
    // end of that row.
    std::optional<ScopedEnv> no_home;
    if (!c.has_home)
      no_home.emplace("HOME", std::nullopt);
    const LegacyEnv env = build_legacy_env(c.data_dir, "/g");
    EXPECT_EQ(env.config_base, c.expected);
    if (!c.has_home) {
      // The condition is false only when all three optionals are empty.
      EXPECT_FALSE(env.profile || env.local_app_data || env.roaming_app_data)
          << "known folders absent";
    }
  }
}

TEST(LegacyEnv, GameFoldersFollowTheWindowsFlag) {
  // Filled by hand, not by build_legacy_env, so the results depend on these fields alone.
  LegacyEnv env;
  env.profile = "/home/p";
  env.local_app_data = "/home/p/.local/share";
  env.data_dir = "/home/p/.config/quarvel-launcher";
  EXPECT_EQ(quarvel_game_dir(env), "/home/p/Games/QUARVEL");
  EXPECT_EQ(oskira_game_dir(env), "/home/p/Games/OSKIRA");
  EXPECT_EQ(pellmarsh_game_dir(env), "/home/p/Games/PELLMARSH");
  // The flag is plain data, so the Windows mapping can be tested on Linux: the base moves from the
  // profile's Games folder to the local data folder itself.
  env.windows = true;
  EXPECT_EQ(quarvel_game_dir(env), "/home/p/.local/share/QUARVEL");
  EXPECT_EQ(pellmarsh_game_dir(env), "/home/p/.local/share/PELLMARSH");
  // The profile is still set at this point, so an absent result shows that the Windows mapping
  // does not fall back to it.
  env.local_app_data.reset();
  EXPECT_EQ(oskira_game_dir(env), std::nullopt) << "no base folder";
  env.windows = false;
  env.profile.reset();
  EXPECT_EQ(pellmarsh_game_dir(env), std::nullopt) << "no profile";
  // Both base folders are unset by now; the record's path needs only data_dir.
  EXPECT_EQ(migration_state_path(env),
            "/home/p/.config/quarvel-launcher/migration/pellmarsh_removed.json");
}

}  // namespace
}  // namespace quarvel::legacy
