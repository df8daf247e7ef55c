// settings.json on real files: defaults, the strict reader, the exact pretty text, truncated files,
// saves killed mid-way and concurrent saves.
#include "app/state/settings.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_folder.hpp"

namespace quarvel::state {
namespace {

using testing::read_text;
using testing::TestHome;
using testing::write_text;

// Covers the settings record from its defaults through its JSON text to the file, including broken
// files, a killed writer and threads saving together. This sample and its exact text below are the
// shared reference: one test ties them to each other, and later ones save, cut short or change the
// sample. Loading never reports an error but returns the whole default, so the tests compare
// complete records to tell a usable file from a refused one. The last tests check that a save
// replaces the file as a whole and that the last change wins.
Settings sample_settings() {
  Settings s;
  s.install_dir = "/games/Q \"x\" \\ y";
  s.limit_mbps = 12;
  s.language = "en";
  s.channel = "stable";
  s.remember = false;
  s.motion = false;
  s.auto_close_on_launch = true;
  s.last_version = "1.3.2";
  s.graphics_mode = "compat";
  s.crash_reports = true;
  s.crash_fallback = false;
  s.route = "relay";
  s.relay_suggested = true;
  s.read_news_ids = {"a", "b\x01"};
  return s;
}

constexpr std::string_view sample_text = R"({
  "installDir": "/games/Q \"x\" \\ y",
  "limitMBps": 12,
  "language": "en",
  "channel": "stable",
  "remember": false,
  "motion": false,
  "autoCloseOnLaunch": true,
  "lastVersion": "1.3.2",
  "graphicsMode": "compat",
  "crashReports": true,
  "crashFallback": false,
  "route": "relay",
  "relaySuggested": true,
  "readNewsIds": [
    "a",
    "b\u0001"
  ]
})";

TEST(Settings, WholeDefaultTakesTheInstallFolderFromThePlatform) {
  TestHome home;
  const Settings d = default_settings();
  EXPECT_EQ(d.install_dir, (home.data() / "QUARVEL").string()) << "local app data + QUARVEL";
  EXPECT_EQ(d.limit_mbps, 0u);
  EXPECT_EQ(d.language, "ru");
  EXPECT_EQ(d.channel, "playtest");
  EXPECT_TRUE(d.remember);
  EXPECT_TRUE(d.motion);
  EXPECT_TRUE(d.auto_close_on_launch);
  EXPECT_EQ(d.last_version, "");
  // These two defaults come from functions of their own, so the test compares with those and not
  // with fixed text.
  EXPECT_EQ(d.graphics_mode, default_graphics_mode());
  EXPECT_EQ(d.route, default_route());
  EXPECT_FALSE(d.crash_reports || d.crash_fallback || d.relay_suggested);
  EXPECT_TRUE(d.read_news_ids.empty());

  // The overrides stay in force until the test ends and each later one hides the earlier, so the
  // order of these blocks matters. default_settings has to read the environment on each call for
  // this to work.
  testing::ScopedEnv xdg("XDG_DATA_HOME", "/srv/data");
  EXPECT_EQ(default_settings().install_dir, "/srv/data/QUARVEL") << "XDG_DATA_HOME wins";
  testing::ScopedEnv relative("XDG_DATA_HOME", "rel/data");
  EXPECT_EQ(default_settings().install_dir, (home.data() / "QUARVEL").string())
      << "a relative XDG value is ignored";
  testing::ScopedEnv no_home("HOME", std::nullopt);
  testing::ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
  // With neither variable set, the install folder becomes relative to the current folder.
  EXPECT_EQ(default_settings().install_dir, "./QUARVEL") << "no folder at all";
}

TEST(Settings, PrettyTextIsExactAndReadsBack) {
  EXPECT_EQ(settings_to_json(sample_settings()), sample_text) << "golden text";
  auto back = json::parse<Settings>(sample_text);
  ASSERT_TRUE(back) << back.error().full_text();
  EXPECT_EQ(*back, sample_settings()) << "round trip";

  // An empty list stays on one line as [], unlike the filled list in the reference text, which
  // takes one line per item.
  Settings empty_list = sample_settings();
  empty_list.read_news_ids.clear();
  const std::string text = settings_to_json(empty_list);
  EXPECT_NE(text.find("\n  \"readNewsIds\": []\n}"), std::string::npos) << text;
  EXPECT_FALSE(text.ends_with("\n")) << "no line feed after the closing brace";
}

