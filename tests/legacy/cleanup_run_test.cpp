// The clean-up pass on a test home with a fake proc root: its outcomes and log lines, resuming
// after a stop, the merge with the record on disk, the configuration step's guards.
#include "legacy/cleanup_run.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/text/utf8.hpp"
#include "legacy/ack_notice.hpp"
#include "legacy/migration_record.hpp"
#include "legacy/path_guard.hpp"
#include "tests/legacy/cleanup_test_support.hpp"

namespace quarvel::legacy {
namespace {

namespace fs = std::filesystem;
using legacy::testing::CleanupHome;
using legacy::testing::count_of;
using legacy::testing::plant;
using legacy::testing::plant_root;
using legacy::testing::planted_root_bytes;
using legacy::testing::record_stamp;
using quarvel::testing::read_text;
using quarvel::testing::write_text;

// Each test gets its own home, fake proc root and log file through c_. Tests plant files, edit
// c_.env, call run() and then compare three sources: the returned state, the record on disk and
// the log text.
class CleanupRun : public ::testing::Test {
 protected:
  // c_.env is read at the time of the call, so a test can change paths or flags up to this point.
  // Without hooks the pass runs undisturbed.
  Result<CleanupOutcome> run(const CleanupHooks& hooks = {}) {
    return run_legacy_cleanup(c_.env, hooks);
  }
  // Loads from disk on every call, so comparing it with out->state shows that the pass saved what
  // it returned.
  MigrationState record() const { return load_migration_state(c_.env); }
  // A failed ASSERT here returns from save() only; the calling test is marked failed but runs on.
  void save(const MigrationState& state) const { ASSERT_TRUE(save_migration_state(c_.env, state)); }
  // Builds a path as the log shows it: lossy UTF-8 first, then the profile path redacted. Bytes
  // that are not UTF-8 become U+FFFD, so two different paths can give the same text.
  std::string shown(const fs::path& p) const {
    return log::redact_profile_path(text::to_utf8_lossy(p.native()));
  }

  // Must stay ahead of a_ and b_: members are initialised in declaration order and both read
  // c_.h.games.
  CleanupHome c_;
  // Only paths at this point; nothing exists on disk until a test plants it. The tests expect a to
  // be handled before b.
  fs::path a_ = c_.h.games / "a";
  fs::path b_ = c_.h.games / "b";
};

TEST_F(CleanupRun, AMachineWithoutTheEarlierGameCompletesInOnePass) {
  auto out = run();
  ASSERT_TRUE(out) << out.error().full_text();
  EXPECT_EQ(out->end, CleanupEnd::completed);
  // The whole state is compared, so a flag or counter set by mistake fails too. The configuration
  // flag stays false here because no settings carry-over was recorded.
  MigrationState expected;
  expected.done = expected.userdata_done = expected.desktop_done = true;
  EXPECT_EQ(out->state, expected);
  EXPECT_EQ(record(), expected) << "the record file is created";
  EXPECT_NE(
      c_.log_text().find("launcher: legacy cleanup complete roots=0 freed=0 bytes foreign_kept=0 "
                         "notice=false\n"),
      std::string::npos)
      << c_.log_text();
}

TEST_F(CleanupRun, ADoneRecordIsAlreadyDoneEvenWhileTheGameRuns) {
  MigrationState done;
  // The other step flags stay false, which shows that done alone ends the pass. The 7 freed bytes
  // show that the loaded state comes back, not a default one.
  done.done = true;
  done.freed_bytes = 7;
  save(done);
  // Taken after the save and before the run. A record replaced by a new file would change the
  // inode, and one written in place would change the time.
  const std::string stamp = record_stamp(c_.env);
  plant_root(a_);
  // With the game running, a process check made first would answer blocked; already_done therefore
  // shows that the record is consulted before it.
  c_.game_starts();
  auto out = run();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->end, CleanupEnd::already_done);
  EXPECT_EQ(out->state, done);
  EXPECT_EQ(record_stamp(c_.env), stamp) << "nothing written";
  EXPECT_TRUE(fs::exists(a_ / "game.pck"));
  EXPECT_EQ(count_of(c_.log_text(), "legacy cleanup"), 0);
}

TEST_F(CleanupRun, TheGameRunningAtTheStartBlocksAndWritesNoRecord) {
  plant_root(a_);
  c_.game_starts();
  auto out = run();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->end, CleanupEnd::blocked);
  // "missing" is what record_stamp gives when the file cannot be found, so a blocked start leaves
  // not even an empty record.
  EXPECT_EQ(record_stamp(c_.env), "missing");
  EXPECT_TRUE(fs::exists(a_ / "game.pck"));
  EXPECT_NE(c_.log_text().find("launcher: legacy cleanup blocked: PELLMARSH process is running\n"),
            std::string::npos);
}

