// build_launcher on the test's own folders: first start, version stamp, bad files, the earlier
// launcher's settings, the migration record, join codes and the failure exits.
#include "app/state/launcher.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/base/constants.hpp"
#include "core/log/log.hpp"
#include "legacy/legacy_records.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::state {
namespace {

using quarvel::testing::read_text;
using quarvel::testing::TestHome;
using quarvel::testing::write_text;

// Runs build_launcher against a temporary home folder and checks both the launcher it returns and
// the files it leaves on disk. A test first writes the files an earlier start would have left,
// then builds, then reads the launcher's guarded values, settings.json or launcher.log. Cases that
// expect success go through build(), while the failure cases call build_launcher directly to look
// at the error. The log outlives a single launcher, so tests that start twice close it between the
// starts.
class BuildLauncher : public ::testing::Test {
 protected:
  // Runs before the fixture's members are destroyed, so the log is closed while the home folder
  // that holds it still exists.
  void TearDown() override { log::close_launcher_log_for_tests(); }

  std::filesystem::path data() const { return home_.config() / "quarvel-launcher"; }

  void write_data(std::string_view name, std::string_view text) {
    // Creating a folder that already exists is no error, so this works both before the first start
    // and between two starts.
    std::filesystem::create_directories(data());
    write_text(data() / name, text);
  }

  // The default arguments hold just the program path, so no join code is found. A failed build
  // throws with the full error text, which GoogleTest reports as a failure of the test that called
  // it.
  std::shared_ptr<Launcher> build(std::vector<std::string> args = {"/opt/quarvel/launcher"}) {
    auto built = build_launcher({std::move(args), std::nullopt, {}});
    if (!built)
      throw std::runtime_error(built.error().full_text());
    return *built;
  }