TEST(Settings, SaveAndLoadRoundTripOnDisk) {
  TestHome home;
  const auto dir = home.config() / "quarvel-launcher";
  std::filesystem::create_directories(dir);
  // The first save goes through the guarded record and the later one passes a plain value. Both
  // have to produce the same kind of file.
  Guarded<Settings> settings(sample_settings());
  ASSERT_TRUE(save_settings(dir, settings)) << "save";
  EXPECT_EQ(read_text(dir / "settings.json"), sample_text) << "file text";
  EXPECT_EQ(load_settings(dir / "settings.json"), sample_settings()) << "load";

  Settings changed = sample_settings();
  changed.channel = "playtest";
  ASSERT_TRUE(save_settings(dir, changed)) << "save of a value";
  EXPECT_EQ(load_settings(dir / "settings.json"), changed) << "replaced whole";
}

TEST(Settings, LoadTakesOnlyAUsableFileAndOtherwiseTheWholeDefault) {
  TestHome home;
  // What a file with just the five required keys must load as: those values on top of the
  // defaults. All five differ from the defaults, so this record can't be mistaken for the
  // fallback.
  Settings required_only = default_settings();
  required_only.install_dir = "/q";
  required_only.limit_mbps = 3;
  required_only.language = "en";
  required_only.channel = "stable";
  required_only.remember = false;
  const std::string five = R"("installDir": "/q", "limitMBps": 3, "language": "en",)"
                           R"( "channel": "stable", "remember": false)";
  struct Case {
    const char* name;
    std::string text;
    bool usable;
  };
  // The nine optional fields may be missing, but one that is present with a wrong type spoils the
  // whole file. The limit must be written as a plain whole number, so 1e3 is refused although it
  // equals 1000. The array form needs at least the five required values and at most the fourteen
  // fields, hence the rows with four and fifteen.
  const std::vector<Case> cases = {
      {"only the five required keys", "{" + five + "}", true},
      {"array form with five values", R"(["/q", 3, "en", "stable", false])", true},
      {"unknown keys ignored", "{" + five + R"(, "later": {"x": [1, null]}})", true},
      {"trailing white space", "{" + five + "}\r\n\t ", true},
      {"leading white space", " \n{" + five + "}", true},
      {"missing remember",
       R"({"installDir": "/q", "limitMBps": 3, "language": "en",)"
       R"( "channel": "stable"})",
       false},
      {"missing installDir",
       R"({"limitMBps": 3, "language": "en", "channel": "stable",)"
       R"( "remember": false})",
       false},
      {"fractional limit",
       R"({"installDir": "/q", "limitMBps": 2.5, "language": "en",)"
       R"( "channel": "stable", "remember": false})",
       false},
      {"negative limit",
       R"({"installDir": "/q", "limitMBps": -1, "language": "en",)"
       R"( "channel": "stable", "remember": false})",
       false},
      {"exponent limit",
       R"({"installDir": "/q", "limitMBps": 1e3, "language": "en",)"
       R"( "channel": "stable", "remember": false})",
       false},
      {"null motion", "{" + five + R"(, "motion": null})", false},
      {"key twice", "{" + five + R"(, "language": "ru"})", false},
      {"news id not text", "{" + five + R"(, "readNewsIds": ["a", 1]})", false},
      {"byte-order mark", "\xEF\xBB\xBF{" + five + "}", false},
      {"trailing text", "{" + five + "} x", false},
      {"second value", "{" + five + "} {}", false},
      {"array of four", R"(["/q", 3, "en", "stable"])", false},
      {"array of fifteen",
       R"(["/q", 3, "en", "stable", false, true, true, "", "auto", false, false, "direct",)"
       R"( false, [], 1])",
       false},
      {"empty file", "", false},
      {"not JSON", "installDir=/q", false},
  };
  const auto path = home.home() / "settings.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(path, c.text);
    // A refused file must not leave some of its values behind: the result is either the expected
    // record or the complete default.
    EXPECT_EQ(load_settings(path), c.usable ? required_only : default_settings());
  }
  // The path is reused, so the file has to be removed before a folder of that name can be created.
  std::filesystem::remove(path);
  EXPECT_EQ(load_settings(path), default_settings()) << "missing file";
  std::filesystem::create_directory(path);
  EXPECT_EQ(load_settings(path), default_settings()) << "a folder";
}

TEST(Settings, AFileCutShortAtAnyByteLoadsAsTheWholeDefault) {
  TestHome home;
  const auto path = home.home() / "settings.json";
  const std::string text(sample_text);
  // Runs from the empty file up to the text without its closing brace. Even there, where all the
  // values are present, nothing of it may be used.
  for (std::size_t n = 0; n < text.size(); ++n) {
    SCOPED_TRACE(n);
    write_text(path, text.substr(0, n));
    ASSERT_EQ(load_settings(path), default_settings()) << "prefix of " << n << " bytes";
  }
  write_text(path, text);
  EXPECT_EQ(load_settings(path), sample_settings()) << "the whole file";
}