TEST_F(CleanupRun, TwoRootsGoInOrderWithTheirLinesAndKeys) {
  plant_root(a_);
  plant_root(b_);
  // The manifest does not list this file, so it counts as foreign and stays. It also keeps folder
  // b_ alive, while a_ disappears completely.
  write_text(b_ / "screenshot.png", "mine");
  const std::string key_a = legacy_root_key(a_);
  const std::string key_b = legacy_root_key(b_);
  auto out = run();
  ASSERT_TRUE(out) << out.error().full_text();
  EXPECT_EQ(out->end, CleanupEnd::completed);
  EXPECT_EQ(out->state.completed_roots, (std::vector<std::string>{key_a, key_b}));
  EXPECT_EQ(out->state.removed_roots_count, 2U);
  // Each root frees its 5 and 3 byte files plus the manifest's own length. The screenshot's 4
  // bytes are not counted because it stays.
  EXPECT_EQ(out->state.freed_bytes, 2 * planted_root_bytes());
  EXPECT_EQ(out->state.preserved_foreign_files, 1U);
  EXPECT_TRUE(out->state.notice_pending);
  EXPECT_EQ(record(), out->state);
  EXPECT_FALSE(fs::exists(a_));
  EXPECT_TRUE(fs::exists(b_ / "screenshot.png"));
  const std::string log = c_.log_text();
  const std::string line_a = "launcher: legacy cleanup removed " + shown(a_) +
                             " freed=" + std::to_string(planted_root_bytes()) +
                             " bytes foreign_kept=0\n";
  const std::string line_b = "launcher: legacy cleanup removed " + shown(b_) +
                             " freed=" + std::to_string(planted_root_bytes()) +
                             " bytes foreign_kept=1\n";
  ASSERT_NE(log.find(line_a), std::string::npos) << log;
  ASSERT_NE(log.find(line_b), std::string::npos) << log;
  // The positions in the log prove the order: a_ was finished and logged before b_.
  EXPECT_LT(log.find(line_a), log.find(line_b));
  EXPECT_NE(log.find("complete roots=2 freed=" + std::to_string(2 * planted_root_bytes()) +
                     " bytes foreign_kept=1 notice=true\n"),
            std::string::npos)
      << log;
}

TEST_F(CleanupRun, TheGameStartingAfterTheFirstRootBlocksAndTheNextPassResumes) {
  plant_root(a_);
  plant_root(b_);
  std::vector<std::string> steps;
  CleanupHooks hooks;
  // The pass calls this with a step's name once that step is over, so the game appears exactly
  // between the first root and the second.
  hooks.after_step = [&](std::string_view step) {
    steps.emplace_back(step);
    if (step == step_root)
      c_.game_starts();
  };
  auto first = run(hooks);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->end, CleanupEnd::blocked);
  // One entry means that nothing was completed after the game appeared: neither b_ nor a later
  // step reached its hook.
  EXPECT_EQ(steps, std::vector<std::string>{"root"});
  EXPECT_EQ(record().completed_roots, std::vector<std::string>{legacy_root_key(a_)})
      << "the first root is saved";
  EXPECT_FALSE(record().userdata_done);
  EXPECT_TRUE(fs::exists(b_ / "game.pck"));
  EXPECT_EQ(count_of(c_.log_text(),
                     "launcher: legacy cleanup paused/blocked mid-way: PELLMARSH process is "
                     "running\n"),
            1);

  // Takes the fake process away, otherwise the next pass would be blocked at its start. That pass
  // also runs without hooks, so nothing starts the game again.
  c_.game_ends();
  auto second = run();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->end, CleanupEnd::completed);
  EXPECT_EQ(second->state.completed_roots,
            (std::vector<std::string>{legacy_root_key(a_), legacy_root_key(b_)}));
  EXPECT_EQ(second->state.removed_roots_count, 2U);
  // Both passes write to the same log, so a second removal of a_ would make this 2. The space
  // after the path keeps a longer path from matching.
  EXPECT_EQ(count_of(c_.log_text(), "legacy cleanup removed " + shown(a_) + " "), 1)
      << "the first root only once";
  EXPECT_FALSE(fs::exists(b_));
}

