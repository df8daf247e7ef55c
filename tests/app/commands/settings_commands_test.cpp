// set_settings, set_channel, mark_news_read and ack_legacy_cleanup_notice through the dispatcher,
// with settings.json and the migration record read back from disk.
#include <gtest/gtest.h>

#include <functional>

#include "app/state/settings.hpp"
#include "core/install/task_control.hpp"
#include "legacy/ack_notice.hpp"
#include "legacy/legacy_env.hpp"
#include "legacy/migration_record.hpp"
#include "tests/app/commands/command_fixture.hpp"

namespace quarvel::commands {
namespace {

using testing::CommandFixture;
using testing::rejected;

class SettingsCommands : public CommandFixture {
 protected:
  // The settings every case starts from, saved, and settings.json then removed so that a rewrite
  // shows.
  void start_from(const state::Settings& s) {
    launcher_->settings.set(s);
    // The rate limit is held apart from the settings, in bytes, so it has to be set to match or a
    // limit from the previous case would remain.
    launcher_->rate_limit->store(state::rate_limit_bytes(s.limit_mbps));
    std::filesystem::remove(settings_path());
  }

  // The values are chosen so that side effects show: crash_fallback starts true because an
  // accepted graphicsMode clears it, and relay_suggested starts false because an accepted route
  // sets it.
  state::Settings base() const {
    state::Settings s = state::default_settings();
    s.install_dir = (folder_ / "games").string();
    s.channel = "stable";
    s.limit_mbps = 7;
    s.graphics_mode = "full";
    s.crash_fallback = true;
    s.relay_suggested = false;
    s.route = "relay";
    s.language = "en";
    s.motion = true;
    return s;
  }
};

TEST_F(SettingsCommands, EachPatchKeyOnlyWithItsExactTypeAndValueAndTheFileAlwaysRewritten) {
  struct Case {
    const char* patch;
    std::function<void(state::Settings&)> change;  // what the patch changes in base()
  };
  const auto none = [](state::Settings&) {};
  // A limit has to be written as a whole number without sign, point or exponent, so 5.0 and 1e3
  // change nothing, while 0 is accepted. Names are compared exactly, hence "Full" and "Relay" have
  // no effect. Sending the value already set still counts: "full" clears crash_fallback and
  // "relay" sets relay_suggested. channel, installDir and remember cannot be changed this way. A
  // patch that is not an object is treated like an empty one.
  const std::vector<Case> cases = {
      {R"({"limitMBps":5})", [](auto& s) { s.limit_mbps = 5; }},
      {R"({"limitMBps":0})", [](auto& s) { s.limit_mbps = 0; }},
      {R"({"limitMBps":-1})", none},
      {R"({"limitMBps":2.5})", none},
      {R"({"limitMBps":1e3})", none},
      {R"({"limitMBps":5.0})", none},
      {R"({"limitMBps":"5"})", none},
      {R"({"graphicsMode":"Full"})", none},
      {R"({"graphicsMode":"full"})", [](auto& s) { s.crash_fallback = false; }},
      {R"({"graphicsMode":"compat"})",
       [](auto& s) {
         s.graphics_mode = "compat";
         s.crash_fallback = false;
       }},
      {R"({"route":"direct"})",
       [](auto& s) {
         s.route = "direct";
         s.relay_suggested = true;
       }},
      {R"({"route":"relay"})", [](auto& s) { s.relay_suggested = true; }},
      {R"({"route":"Relay"})", none},
      {R"({"language":"de"})", none},
      {R"({"language":"ru"})", [](auto& s) { s.language = "ru"; }},
      {R"({"motion":1})", none},
      {R"({"motion":false,"autoCloseOnLaunch":false,"crashReports":true})",
       [](auto& s) {
         s.motion = false;
         s.auto_close_on_launch = false;
         s.crash_reports = true;
       }},
      {R"({"channel":"playtest","installDir":"/elsewhere","remember":true})", none},
      {"null", none},
      {"[]", none},
      {R"("x")", none},
      {"{}", none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch);
    start_from(base());
    // Doubled braces stand for single ones in the format, so the patch {} becomes {"patch":{}}.
    EXPECT_EQ(rejected(answer("set_settings", fmt::format(R"({{"patch":{}}})", c.patch))),
              "answered null");
    state::Settings expected = base();
    c.change(expected);
    // start_from removed the file, so its presence proves a save even for a patch that changed
    // nothing.
    ASSERT_TRUE(std::filesystem::exists(settings_path())) << "rewritten";
    EXPECT_EQ(saved_settings(), expected);
    // File and memory are both compared with the whole expected settings, so a stray change to any
    // other field fails too.
    EXPECT_EQ(launcher_->settings.get(), expected);
    EXPECT_EQ(launcher_->rate_limit->load(), state::rate_limit_bytes(expected.limit_mbps));
  }
}

TEST_F(SettingsCommands, ANewLimitReachesTheActiveTask) {
  // The test keeps its own pointer to the control, so it can read the limit the running task would
  // see.
  auto control = std::make_shared<install::TaskControl>();
  launcher_->active_task.set(control);
  ASSERT_EQ(rejected(answer("set_settings", R"({"patch":{"limitMBps":5}})")), "answered null");
  // 5 times 1024 times 1024 bytes is 5242880.
  EXPECT_EQ(launcher_->rate_limit->load(), 5'242'880U);
  EXPECT_EQ(control->limit.load(), 5'242'880U);
  ASSERT_EQ(rejected(answer("set_settings", R"({"patch":{"limitMBps":18446744073709551615}})")),
            "answered null");
  // A plain multiplication by 1048576 would overflow 64 bits here.
  EXPECT_EQ(control->limit.load(), state::rate_limit_bytes(18446744073709551615ULL))
      << "saturated, never wrapped";
  EXPECT_NE(control->limit.load(), 0U);
}

TEST_F(SettingsCommands, SetChannelRefusesInItsOrder) {
  struct Case {
    const char* channel;
    bool game;
    bool task;
    const char* answer;
  };
  // Rows with several reasons fix the order: "Stable" with game and task is a bad channel,
  // "playtest" with both is "running", and with the task alone it is "busy". The name must match
  // in case and without spaces.
  const Case cases[] = {
      {"Stable", true, true, "bad channel"},       {"stable ", false, false, "bad channel"},
      {"playtest", true, true, "running"},         {"playtest", false, true, "busy"},
      {"playtest", false, false, "answered null"}, {"stable", false, false, "answered null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    start_from(base());
    launcher_->game_running.store(c.game);
    launcher_->active_task.set(c.task ? std::make_shared<install::TaskControl>() : nullptr);
    EXPECT_EQ(rejected(answer("set_channel", fmt::format(R"({{"channel":"{}"}})", c.channel))),
              c.answer);
    const bool stored = std::string_view(c.answer) == "answered null";
    // A refused row must leave the "stable" of base() in place. The last row picks "stable" again,
    // and the check after this one still expects a save.
    EXPECT_EQ(launcher_->settings.get().channel, stored ? c.channel : "stable");
    EXPECT_EQ(std::filesystem::exists(settings_path()), stored);
    if (stored) {
      EXPECT_EQ(saved_settings().channel, c.channel);
    }
  }
}

TEST_F(SettingsCommands, MarkNewsReadTrimsBoundsAndKeepsTheNewestHundred) {
  start_from(base());
  const std::string b128(128, 'n');
  struct Case {
    std::string id;
    std::vector<std::string> ids;  // readNewsIds afterwards
    bool saved;
  };
  // The cases build on each other, since the list is set up once before the loop. Length is
  // measured after trimming: 128 letters between two spaces are stored, 129 letters are refused.
  // Trimming covers U+3000 and U+00A0 as well as ASCII blanks. One literal is split before its b
  // because b is a hex digit and would be read as part of the escape.
  const std::vector<Case> cases = {
      {"  a-1 \t", {"a-1"}, true},
      {"a-1", {"a-1"}, false},
      {"\xE3\x80\x80", {"a-1"}, false},  // U+3000 alone
      {"\xE3\x80\x80"
       "b\xC2\xA0",
       {"a-1", "b"},
       true},  // trimmed at both ends
      {" " + b128 + " ", {"a-1", "b", b128}, true},
      {b128 + "x", {"a-1", "b", b128}, false},
      {"", {"a-1", "b", b128}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Removed in each round, so the file's presence afterwards tells whether this id caused a
    // save.
    std::filesystem::remove(settings_path());
    EXPECT_EQ(rejected(answer("mark_news_read", nlohmann::json({{"id", c.id}}).dump())),
              "answered null");
    EXPECT_EQ(launcher_->settings.get().read_news_ids, c.ids);
    EXPECT_EQ(std::filesystem::exists(settings_path()), c.saved);
    if (c.saved) {
      EXPECT_EQ(saved_settings().read_news_ids, c.ids);
    }
  }
  std::vector<std::string> hundred;
  // Runs from id-0, the oldest, to id-99, the newest, which fills the list exactly to its limit.
  for (int i = 0; i < 100; ++i)
    hundred.push_back("id-" + std::to_string(i));
  launcher_->settings.with([&](state::Settings& s) { s.read_news_ids = hundred; });
  ASSERT_EQ(rejected(answer("mark_news_read", R"({"id":"id-7"})")), "answered null");
  EXPECT_EQ(launcher_->settings.get().read_news_ids, hundred) << "a listed id is not moved";
  ASSERT_EQ(rejected(answer("mark_news_read", R"({"id":"id-100"})")), "answered null");
  // Read from disk. Adding id-100 made 101 entries, so id-0 went and id-1 is now the first.
  auto ids = saved_settings().read_news_ids;
  ASSERT_EQ(ids.size(), 100U);
  EXPECT_EQ(ids.front(), "id-1") << "the oldest dropped";
  EXPECT_EQ(ids.back(), "id-100");
}

TEST_F(SettingsCommands, AckClearsTheNoticeInTheRecordAndTheSnapshotWithoutAnEvent) {
  const auto env = legacy::build_legacy_env(launcher_->data_dir, folder_ / "games");
  for (bool record_on_disk : {false, true}) {
    SCOPED_TRACE(record_on_disk);
    // Clears whatever the previous round left, so the first round really has no record and the
    // second just the one written here.
    std::filesystem::remove_all(launcher_->data_dir / "migration");
    if (record_on_disk) {
      legacy::MigrationState record;
      record.notice_pending = true;
      record.freed_bytes = 4096;
      ASSERT_TRUE(legacy::save_migration_state(env, record));
    }
    // Set in both rounds, so the notice shown to the page has to be cleared even when there is no
    // record behind it.
    launcher_->legacy_cleanup.set({"done", 4096, true});
    // The command passes in the data and install folders, and the hook works on the record found
    // through them. Its result is dropped, so the answer does not depend on it.
    env_.ack_legacy_notice = [](const std::filesystem::path& data,
                                const std::filesystem::path& install) {
      (void)legacy::ack_legacy_notice(legacy::build_legacy_env(data, install));
    };
    EXPECT_EQ(rejected(answer("ack_legacy_cleanup_notice", "{}")), "answered null");
    EXPECT_EQ(launcher_->legacy_cleanup.get(), (state::LegacyCleanupStatus{"done", 4096, false}));
    // Loading a missing record also reports no pending notice, so for the first round the check on
    // the file's existence is the one that tells more.
    EXPECT_FALSE(legacy::load_migration_state(env).notice_pending);
    EXPECT_EQ(std::filesystem::exists(legacy::migration_state_path(env)), record_on_disk)
        << "a missing record is not created";
    if (record_on_disk) {
      EXPECT_EQ(legacy::load_migration_state(env).freed_bytes, 4096U) << "the rest is kept";
    }
  }
  // Covers both rounds: the page that acknowledges the notice gets its answer, and no event is
  // sent besides.
  EXPECT_TRUE(shell_->events().empty());
}

}  // namespace
}  // namespace quarvel::commands