// A child saves two different records in turn until it is killed; whatever moment the kill hits,
// settings.json is one of the two complete texts.
TEST(Settings, ASaveKilledMidWayLeavesTheOldOrTheNewFile) {
  TestHome home;
  const auto dir = home.config() / "quarvel-launcher";
  std::filesystem::create_directories(dir);
  Settings first = sample_settings();
  Settings second = sample_settings();
  // The second record is much longer than the first, which makes its write take longer and lets a
  // mixture of the two texts show up in the comparison.
  second.install_dir = std::string(4096, 'p');
  second.read_news_ids.assign(200, "news-item");
  // Puts a complete file in place before the first child starts, so a kill at any moment has an
  // old file to leave behind.
  ASSERT_TRUE(save_settings(dir, first)) << "initial file";
  const std::string first_text = settings_to_json(first);
  const std::string second_text = settings_to_json(second);

  constexpr int rounds = 25;
  constexpr int child_saves = 100000;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    int ready[2];
    // The pipe tells the parent when the child has finished its first save. Without it an early
    // kill could hit before any saving had begun.
    ASSERT_EQ(::pipe(ready), 0) << "pipe";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << "fork";
    if (child == 0) {
      ::close(ready[0]);
      // Starts with the second record and then alternates, so each save changes the content. The
      // count is just an upper bound, as the child is meant to be killed long before reaching it.
      for (int i = 0; i < child_saves; ++i) {
        (void)save_settings(dir, i % 2 == 0 ? second : first);
        // Sent once, after the first save. The child then closes its end and goes on saving.
        if (i == 0) {
          (void)::write(ready[1], "r", 1);
          ::close(ready[1]);
        }
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    // Blocks until the byte arrives. The parent has closed its own write end, so if the child dies
    // early the read returns 0 and the test fails instead of hanging.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child is saving";
    ::close(ready[0]);
    ::usleep(static_cast<useconds_t>(100 + round * 97));
    // The wait before this grows by 97 microseconds a round, from 100 to 2428, so the kills land
    // at different points of a save. The signal can be sent even if the child has already ended,
    // since it hasn't been waited for yet.
    ASSERT_EQ(::kill(child, SIGKILL), 0) << "kill";
    int status = 0;
    // Once this returns the child is gone, so nothing can replace the file between the two reads
    // below.
    ASSERT_EQ(::waitpid(child, &status, 0), child) << "wait";
    const std::string text = read_text(dir / "settings.json");
    // An exact match with one of the complete texts rules out an empty, shortened or mixed file.
    ASSERT_TRUE(text == first_text || text == second_text)
        << "file after the kill is " << text.size() << " bytes";
    const Settings loaded = load_settings(dir / "settings.json");
    EXPECT_TRUE(loaded == first || loaded == second) << "loads as one of the two records";
  }
}

// In each round threads change the settings and save at the same moment; every save copies after
// the previous one finished, so the file ends with the last change.
TEST(Settings, ConcurrentSavesEndWithTheLastChange) {
  TestHome home;
  const auto dir = home.config() / "quarvel-launcher";
  std::filesystem::create_directories(dir);
  Guarded<Settings> settings(sample_settings());
  constexpr int rounds = 60;
  constexpr int threads = 3;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    // Holds the threads back until all three have arrived, so their changes and saves overlap.
    std::latch start(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      // The thread number is captured by value because the loop goes on while the thread runs. The
      // rest is shared by reference and outlives the joins below.
      workers.emplace_back([&, t] {
        start.arrive_and_wait();
        // Both fields change under one lock, so no save can copy a record with the new limit and
        // another thread's name.
        settings.with([&](Settings& s) {
          s.limit_mbps += 1;
          s.last_version = "thread " + std::to_string(t);
        });
        EXPECT_TRUE(save_settings(dir, settings)) << "save";
      });
    }
    for (auto& w : workers)
      w.join();
    // The threads have been joined, so memory no longer changes. A save that wrote an older copy
    // last would show up here as a difference.
    ASSERT_EQ(load_settings(dir / "settings.json"), settings.get()) << "file equals memory";
  }
  // 12 from the sample plus 60 rounds of 3 threads gives 192. A lost increment would make it
  // smaller.
  EXPECT_EQ(settings.get().limit_mbps, 12u + rounds * threads) << "every change counted";
}

TEST(Settings, SaveReportsAFolderThatCannotBeWritten) {
  TestHome home;
  // A plain file stands where the folder should be, so no file can be created below it, whatever
  // rights the test runs with.
  const auto not_a_folder = home.home() / "plain";
  write_text(not_a_folder, "x");
  auto saved = save_settings(not_a_folder, sample_settings());
  ASSERT_FALSE(saved) << "a file in place of the data folder";
  // The error has to name the file that couldn't be saved.
  EXPECT_NE(saved.error().full_text().find("settings.json"), std::string::npos)
      << saved.error().full_text();
}

}  // namespace
}  // namespace quarvel::state
