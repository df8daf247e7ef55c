// The state snapshot: the text before the first refresh, the edge cases of each part, a real
// install's plan, the plan job's failure, one lock at a time, and the values never shown.
#include "app/commands/snapshot.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/state/route.hpp"
#include "app/state/settings.hpp"
#include "core/async/runtime.hpp"
#include "core/base/constants.hpp"
#include "tests/app/system/system_test_support.hpp"
#include "tests/core/install/install_fixtures.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/test_launcher.hpp"

namespace quarvel::commands {
namespace {

using quarvel::testing::ScopedEnv;
using quarvel::testing::TempFolder;

// The platform key the snapshot looks up in a channel's builds. With no value given for
// QUARVEL_PLATFORM, the tests expect "platform" in the snapshot to equal it.
constexpr std::string_view here = constants::built_platform;

// Only version and size vary, because the snapshot's channel objects are expected to carry just
// those two: entry("2", 300) comes out as {"size":300,"version":"2"}.
records::ChannelEntry entry(std::string version, std::uint64_t size) {
  return {std::move(version), size, "2026-01-02T03:04:05Z",
          "0000000000000000000000000000000000000000000000000000000000000000"};
}

class Snapshot : public ::testing::Test {
 protected:
  // Replaces the whole settings record, so no test depends on what the launcher was made with. The
  // "games" folder is named but not created here, which is why the free space has to come from the
  // nearest folder that exists.
  Snapshot() {
    launcher_->settings.with([&](state::Settings& s) {
      s = state::default_settings();
      s.install_dir = (folder_ / "games").string();
    });
  }

  // Runs the coroutine to its end on runtime_ and turns an error into an exception carrying the
  // full text. A test that wants to inspect the error itself has to call state_snapshot directly.
  json::Sorted snapshot(std::optional<std::uint64_t> news_rev = std::nullopt) {
    auto got = quarvel::testing::run_on(*runtime_, state_snapshot(launcher_, news_rev, env_));
    if (!got)
      throw std::runtime_error(got.error().full_text());
    return *got;
  }

  // Stores the name unchecked, so a test can also set one that is no proper folder name.
  void set_channel(std::string channel) {
    launcher_->settings.with([&](state::Settings& s) { s.channel = std::move(channel); });
  }
  // Plain joining: "stable" gives games/stable inside the temporary folder. Tests place releases
  // there and expect the snapshot to find them by the channel setting alone.
  std::filesystem::path install_dir(std::string_view channel) const {
    return folder_ / "games" / channel;
  }