// With a single root the game starts after the last root, so the only thing between it and the
// saves is a fresh process check before the user data step.
TEST_F(CleanupRun, TheGameIsAskedAgainBeforeItsUserData) {
  plant_root(a_);
  const fs::path saves = c_.h.home.data() / "godot" / "app_userdata" / "PELLMARSH";
  fs::create_directories(saves);
  write_text(saves / "save.dat", "progress");
  CleanupHooks hooks;
  hooks.after_step = [&](std::string_view step) {
    if (step == step_root)
      c_.game_starts();
  };
  auto out = run(hooks);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->end, CleanupEnd::blocked);
  EXPECT_EQ(read_text(saves / "save.dat"), "progress") << "its saves stay while it runs";
  EXPECT_FALSE(record().userdata_done);
  c_.game_ends();
  // The same home is used again: the pass picks up at the user data, which the blocked one left
  // undone.
  ASSERT_TRUE(run());
  EXPECT_FALSE(fs::exists(saves));
  EXPECT_TRUE(record().userdata_done);
}

TEST_F(CleanupRun, ARecordedRootIsSkippedSilentlyAndARefusedOneIsTriedAgain) {
  plant_root(a_);
  plant(b_, R"({"game":"other","exe":"x","files":[]})");
  MigrationState state;
  // a_ is recorded as finished although its files are still there. If the pass looked at the disk
  // instead of the key, game.pck would go.
  state.completed_roots = {legacy_root_key(a_)};
  save(state);
  auto out = run();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->end, CleanupEnd::completed);
  EXPECT_TRUE(fs::exists(a_ / "game.pck")) << "a recorded root is not looked at again";
  // The notice follows removed roots. One root was skipped by its key and the other refused, so
  // there is nothing to tell the user.
  EXPECT_FALSE(out->state.notice_pending);
  EXPECT_EQ(out->state.removed_roots_count, 0U);
  const std::string skipped =
      "launcher: legacy cleanup skipped " + shown(b_) + ": manifest is not PELLMARSH\n";
  EXPECT_EQ(count_of(c_.log_text(), skipped), 1) << c_.log_text();
  // Not a single line may name a_, not even one saying that it was skipped.
  EXPECT_EQ(count_of(c_.log_text(), shown(a_)), 0);

  MigrationState again = record();
  // The first pass set done, and with it the next one would return already_done without examining
  // b_. The root keys stay as they were saved.
  again.done = false;
  save(again);
  ASSERT_TRUE(run());
  EXPECT_EQ(count_of(c_.log_text(), skipped), 2) << "examined again on the next pass";
}

TEST_F(CleanupRun, SiblingsWhoseNamesDifferOnlyInIllFormedBytesAreRemovedAndRecordedApart) {
  // Both names are "old\u{FFFD}" as text: only their bytes tell them apart.
  const fs::path fe = c_.h.games / "old\xfe";
  const fs::path ff = c_.h.games / "old\xff";
  plant_root(fe);
  plant_root(ff);
  const std::string key_fe = legacy_root_key(fe);
  const std::string key_ff = legacy_root_key(ff);
  // The rest depends on this: with equal keys, recording one folder would hide the other.
  ASSERT_NE(key_fe, key_ff);
  auto out = run();
  ASSERT_TRUE(out) << out.error().full_text();
  EXPECT_FALSE(fs::exists(fe));
  EXPECT_FALSE(fs::exists(ff));
  EXPECT_EQ(out->state.completed_roots, (std::vector<std::string>{key_fe, key_ff}));
  EXPECT_EQ(out->state.removed_roots_count, 2U);
  EXPECT_EQ(record(), out->state) << "the keys read back as they were written";
  // The bytes FE and FF never occur in valid UTF-8, so the keys must carry them in some encoded
  // form for the file to be valid text.
  EXPECT_TRUE(text::is_valid_utf8(read_text(migration_state_path(c_.env))));
  // Built from fe alone, yet it matches the lines of both folders, since each name is shown with
  // the same replacement character. Hence the count of 2.
  const std::string line = "launcher: legacy cleanup removed " + shown(fe) + " freed=";
  EXPECT_EQ(count_of(c_.log_text(), line), 2) << "both logged by their text" << c_.log_text();

  // A later start skips exactly the recorded ones, each by its own key.
  plant_root(fe);
  plant_root(ff);
  MigrationState again = record();
  // Every flag that the first pass set has to be cleared for a full new pass, and key_ff alone is
  // left as recorded.
  again.done = again.userdata_done = again.desktop_done = false;
  again.completed_roots = {key_ff};
  save(again);
  ASSERT_TRUE(run());
  EXPECT_FALSE(fs::exists(fe)) << "not recorded: removed";
  EXPECT_TRUE(fs::exists(ff / "game.pck")) << "recorded: left alone";
  // The new key is appended after the one loaded from the record, so the order here is the order
  // of recording, not of the names.
  EXPECT_EQ(record().completed_roots, (std::vector<std::string>{key_ff, key_fe}));
}

