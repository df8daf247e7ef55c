// The carry-over of the earlier launcher's settings on real files: the table of accepted forms,
// the once-only record, links, the launcher's own settings winning, and the log line.
#include "legacy/settings_migration.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/log/log.hpp"
#include "legacy/migration_record.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::legacy {
namespace {

using testing::read_text;
using testing::TestHome;
using testing::write_text;

// Runs migrate_legacy_settings on a temporary home that may hold an earlier settings.json, and
// checks the preferences handed back, the saved migration record and the log line. The record in
// the data folder is what makes the carry-over happen once, so the tables delete it before each
// row. The fixture owns the home, both launcher folders and the environment, and legacy_text
// builds input that differs from the accepted form in chosen members. The second argument says
// whether the launcher has settings of its own; if so, no preferences come back.
class SettingsMigration : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(data_);
    // The log lies in this test's own home, so migrated_lines counts nothing from other tests.
    log::open_launcher_log(home_.home() / "launcher.log");
  }
  // Runs before the members are destroyed, so the log is closed while the temporary home still
  // exists.
  void TearDown() override { log::close_launcher_log_for_tests(); }

  void write_legacy(std::string_view text) {
    std::filesystem::create_directories(legacy_);
    write_text(legacy_ / "settings.json", text);
  }
  // Does nothing when the folder is absent, so the first row of a table can call it too.
  void forget_record() { std::filesystem::remove_all(data_ / "migration"); }
  std::size_t migrated_lines() {
    // Lines may still be waiting in the logger; without the flush a count of zero would prove
    // nothing.
    log::flush_log();
    const std::string text = read_text(home_.home() / "launcher.log");
    std::size_t n = 0;
    for (auto at = text.find("migrated safe prefs"); at != std::string::npos;
         at = text.find("migrated safe prefs", at + 1)) {
      ++n;
    }
    return n;
  }

  // Must stay the first member: the three below are initialized from it in the order of
  // declaration.
  TestHome home_;
  std::filesystem::path data_ = home_.config() / "quarvel-launcher";
  std::filesystem::path legacy_ = home_.config() / "pellmarsh-launcher";
  LegacyEnv env_ = build_legacy_env(data_, home_.data() / "QUARVEL");
};

// An earlier settings object: every preference in its accepted form, with some values replaced
// (raw JSON text) and extra members added.
std::string legacy_text(const std::vector<std::pair<std::string, std::string>>& replace = {},
                        std::string_view extra = "") {
  // Values are raw JSON, so text needs its own quotes: replacing motion with 0 gives "motion":0, a
  // number. A replacement whose key is not listed here has no effect; new members go through
  // extra, which must bring its own leading comma.
  std::vector<std::pair<std::string, std::string>> members = {{"language", R"("en")"},
                                                              {"motion", "false"},
                                                              {"limitMBps", "0"},
                                                              {"autoCloseOnLaunch", "false"},
                                                              {"graphicsMode", R"("compat")"},
                                                              {"crashReports", "true"},
                                                              {"route", R"("relay")"},
                                                              {"installDir", R"("/old")"}};
  std::string text = "{";
  for (auto& [key, value] : members) {
    for (const auto& [k, v] : replace) {
      if (k == key)
        value = v;
    }
    // A length above 1 means a member already follows the opening brace, so no comma comes before
    // the first one.
    if (text.size() > 1)
      text += ",";
    text += "\"" + key + "\":" + value;
  }
  return text + std::string(extra) + "}";
}