  // Members are built in the order they are declared and destroyed in reverse, so the home and
  // both environment variables are set before the launcher exists and restored only after it is
  // gone.
  quarvel::testing::TestHome home_;
  ScopedEnv platform_{"QUARVEL_PLATFORM", std::nullopt};
  ScopedEnv no_override_{"QUARVEL_PC_CLASS", std::nullopt};
  TempFolder folder_;
  // Has to stay below folder_, whose path it uses while it is being built.
  state::LauncherPtr launcher_ = state::testing::make_test_launcher(folder_ / "data");
  std::unique_ptr<async::Runtime> runtime_ = async::Runtime::start({.pool_threads = 2});
  // Has to stay below runtime_, since it takes the pool at construction. Tests replace its plan
  // function to make the plan job fail.
  SnapshotEnv env_{runtime_->pool()};
};

// Nothing but default settings is in place, so each part shows its empty form: null, an empty
// list, false or zero. The whole text is compared, so an added field, a renamed key or a changed
// default fails here.
TEST_F(Snapshot, BeforeTheFirstRefresh) {
  auto got = snapshot();
  EXPECT_GT(got["disk"]["freeBytes"].get<std::uint64_t>(), 0U)
      << "the volume of the nearest existing folder";
  // Free space differs by machine and moment. It is checked for being above zero and then
  // overwritten, so that the rest can be compared as exact text.
  got["disk"]["freeBytes"] = 0;
  // Doubled braces are literal braces to fmt. The three single pairs take the version, the
  // platform and the install folder, in that order.
  const std::string expected = fmt::format(
      R"({{"account":null,"channel":"playtest","channels":{{"playtest":null,"stable":null}},)"
      R"("disk":{{"freeBytes":0}},"graphics":{{"compat":false,"mode":"auto","reason":"unknown"}},)"
      R"("installed":null,"lastExit":null,"launcherUpdatedTo":null,"launcherVersion":"{}",)"
      R"("legacyCleanup":{{"freedBytes":0,"noticePending":false,"state":"idle"}},)"
      R"("live":{{"events":[],"maintenance":null,"seasons":[]}},"manifestError":false,)"
      R"("news":[],"newsRev":0,"notes":{{"items":[],"version":""}},)"
      R"("plan":{{"bytes":0,"files":0,"kind":"none","totalFiles":0}},"platform":"{}",)"
      R"("platformMissing":false,"running":false,"server":{{"online":false,"pingMs":null}},)"
      R"("settings":{{"autoCloseOnLaunch":true,"crashReports":false,"graphicsMode":"auto",)"
      R"("installDir":"{}","language":"ru","limitMBps":0,"motion":true,"readNewsIds":[],)"
      R"("route":"direct"}},"system":null,"task":null}})",
      constants::version, here, (folder_ / "games").string());
  EXPECT_EQ(json::write_compact(got), expected);
}

// The news list is left out only when the caller's revision equals the stored one, 5. An older
// revision, zero and no revision at all each get the full list, and newsRev is sent in all four
// cases so the page can tell which one it holds.
TEST_F(Snapshot, NewsByRevision) {
  launcher_->news_feed.set({5, {json::Sorted{{"id", "n1"}}}});
  struct Case {
    std::string_view name;
    std::optional<std::uint64_t> rev;
    bool has_news;
  };
  const Case cases[] = {{"no revision", std::nullopt, true},
                        {"the stored revision", 5, false},
                        {"another revision", 4, true},
                        {"zero", 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = snapshot(c.rev);
    EXPECT_EQ(got["newsRev"], 5);
    EXPECT_EQ(got.contains("news"), c.has_news);
    if (c.has_news) {
      EXPECT_EQ(got["news"], json::Sorted::array({json::Sorted{{"id", "n1"}}}));
    }
  }
}

// Two flags describe the chosen channel. manifestError means the index lists a build for this
// platform but no manifest is held for it; platformMissing means the channel has builds, though
// none for this platform. An empty platform map sets neither flag, and the other channel's entry
// affects only its own object.
TEST_F(Snapshot, ChannelIndexEdges) {
  // A manifest without files is enough here, because these cases turn on whether one is held and
  // not on what it contains.
  const records::Manifest held = install::test::manifest("2", {});
  struct Case {
    std::string_view name;
    state::ChannelBuilds index;
    bool manifest_held;
    std::string channel;
    json::Sorted stable;
    json::Sorted playtest;
    bool manifest_error;
    bool platform_missing;
  };
  const Case cases[] = {
      {"stable only on another platform",
       {{"stable", {{"other-platform", entry("9", 10)}}}},
       false,
       "stable",
       nullptr,
       nullptr,
       false,
       true},
      {"listed here without a manifest",
       {{"stable", {{std::string(here), entry("2", 300)}}}},
       false,
       "stable",
       {{"size", 300}, {"version", "2"}},
       nullptr,
       true,
       false},
      {"listed here with its manifest",
       {{"stable", {{std::string(here), entry("2", 300)}}}},
       true,
       "stable",
       {{"size", 300}, {"version", "2"}},
       nullptr,
       false,
       false},
      {"an empty platform map", {{"stable", {}}}, false, "stable", nullptr, nullptr, false, false},
      {"the other channel listed",
       {{"playtest", {{std::string(here), entry("7", 70)}}}},
       false,
       "stable",
       nullptr,
       {{"size", 70}, {"version", "7"}},
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_channel(c.channel);
    launcher_->channel_index.set(c.index);
    // The empty map matters as much as the filled one: "an empty platform map" runs right after
    // the case that holds a manifest, and would inherit that manifest if this part were not
    // overwritten each round.
    launcher_->manifests.set(
        c.manifest_held
            ? std::map<std::string, records::SharedManifest>{{"stable",
                                                              records::share_manifest(held)}}
            : std::map<std::string, records::SharedManifest>{});
    const auto got = snapshot();
    EXPECT_EQ(got["channels"]["stable"], c.stable);
    EXPECT_EQ(got["channels"]["playtest"], c.playtest);
    EXPECT_EQ(got["manifestError"], c.manifest_error);
    EXPECT_EQ(got["platformMissing"], c.platform_missing);
    // Without a manifest there is no target to plan for, so the plan is "none" with zero counts.
    // With one, the plan depends on the manifest and is tested separately.
    if (!c.manifest_held) {
      EXPECT_EQ(got["plan"],
                json::Sorted({{"bytes", 0}, {"files", 0}, {"kind", "none"}, {"totalFiles", 0}}));
    }
  }
}

// Comparing the whole notes object shows that an empty url leaves the key out instead of sending
// an empty string. The second half stores a manifest with a url and expects it unchanged.
TEST_F(Snapshot, NotesUrlOnlyWhenSet) {
  set_channel("stable");
  auto m = install::test::manifest("3", {});
  m.notes = {"3", {"faster", "fixed"}, ""};
  launcher_->manifests.set({{"stable", records::share_manifest(m)}});
  EXPECT_EQ(snapshot()["notes"], json::Sorted({{"items", {"faster", "fixed"}}, {"version", "3"}}));
  m.notes.url = "https://example.invalid/notes";
  launcher_->manifests.set({{"stable", records::share_manifest(m)}});
  EXPECT_EQ(snapshot()["notes"]["url"], "https://example.invalid/notes");
}

// Version 1 lies on disk and version 2 is the target. "game" is the same in both, data/a.pak has
// new content and data/c.pak is new, so the plan counts 2 files. data/b.pak is gone from version 2
// and adds nothing to that count.
TEST_F(Snapshot, ARealInstallAndItsPlan) {
  set_channel("stable");
  const std::vector<std::string> old_contents{"alpha", "bravo bravo", "charlie"};
  const auto v1 =
      install::test::manifest("1", {install::test::file_entry("game", old_contents[0]),
                                    install::test::file_entry("data/a.pak", old_contents[1]),
                                    install::test::file_entry("data/b.pak", old_contents[2])});
  // The contents are listed in the same order as v1's file entries, so each text belongs to the
  // entry at its own index.
  install::test::place_release(install_dir("stable"), v1, old_contents);
  const auto v2 =
      install::test::manifest("2", {install::test::file_entry("game", old_contents[0]),
                                    install::test::file_entry("data/a.pak", "bravo changed"),
                                    install::test::file_entry("data/c.pak", "delta", {2})});
  launcher_->manifests.set({{"stable", records::share_manifest(v2)}});

  const auto got = snapshot();
  EXPECT_EQ(got["installed"], json::Sorted({{"channel", "stable"}, {"version", "1"}}));
  // Calls the planner directly on the same folder and manifest, so any change the snapshot makes
  // to the plan shows up. The literal checks that follow keep the test from passing on two plans
  // that are equal but wrong.
  const auto direct = install::plan_install(install_dir("stable"), v2);
  EXPECT_EQ(got["plan"], json::to_sorted(direct)) << "the plan is plan_install's";
  EXPECT_EQ(got["plan"]["kind"], "update");
  EXPECT_EQ(got["plan"]["files"], 2);
  // This key exists for a real update but not in the "none" plan, which has only bytes, files,
  // kind and totalFiles.
  EXPECT_TRUE(got["plan"].contains("rawBytes"));
  // The held manifest is version "2", yet this stays empty: the notes' version comes from the
  // manifest's notes and not from its own version.
  EXPECT_EQ(got["notes"]["version"], "");
}

TEST_F(Snapshot, AnInstalledBuildOfAnotherProductIsShownAsItIs) {
  // installed.json is read without a product check: the page shows what lies there.
  set_channel("stable");
  auto other = install::test::manifest("5", {install::test::file_entry("game", "x")});
  other.game = "another";
  install::test::place_release(install_dir("stable"), other, {"x"});
  EXPECT_EQ(snapshot()["installed"], json::Sorted({{"channel", "stable"}, {"version", "5"}}));
}

// The installed build is named from installed.json in either form it is written in; a file that
// does not read as one whole manifest text, or that the manifest's rules refuse, names none.
TEST_F(Snapshot, TheInstalledBuildInEitherFormAndDamaged) {
  set_channel("stable");
  auto m = install::test::manifest("7", {install::test::file_entry("game", "x")});
  const std::string object_form = records::write_manifest_text(m);
  const std::string h = m.files[0].sha256.hex();
  // The same build written by position instead of by key. Platform and hashes are taken from m, so
  // the two forms differ only in how they are written.
  const std::string array_form = R"([1,"quarvel","stable",")" + m.platform +
                                 R"(","7","c","game",[],[["game",1,")" + h + R"(",false,[[")" +
                                 m.files[0].chunks[0].h.hex() + R"(",1,1]]]]])";
  std::string unsafe_path = array_form;
  // The search text includes both opening brackets so that it finds the file entry and not the
  // earlier "game" in the header. The 9 is the length of [["game", and the new path would climb
  // out of the install folder.
  unsafe_path.replace(unsafe_path.find(R"([["game",)"), 9, R"([["../game",)");
  const json::Sorted named = {{"channel", "stable"}, {"version", "7"}};
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no installed.json
    json::Sorted installed;
  };
  const Case cases[] = {
      {"object form", object_form, named},
      {"array form", array_form, named},
      {"cut short", object_form.substr(0, object_form.size() - 3), nullptr},
      {"not a manifest", std::string("{\"schema\":1}"), nullptr},
      {"a file path the rules refuse", unsafe_path, nullptr},
      {"missing", std::nullopt, nullptr},
  };
  const auto file = install::installed_manifest_path(install_dir("stable"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the file, so "missing" does not see the text of the case before it.
    // Removing a file that is not there is no error, which covers the first round.
    std::filesystem::remove(file);
    if (c.text) {
      std::filesystem::create_directories(file.parent_path());
      quarvel::testing::write_text(file, *c.text);
    }
    EXPECT_EQ(snapshot()["installed"], c.installed);
  }
}

// The channel setting becomes part of a path, and games/../elsewhere would lie outside the install
// folder. The release is placed in the default channel's folder, so a result naming version 4
// shows where the snapshot really looked.
TEST_F(Snapshot, AChannelNameThatWouldLeaveTheInstallFolderReadsTheDefaultChannelsFolder) {
  auto m = install::test::manifest("4", {install::test::file_entry("game", "y")});
  m.channel = "playtest";
  install::test::place_release(install_dir("playtest"), m, {"y"});
  set_channel("../elsewhere");
  EXPECT_EQ(snapshot()["installed"], json::Sorted({{"channel", "playtest"}, {"version", "4"}}));
}

// An exception thrown in the plan job becomes the error of the whole snapshot, prefixed with
// "install plan: ", and is not hidden behind an empty plan. The manifest is stored because without
// one there would be nothing to plan.
TEST_F(Snapshot, AFailedPlanJobIsTheSnapshotsError) {
  set_channel("stable");
  launcher_->manifests.set({{"stable", records::share_manifest(install::test::manifest("2", {}))}});
  env_.plan = [](const std::filesystem::path&, const records::Manifest&) -> install::InstallPlan {
    throw std::runtime_error("plan broke");
  };
  const auto got =
      quarvel::testing::run_on(*runtime_, state_snapshot(launcher_, std::nullopt, env_));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().full_text(), "install plan: plan broke");
}