  // GoogleTest makes a new fixture for each test, so no test sees the files of another.
  TestHome home_;
};

TEST_F(BuildLauncher, FirstStartOnACleanMachine) {
  auto launcher = build();
  EXPECT_EQ(launcher->data_dir, data());
  // The mask keeps the nine permission bits, and owner_all alone means mode 0700.
  EXPECT_EQ(std::filesystem::status(data()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all)
      << "the data folder is owner-only";
  const Settings settings = launcher->settings.get();
  // A first start stamps the current version without announcing an update, which is why
  // launcher_updated_to is empty below.
  EXPECT_EQ(settings.last_version, constants::version);
  EXPECT_EQ(load_settings(data() / "settings.json"), settings) << "settings.json was created";
  EXPECT_EQ(launcher->launcher_updated_to, std::nullopt);
  EXPECT_EQ(launcher->session.get(), std::nullopt);
  EXPECT_EQ(launcher->legacy_cleanup.get().state, "idle");
  EXPECT_EQ(launcher->join_code.get(), std::nullopt);
  const std::string log = read_text(data() / "launcher.log");
  // Searched for rather than compared whole, because other text stands before it on the line. The
  // next check also shows the home folder written as "~".
  EXPECT_NE(log.find(" launcher: start 1.3.2 on linux-x86_64\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" launcher: config ~/.config/quarvel-launcher session=false\n"),
            std::string::npos)
      << log;
}

TEST_F(BuildLauncher, AnOlderVersionIsAnnouncedOnceAndStamped) {
  Settings old = default_settings();
  old.last_version = "1.3.1";
  write_data("settings.json", settings_to_json(old));
  // The launcher is a temporary that is gone after this statement, so the next line checks what
  // the build itself saved to disk.
  EXPECT_EQ(build()->launcher_updated_to, "1.3.2");
  EXPECT_EQ(load_settings(data() / "settings.json").last_version, "1.3.2");
  log::close_launcher_log_for_tests();
  EXPECT_EQ(build()->launcher_updated_to, std::nullopt) << "the next start announces nothing";
}

TEST_F(BuildLauncher, ACorruptSettingsFileGivesDefaultsAndIsRewritten) {
  // The text stops in the middle of the first value, so the file exists but can't be parsed.
  write_data("settings.json", "{\"installDir\": ");
  auto launcher = build();
  // An unreadable file gives no earlier version, yet its presence marks this as not the first
  // start, so the update is announced.
  EXPECT_EQ(launcher->launcher_updated_to, "1.3.2") << "the file existed";
  Settings expected = default_settings();
  expected.last_version = "1.3.2";
  EXPECT_EQ(launcher->settings.get(), expected);
  EXPECT_EQ(load_settings(data() / "settings.json"), expected);
}

TEST_F(BuildLauncher, TheEarlierLaunchersPreferencesAreCarriedOver) {
  // Only the other launcher's folder is filled. The new data folder doesn't exist yet, so the
  // import is the one source of settings.
  const auto legacy = home_.config() / "pellmarsh-launcher";
  std::filesystem::create_directories(legacy);
  write_text(legacy / "settings.json",
             R"({"language":"en","limitMBps":7,"route":"relay","installDir":"/old/game",)"
             R"("motion":"yes"})");
  auto launcher = build();
  const Settings s = launcher->settings.get();
  EXPECT_EQ(s.language, "en");
  EXPECT_EQ(s.limit_mbps, 7u);
  // The setting counts units of 2^20 bytes and the limiter counts bytes: 7 << 20 is 7340032. The
  // value would differ if the limiter had been filled before the import.
  EXPECT_EQ(launcher->rate_limit->load(), 7u << 20) << "the rate limit follows the migration";
  EXPECT_EQ(s.route, "relay");
  // The imported text has "yes" where a boolean belongs. That one value is dropped and the others
  // are still taken.
  EXPECT_EQ(s.motion, default_settings().motion) << "a preference of another form is not taken";
  EXPECT_EQ(s.install_dir, default_settings().install_dir) << "installDir is never a preference";
  EXPECT_EQ(launcher->launcher_updated_to, "1.3.2") << "imported counts like an existing file";
}

TEST_F(BuildLauncher, MigrationRecordSetsTheCleanupState) {
  struct Case {
    bool done;
    bool notice;
    const char* state;
  };
  // The state becomes "done" only when the removal is done and its notice is still pending. A
  // finished removal without a notice is idle, and so is a notice without a finished removal.
  const Case cases[] = {{true, false, "idle"}, {true, true, "done"}, {false, true, "idle"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    legacy::MigrationState record;
    record.done = c.done;
    record.notice_pending = c.notice;
    record.freed_bytes = 4096;
    std::filesystem::create_directories(data() / "migration");
    // Each round overwrites the same record, so the build reads this round's values and not those
    // of the round before.
    write_text(data() / "migration" / "pellmarsh_removed.json",
               legacy::migration_state_to_json(record));
    auto launcher = build();
    const LegacyCleanupStatus status = launcher->legacy_cleanup.get();
    EXPECT_EQ(status.state, c.state);
    // The byte count and the notice flag are passed on as recorded, even where the state is
    // "idle".
    EXPECT_EQ(status.freed_bytes, 4096u);
    EXPECT_EQ(status.notice_pending, c.notice);
    // Closed here because the next round builds another launcher in the same folder, and TearDown
    // runs only after the last round.
    log::close_launcher_log_for_tests();
  }
}

TEST_F(BuildLauncher, SessionFileLoadedOrLoggedAndKept) {
  write_data("session.json", R"({"token":"secret-token","name":"Ann","playerId":5})");
  auto launcher = build();
  ASSERT_TRUE(launcher->session.get().has_value());
  EXPECT_EQ(launcher->session.get()->name, "Ann");
  log::close_launcher_log_for_tests();

  // The name is required, so this file is refused as a whole and the start goes on signed out.
  write_data("session.json", R"({"token":"secret-token"})");
  EXPECT_EQ(build()->session.get(), std::nullopt);
  const std::string log = read_text(data() / "launcher.log");
  EXPECT_NE(log.find("launcher: session.json: missing field `name`"), std::string::npos) << log;
  // The search covers the whole log text, including the line about the refused file that held the
  // token.
  EXPECT_EQ(log.find("secret-token"), std::string::npos) << "the token never reaches the log";
  EXPECT_TRUE(std::filesystem::exists(data() / "session.json")) << "the file is not removed";
}

TEST_F(BuildLauncher, TheFirstJoinCodeAfterTheProgramPathIsTaken) {
  // The first argument looks like a join link but stands in the program path's place, so it is
  // skipped. "--flag" carries no code, "zzz999" is taken and turned into upper case, and the later
  // "--join-squad" value loses because the first match wins.
  auto launcher =
      build({"quarvel://join/PROG01", "--flag", "quarvel://join/zzz999", "--join-squad=AAA111"});
  EXPECT_EQ(launcher->join_code.get(), "ZZZ999");
  const std::string log = read_text(data() / "launcher.log");
  EXPECT_NE(log.find("launcher: captured pending squad join code from startup args"),
            std::string::npos);
  EXPECT_EQ(log.find("ZZZ999"), std::string::npos) << "the code itself is not logged";
}

// The data folder a link to another folder of the player's: refused with a line that says why,
// and nothing in or of that folder changes (no mode, no log, no settings, no record).
TEST_F(BuildLauncher, ALinkInPlaceOfTheDataFolderIsRefusedAndChangesNothingItLeadsTo) {
  const auto elsewhere = home_.home() / "Documents";
  std::filesystem::create_directories(elsewhere);
  write_text(elsewhere / "notes.txt", "mine");
  // Mode 0755 is wider than the 0700 a data folder gets, so tightening the link's target would
  // show up in the check below.
  std::filesystem::permissions(
      elsewhere, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                     std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                     std::filesystem::perms::others_exec);
  // The parent must exist before the link can be created in it.
  std::filesystem::create_directories(home_.config());
  std::filesystem::create_directory_symlink(elsewhere, data());
  ::testing::internal::CaptureStderr();
  auto built = build_launcher({{"/launcher"}, std::nullopt, {}});
  // Ends the capture. It comes before the assertions so that a failing one can't leave stderr
  // redirected.
  const std::string echoed = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().os_code(), ELOOP);
  // The exact comparison also proves that nothing else was printed and that the home folder
  // appears as "~".
  EXPECT_EQ(echoed,
            "launcher: data folder: create folder ~/.config/quarvel-launcher: a link in "
            "the folder's place is not followed\n");
  EXPECT_EQ(std::filesystem::status(elsewhere).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                std::filesystem::perms::others_exec)
      << "the linked folder's mode is unchanged";
  // The listing would reveal a log, settings file or migration record written through the link.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(elsewhere))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"notes.txt"}) << "nothing written there";
  // is_symlink looks at the link itself, while status and exists would follow it.
  EXPECT_TRUE(std::filesystem::is_symlink(data())) << "the link itself stays";
}

TEST_F(BuildLauncher, FailsOnlyWhenTheDataFolderOrAClientCannotBeMade) {
  // A file where the roaming folder should be: the data folder cannot be created.
  write_text(home_.home() / ".config", "not a folder");
  auto no_folder = build_launcher({{"/launcher"}, std::nullopt, {}});
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().kind(), ErrorKind::io);
  // The blocking file has to go, or the second build would fail for the same reason as the first
  // and prove nothing about the client.
  std::filesystem::remove(home_.home() / ".config");

  // A client without pins cannot be built.
  auto no_pins = build_launcher({{"/launcher"}, net::TlsConfig{}, {}});
  ASSERT_FALSE(no_pins);
}

}  // namespace
}  // namespace quarvel::state