TEST_F(CleanupRun, TheCurrentInstallFolderHandedInIsProtected) {
  plant_root(a_);
  // a_ would be removed like any planted root; this entry is the only thing that keeps it. It must
  // be set before run(), which reads the environment.
  c_.env.more_protected_subtrees = {a_};
  auto out = run();
  ASSERT_TRUE(out);
  EXPECT_TRUE(fs::exists(a_ / "game.pck"));
  EXPECT_NE(c_.log_text().find("launcher: legacy cleanup skipped " + shown(a_) +
                               ": candidate overlaps protected QUARVEL/OSKIRA subtree\n"),
            std::string::npos)
      << c_.log_text();
}

TEST_F(CleanupRun, AFailedSaveEndsThePassWithItsError) {
  // The record's folder cannot be created where a file already has that name. Even a home with
  // nothing to remove needs a save, so the error always shows up here.
  write_text(c_.env.data_dir / "migration", "a file where the folder goes");
  auto out = run();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "save the migration record");
  EXPECT_FALSE(out.error().causes().empty());
}

// The pass carries its own state while the acknowledgement changes the file. A save that wrote
// that state without regard to the file would bring a dismissed notice back.
TEST_F(CleanupRun, AnAcknowledgementBetweenStepsSurvivesTheLaterSaves) {
  plant_root(a_);
  plant_root(b_);
  int roots = 0;
  CleanupHooks hooks;
  hooks.after_step = [&](std::string_view step) {
    // The counter goes up only for root steps, as && stops at any other name. The first
    // acknowledgement comes after a_; removing b_ then raises the notice again.
    if (step == step_root && ++roots == 1) {
      auto acked = ack_legacy_notice(c_.env);
      ASSERT_TRUE(acked);
      EXPECT_FALSE(acked->notice_pending);
      EXPECT_EQ(acked->completed_roots.size(), 1U) << "the ack drops no root";
    }
    if (step == step_userdata) {
      // This acknowledgement follows the last root, so nothing may raise the notice again,
      // although later steps still save the record.
      ASSERT_TRUE(ack_legacy_notice(c_.env));
    }
  };
  auto out = run(hooks);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->state.notice_pending) << "acknowledged after the last root went";
  EXPECT_FALSE(record().notice_pending);
  EXPECT_EQ(record().completed_roots.size(), 2U);
  EXPECT_TRUE(record().done);
  EXPECT_TRUE(record().userdata_done);
}

// Counterpart of the test before: the only acknowledgement comes after a_, so the removal of b_ is
// news that the user has not seen.
TEST_F(CleanupRun, ARootAfterTheAcknowledgementRaisesTheNoticeAgain) {
  plant_root(a_);
  plant_root(b_);
  int roots = 0;
  CleanupHooks hooks;
  hooks.after_step = [&](std::string_view step) {
    if (step == step_root && ++roots == 1) {
      ASSERT_TRUE(ack_legacy_notice(c_.env));
    }
  };
  auto out = run(hooks);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->state.notice_pending);
  EXPECT_TRUE(record().notice_pending);
}

TEST_F(CleanupRun, WithTheWindowsFlagTheDesktopStepRemovesNothingButIsDone) {
  const fs::path apps = c_.h.home.data() / "applications";
  fs::create_directories(apps);
  // The program it names does not exist, so without the flag this entry would go and the scheme
  // line below would be stripped.
  write_text(apps / "pellmarsh.desktop", "Exec=/gone/pellmarsh-launcher.AppImage\n");
  write_text(apps / "mimeapps.list", "x-scheme-handler/pellmarsh=a\n");
  c_.env.windows = true;
  auto out = run();
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->state.desktop_done);
  EXPECT_TRUE(fs::exists(apps / "pellmarsh.desktop"));
  EXPECT_EQ(read_text(apps / "mimeapps.list"), "x-scheme-handler/pellmarsh=a\n");
}

// Starts each test with the settings carry-over recorded as finished, the condition under which
// the pass deals with the earlier launcher's folder.
class ConfigStep : public CleanupRun {
 protected:
  void SetUp() override {
    MigrationState state;
    state.config_migrated = true;
    save(state);
  }
  // Computed from the config base as it was at construction. A test that changes
  // c_.env.config_base later has to build its own path.
  fs::path old_config_ = c_.env.config_base / "pellmarsh-launcher";
};