TEST_F(Snapshot, TaskRunningAccountAndInstallDir) {
  // The fields are given by position: 10 of 100 bytes done, 5 bytes per second, file 1 of 4, not
  // paused. The expected object below shows which key each number reaches.
  const install::TaskProgress unemitted{"download", 10, 100, 5, 1, 4, false};
  launcher_->task_progress.set(unemitted);
  launcher_->game_running.store(true);
  launcher_->session.set(state::Session{"secret-token", "Player One", 4242});
  // The byte 0xff cannot occur in valid UTF-8, and JSON text must be valid, so the snapshot has to
  // replace it instead of failing or passing it on.
  launcher_->settings.with([](state::Settings& s) { s.install_dir = "/games/\xff"; });
  const auto got = snapshot();
  EXPECT_EQ(got["task"], json::Sorted({{"doneBytes", 10},
                                       {"files", 1},
                                       {"kind", "download"},
                                       {"paused", false},
                                       {"speedBps", 5},
                                       {"totalBytes", 100},
                                       {"totalFiles", 4}}));
  EXPECT_EQ(got["running"], true);
  EXPECT_EQ(got["account"], json::Sorted({{"name", "Player One"}}));
  EXPECT_EQ(got["settings"]["installDir"], "/games/\xef\xbf\xbd") << "U+FFFD for the bad byte";
  // Clearing both and asking again shows that each snapshot reads the current state: a finished
  // task goes back to null and does not linger at its last progress.
  launcher_->task_progress.set(std::nullopt);
  launcher_->game_running.store(false);
  const auto after = snapshot();
  EXPECT_EQ(after["task"], nullptr);
  EXPECT_EQ(after["running"], false);
}