TEST_F(SettingsMigration, EachPreferenceIsTakenOnlyInItsExactForm) {
  // Mirrors the defaults of legacy_text, apart from installDir. False and 0 are values that were
  // taken over here, not the absence of one.
  LegacyPrefs all;
  all.language = "en";
  all.motion = false;
  all.limit_mbps = 0;
  all.auto_close_on_launch = false;
  all.graphics_mode = "compat";
  all.crash_reports = true;
  all.route = "relay";
  // Empties a single field: the expected result when one member is refused and the other six
  // preferences are still taken.
  auto without = [&](auto member) {
    LegacyPrefs p = all;
    p.*member = {};
    return p;
  };
  auto with = [&](auto member, auto value) {
    LegacyPrefs p = all;
    p.*member = value;
    return p;
  };
  struct Case {
    const char* name;
    std::string text;
    LegacyPrefs expected;
  };
  // Limits are judged by how they are written, not only by value: -0 and 1e2 are dropped although
  // they equal 0 and 100. The top value 18446744073709551615 (2^64 - 1) is kept whole, and one
  // more is dropped rather than capped. The last two rows are valid JSON but no object: the file
  // counts as read and yields preferences with nothing set.
  const std::vector<Case> cases = {
      {"every preference", legacy_text(), all},
      {"unknown keys ignored", legacy_text({}, R"(,"channel":"stable","x":{"y":[]})"), all},
      {"russian", legacy_text({{"language", R"("ru")"}}),
       with(&LegacyPrefs::language, std::string("ru"))},
      {"other language", legacy_text({{"language", R"("de")"}}), without(&LegacyPrefs::language)},
      {"language with a blank", legacy_text({{"language", R"("en ")"}}),
       without(&LegacyPrefs::language)},
      {"language in capitals", legacy_text({{"language", R"("EN")"}}),
       without(&LegacyPrefs::language)},
      {"route with a capital", legacy_text({{"route", R"("Relay")"}}),
       without(&LegacyPrefs::route)},
      {"direct route", legacy_text({{"route", R"("direct")"}}),
       with(&LegacyPrefs::route, std::string("direct"))},
      {"unknown graphics mode", legacy_text({{"graphicsMode", R"("low")"}}),
       without(&LegacyPrefs::graphics_mode)},
      {"full graphics", legacy_text({{"graphicsMode", R"("full")"}}),
       with(&LegacyPrefs::graphics_mode, std::string("full"))},
      {"motion as text", legacy_text({{"motion", R"("false")"}}), without(&LegacyPrefs::motion)},
      {"motion as number", legacy_text({{"motion", "0"}}), without(&LegacyPrefs::motion)},
      {"auto-close null", legacy_text({{"autoCloseOnLaunch", "null"}}),
       without(&LegacyPrefs::auto_close_on_launch)},
      {"crash reports as number", legacy_text({{"crashReports", "1"}}),
       without(&LegacyPrefs::crash_reports)},
      {"large limit", legacy_text({{"limitMBps", "18446744073709551615"}}),
       with(&LegacyPrefs::limit_mbps, std::uint64_t{18446744073709551615ull})},
      {"negative limit", legacy_text({{"limitMBps", "-1"}}), without(&LegacyPrefs::limit_mbps)},
      {"signed zero limit", legacy_text({{"limitMBps", "-0"}}), without(&LegacyPrefs::limit_mbps)},
      {"fractional limit", legacy_text({{"limitMBps", "2.5"}}), without(&LegacyPrefs::limit_mbps)},
      {"exponent limit", legacy_text({{"limitMBps", "1e2"}}), without(&LegacyPrefs::limit_mbps)},
      {"quoted limit", legacy_text({{"limitMBps", R"("5")"}}), without(&LegacyPrefs::limit_mbps)},
      {"limit past 64 bits", legacy_text({{"limitMBps", "18446744073709551616"}}),
       without(&LegacyPrefs::limit_mbps)},
      {"a JSON array", R"(["en",false])", LegacyPrefs{}},
      {"a number", "5", LegacyPrefs{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the record saved by the previous row would stop the carry-over and no
    // preferences would come back.
    forget_record();
    write_legacy(c.text);
    auto migrated = migrate_legacy_settings(env_, false);
    ASSERT_TRUE(migrated) << migrated.error().full_text();
    // Present but empty differs from absent: preferences are present whenever the file was read
    // and taken over, even if no member was accepted.
    ASSERT_TRUE(migrated->prefs) << "prefs present";
    EXPECT_EQ(*migrated->prefs, c.expected);
    EXPECT_TRUE(migrated->config_read) << "file read";
    EXPECT_TRUE(migrated->state.config_migrated) << "record marked";
  }
}

TEST_F(SettingsMigration, InstallDirIsRecordedTrimmedAndNeverAPreference) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> expected;
  };
  // Trimming covers the tab, the no-break space U+00A0 and the ideographic space U+3000 as well as
  // plain blanks. A path made of blanks alone is recorded as absent, not as an empty string, and
  // the number 5 is not turned into text.
  const std::vector<Case> cases = {
      {"blanks around", R"({"installDir":" \t/old/PELLMARSH\u00a0 "})", "/old/PELLMARSH"},
      {"only blanks", R"({"installDir":"  \u3000 "})", std::nullopt},
      {"not text", R"({"installDir":5})", std::nullopt},
      {"a JSON array", R"(["installDir","/x"])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_record();
    write_legacy(c.text);
    auto migrated = migrate_legacy_settings(env_, false);
    ASSERT_TRUE(migrated) << migrated.error().full_text();
    EXPECT_EQ(migrated->state.legacy_install_dir, c.expected);
    ASSERT_TRUE(migrated->prefs) << "prefs present";
    EXPECT_EQ(*migrated->prefs, LegacyPrefs{}) << "no preference from installDir";
    // Loading the record again shows that the folder reached the disk and not just the returned
    // state.
    EXPECT_EQ(load_migration_state(env_), migrated->state) << "saved";
  }
}

TEST_F(SettingsMigration, TheLaunchersOwnSettingsWinButTheFolderIsStillRecorded) {
  write_legacy(R"({"language":"en","route":"relay","installDir":"/old"})");
  // With true the file is still opened and read, because installDir has to reach the record even
  // when the preferences are left behind.
  auto migrated = migrate_legacy_settings(env_, true);
  ASSERT_TRUE(migrated) << migrated.error().full_text();
  EXPECT_EQ(migrated->prefs, std::nullopt) << "nothing taken over";
  EXPECT_TRUE(migrated->config_read);
  EXPECT_EQ(migrated->state.legacy_install_dir, "/old");
  EXPECT_TRUE(load_migration_state(env_).config_migrated) << "record saved";
  log::flush_log();
  // The line writes the home as ~ and tells only whether an install folder was found, not which
  // one. The newline in the searched text makes sure nothing follows it.
  EXPECT_NE(read_text(home_.home() / "launcher.log")
                .find(" launcher: migrated safe prefs from ~/.config/pellmarsh-launcher "
                      "(legacy_install_dir_present=true)\n"),
            std::string::npos)
      << read_text(home_.home() / "launcher.log");
}

TEST_F(SettingsMigration, TheCarryOverRunsOnceAndSavesTheRecordEvenWithoutAnEarlierFile) {
  auto first = migrate_legacy_settings(env_, false);
  ASSERT_TRUE(first) << first.error().full_text();
  EXPECT_EQ(first->prefs, std::nullopt) << "no earlier file";
  EXPECT_FALSE(first->config_read);
  EXPECT_TRUE(first->state.config_migrated);
  // Kept as raw text, to be compared with the file after the second run.
  const std::string saved = read_text(migration_state_path(env_));
  MigrationState marked;
  marked.config_migrated = true;
  EXPECT_EQ(saved, migration_state_to_json(marked)) << "record saved once";
  EXPECT_EQ(migrated_lines(), 0u) << "no log line without a file";

  // The earlier file appears only after the record was saved, so a second run that looked again
  // would return "en".
  write_legacy(R"({"language":"en"})");
  auto second = migrate_legacy_settings(env_, false);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->prefs, std::nullopt) << "not looked at again";
  EXPECT_FALSE(second->config_read);
  EXPECT_EQ(read_text(migration_state_path(env_)), saved) << "record untouched";
}