TEST_F(ConfigStep, WaitsForTheSettingsCarryOver) {
  // Replaces the record from SetUp, so config_migrated is false again and the settings may not
  // have been copied yet.
  save(MigrationState{});
  fs::create_directories(old_config_);
  write_text(old_config_ / "settings.json", "{}");
  auto out = run();
  ASSERT_TRUE(out);
  // Waiting does not hold up the rest: the pass completes while the folder and its flag stay
  // untouched.
  EXPECT_TRUE(out->state.done);
  EXPECT_FALSE(out->state.legacy_config_removed);
  EXPECT_TRUE(fs::exists(old_config_ / "settings.json"));
}

TEST_F(ConfigStep, TheEarlierLaunchersFolderGoesWithItsLine) {
  fs::create_directories(old_config_ / "logs");
  write_text(old_config_ / "settings.json", "{}");
  write_text(old_config_ / "logs" / "a.log", "1234");
  // Points at the launcher's own data folder. Following it would delete live data, so the link is
  // neither followed nor removed, and it adds nothing to the freed bytes.
  fs::create_symlink(c_.env.data_dir, old_config_ / "link");
  auto out = run();
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->state.legacy_config_removed);
  // 2 bytes of settings.json plus 4 of a.log.
  EXPECT_EQ(out->state.freed_bytes, 6U);
  EXPECT_FALSE(fs::exists(old_config_ / "settings.json"));
  EXPECT_TRUE(fs::is_symlink(old_config_ / "link")) << "links inside stay";
  EXPECT_TRUE(fs::exists(c_.env.data_dir));
  EXPECT_NE(c_.log_text().find("launcher: legacy cleanup removed old config " + shown(old_config_) +
                               " freed=6 bytes\n"),
            std::string::npos)
      << c_.log_text();
}

TEST_F(ConfigStep, AMissingFolderOrALinkRemovesNothingAndSetsTheFlag) {
  for (bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link" : "missing");
    // The round before left done set. Without a fresh record the second round would end as
    // already_done and never reach the link.
    MigrationState state;
    state.config_migrated = true;
    save(state);
    const fs::path target = c_.h.sandbox() / "elsewhere";
    fs::create_directories(target);
    write_text(target / "keep", "keep");
    if (link)
      fs::create_directory_symlink(target, old_config_);
    auto out = run();
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->state.legacy_config_removed);
    EXPECT_EQ(read_text(target / "keep"), "keep");
    EXPECT_EQ(count_of(c_.log_text(), "removed old config"), 0);
  }
}

TEST_F(ConfigStep, TheLaunchersOwnDataFolderIsNeverRemoved) {
  // A data folder named as the earlier launcher's: the folder is the launcher's own.
  c_.env.data_dir = old_config_;
  fs::create_directories(old_config_);
  write_text(old_config_ / "settings.json", "{}");
  MigrationState state;
  state.config_migrated = true;
  // The record lives under data_dir, which has just moved, so the one saved in SetUp is no longer
  // found. Without this save the step would wait and leave its flag unset.
  save(state);
  auto out = run();
  ASSERT_TRUE(out) << out.error().full_text();
  EXPECT_TRUE(out->state.legacy_config_removed);
  EXPECT_EQ(read_text(old_config_ / "settings.json"), "{}");
}

TEST_F(ConfigStep, AFolderThePathGuardRefusesStays) {
  // A config base in a product folder: the guard refuses everything below it.
  c_.env.config_base = c_.h.sandbox() / "Quarvel";
  const fs::path refused = c_.env.config_base / "pellmarsh-launcher";
  fs::create_directories(refused);
  write_text(refused / "settings.json", "{}");
  auto out = run();
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->state.legacy_config_removed) << "passed over, its flag set";
  EXPECT_EQ(read_text(refused / "settings.json"), "{}");
}

TEST_F(ConfigStep, ARelativeConfigBaseLeavesTheWorkingFolderAlone) {
  const fs::path work = c_.h.sandbox() / "work";
  fs::create_directories(work / "pellmarsh-launcher");
  write_text(work / "pellmarsh-launcher" / "settings.json", "{}");
  const fs::path before = fs::current_path();
  fs::current_path(work);
  // Joined with the folder name, "." would lead to the settings just planted in the working
  // folder.
  c_.env.config_base = ".";
  auto out = run();
  // The working folder belongs to the whole process, so it is put back before an ASSERT can leave
  // the test.
  fs::current_path(before);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->state.legacy_config_removed) << "passed over, its flag set";
  EXPECT_EQ(read_text(work / "pellmarsh-launcher" / "settings.json"), "{}");
}

}  // namespace
}  // namespace quarvel::legacy