// Each hidden value is planted as a distinctive text, then the whole serialized snapshot is
// searched for it, however deeply it might be nested. Key names such as "playerId" are searched
// too, so a hidden field fails the test even when its value is empty or default.
TEST_F(Snapshot, HiddenValuesNeverAppear) {
  launcher_->session.set(state::Session{"tok-7f3a9c", "Someone", 918273});
  launcher_->join_code.set("SQUAD42JOIN");
  launcher_->channel_errors.set({{"stable", "fetch failed: err-text-5521"}});
  launcher_->settings.with([](state::Settings& s) {
    s.remember = true;
    s.last_version = "0.9.77";
    s.crash_fallback = true;
    s.relay_suggested = true;
  });
  const std::string text = json::write_compact(snapshot());
  // The endpoint fields must not be empty in the test launcher, because every text contains the
  // empty string and the check would then fail.
  for (const std::string& hidden : std::vector<std::string>{
           "tok-7f3a9c", "918273", "playerId", "token", "SQUAD42JOIN", "err-text-5521", "remember",
           "lastVersion", "0.9.77", "crashFallback", "relaySuggested", "joinCode",
           launcher_->endpoints.api, launcher_->endpoints.relay_api,
           launcher_->endpoints.relay_host}) {
    SCOPED_TRACE(hidden);
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(hidden)));
  }
  for (const auto& source : launcher_->endpoints.cdn)
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(source)));
}