TEST_F(SettingsMigration, ADoneOrMigratedRecordIsLeftExactlyAsItIs) {
  write_legacy(R"({"language":"en","installDir":"/old"})");
  // Either member alone is enough to stop the carry-over. Comparing the raw bytes afterwards would
  // show a rewrite even if the values had stayed the same.
  for (const char* record : {R"({"done":true})", R"({"configMigrated":true,"freedBytes":9})"}) {
    SCOPED_TRACE(record);
    // SetUp creates only the data folder, so the record's own folder has to be made before writing
    // into it.
    std::filesystem::create_directories(data_ / "migration");
    write_text(migration_state_path(env_), record);
    auto migrated = migrate_legacy_settings(env_, false);
    ASSERT_TRUE(migrated);
    EXPECT_EQ(migrated->prefs, std::nullopt);
    EXPECT_FALSE(migrated->config_read);
    EXPECT_EQ(migrated->state, *parse_migration_state_json(record)) << "state as loaded";
    EXPECT_EQ(read_text(migration_state_path(env_)), record) << "not rewritten";
  }
  EXPECT_EQ(migrated_lines(), 0u) << "no log line";
}

TEST_F(SettingsMigration, LinkedOrSpecialEarlierFilesAreNotRead) {
  const auto real = home_.home() / "real-legacy";
  std::filesystem::create_directories(real);
  // The content is valid on purpose: if a link were followed, "en" and "/old" would turn up in the
  // results.
  write_text(real / "settings.json", R"({"language":"en","installDir":"/old"})");
  struct Case {
    const char* name;
    // Run inside the loop, after the previous row's folder is gone, since each row needs something
    // different at the same path.
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"folder is a link", [&] { std::filesystem::create_directory_symlink(real, legacy_); }},
      {"file is a link",
       [&] {
         std::filesystem::create_directories(legacy_);
         std::filesystem::create_symlink(real / "settings.json", legacy_ / "settings.json");
       }},
      {"file is a FIFO",
       [&] {
         std::filesystem::create_directories(legacy_);
         // An ordinary blocking open for reading waits on a FIFO until a writer comes, and none
         // does here, so such an open would hang the test.
         ASSERT_EQ(::mkfifo((legacy_ / "settings.json").c_str(), 0600), 0);
       }},
      {"file is a folder", [&] { std::filesystem::create_directories(legacy_ / "settings.json"); }},
      {"folder is a file", [&] { write_text(legacy_, "x"); }},
      {"not JSON", [&] { write_legacy("{language: en}"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_record();
    // Removes a link itself and not what it points to, so the real folder survives the first row
    // and can serve the second.
    std::filesystem::remove_all(legacy_);
    c.make();
    auto migrated = migrate_legacy_settings(env_, false);
    ASSERT_TRUE(migrated) << migrated.error().full_text();
    EXPECT_EQ(migrated->prefs, std::nullopt);
    EXPECT_FALSE(migrated->config_read);
    EXPECT_EQ(migrated->state.legacy_install_dir, std::nullopt);
    // An earlier file that can't be used still counts as handled, so later starts won't look at it
    // again.
    EXPECT_TRUE(load_migration_state(env_).config_migrated) << "record still marked";
  }
  EXPECT_EQ(migrated_lines(), 0u) << "no log line";
}

TEST_F(SettingsMigration, AFailedSaveDropsThePreferencesAndTheNextStartTriesAgain) {
  write_legacy(R"({"language":"en"})");
  // A plain file at this path keeps the record's folder from being created, which makes the save
  // fail.
  write_text(data_ / "migration", "a file where the record's folder should be");
  auto failed = migrate_legacy_settings(env_, false);
  // The preferences are withheld along with the error: handed out without a saved record, they
  // would be carried over a second time at the next start.
  ASSERT_FALSE(failed) << "the save's error";
  EXPECT_EQ(migrated_lines(), 0u) << "no log line";

  std::filesystem::remove(data_ / "migration");
  auto retried = migrate_legacy_settings(env_, false);
  ASSERT_TRUE(retried && retried->prefs) << "tried again";
  EXPECT_EQ(retried->prefs->language, "en");
  // One line over both attempts: it is written for the run whose save succeeded, not for the
  // failed one.
  EXPECT_EQ(migrated_lines(), 1u);
}

}  // namespace
}  // namespace quarvel::legacy