TEST_F(Snapshot, SnapshotsRacingWritersSeeWholeParts) {
  // Writers replace whole parts as the refresh, the commands and a task do, while snapshots run.
  set_channel("stable");
  launcher_->manifests.set({{"stable", records::share_manifest(install::test::manifest("2", {}))}});
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  writers.emplace_back([&] {
    // The same i goes into both halves of a record: news revision and id, done and total bytes. A
    // snapshot that mixed two writes would show two different numbers. Separate parts may still
    // come from different rounds, which is allowed and not checked.
    for (std::uint64_t i = 0; i < 100000 && !stop.load(); ++i) {
      launcher_->channel_index.set({{"stable", {{std::string(here), entry("v", i)}}}});
      launcher_->news_feed.set({i, {json::Sorted{{"id", std::to_string(i)}}}});
      launcher_->server_status.set({i % 2 == 0, static_cast<std::uint32_t>(i % 100)});
    }
  });
  writers.emplace_back([&] {
    for (std::uint64_t i = 0; i < 100000 && !stop.load(); ++i) {
      launcher_->settings.with([&](state::Settings& st) { st.limit_mbps = i; });
      launcher_->task_progress.set(install::TaskProgress{"download", i, i, 0, 0, 0, false});
      launcher_->game_running.store(i % 2 == 0);
      launcher_->system_info.set(records::SystemInfo{});
    }
  });
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const auto got = snapshot();
    // Early rounds can run before a writer's first store, so a null task and an empty news list
    // are accepted.
    if (got["task"].is_object()) {
      EXPECT_EQ(got["task"]["doneBytes"], got["task"]["totalBytes"]) << "one whole record";
    }
    if (got.contains("news") && !got["news"].empty()) {
      // Reading the revision and the items under separate locks could pair id "41" with revision
      // 42; this comparison would catch it.
      EXPECT_EQ(got["news"][0]["id"], std::to_string(got["newsRev"].get<std::uint64_t>()));
    }
  }
  // Set before joining, or the joins would wait for the writers' full 100000 rounds. The threads
  // must be joined before the vector goes away, since destroying a joinable std::thread ends the
  // process.
  stop.store(true);
  for (auto& w : writers)
    w.join();
}

// A peak of 1 means the snapshot locks its parts one after another and never nests them. Nested
// locks could deadlock with code that takes the same two in the opposite order.
TEST_F(Snapshot, OneLockAtATime) {
  if (!guarded_hold_counting)
    GTEST_SKIP() << "release build: holds are not counted";
  set_channel("stable");
  launcher_->manifests.set({{"stable", records::share_manifest(install::test::manifest("2", {}))}});
  launcher_->system_info.set(records::SystemInfo{});
  // The set-up lines take locks as well, so the peak is reset after them and measures the snapshot
  // alone.
  reset_guarded_hold_peak();
  (void)snapshot();
  EXPECT_EQ(guarded_hold_peak(), 1);
}

}  // namespace
}  // namespace quarvel::commands
