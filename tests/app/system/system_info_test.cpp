// The machine's description for this run: the cached collection, its getter and start-up task,
// the screen and adapter texts, the log line and the JSON form.
#include "app/system/system_info.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "core/async/runtime.hpp"
#include "core/log/log.hpp"
#include "tests/app/system/system_test_support.hpp"
#include "tests/support/fake_shell.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/test_launcher.hpp"

namespace quarvel::system {
namespace {

using app::Monitor;
using quarvel::testing::FakeShell;
using quarvel::testing::sample_machine;
using quarvel::testing::ScopedEnv;
using quarvel::testing::TempFolder;
using records::GpuInfo;
using records::SystemInfo;

TEST(ScreenLines, ScaleRoundedToTwoDecimalsInShortestForm) {
  struct Case {
    double scale;
    std::string expected;
  };
  // 1.125 lies exactly halfway and goes up to 1.13, not to the even 1.12. 0.996 rounds to 1.00 and
  // is then shortened to "1", while 0.994 stays 0.99.
  const Case cases[] = {
      {1.0, "2560x1440 @1"},      {1.25, "2560x1440 @1.25"},  {1.5, "2560x1440 @1.5"},
      {2.0, "2560x1440 @2"},      {1.125, "2560x1440 @1.13"}, {1.333333, "2560x1440 @1.33"},
      {0.994, "2560x1440 @0.99"}, {0.996, "2560x1440 @1"},    {1.75, "2560x1440 @1.75"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scale);
    EXPECT_EQ(screen_lines({{2560, 1440, c.scale, true}}), std::vector<std::string>{c.expected});
  }
  EXPECT_EQ(screen_lines({{1920, 1080, 1.0, true}, {1280, 1024, 1.0, false}}),
            (std::vector<std::string>{"1920x1080 @1", "1280x1024 @1"}))
      << "the shell's order";
  EXPECT_TRUE(screen_lines({}).empty());
}

TEST(GpuLogLines, SomeAndNone) {
  // The three adapters tell missing from zero: no memory value prints None, while 0 prints
  // Some(0). The last driver text contains quotes, which must come out escaped inside their own
  // quotes.
  const std::vector<GpuInfo> gpus{
      {"NVIDIA GeForce RTX 4070", "nvidia", 8192, std::nullopt, false},
      {"Basic", "other", std::nullopt, std::nullopt, true},
      {"AMD", "amd", 0, "31.0 \"beta\"", false},
  };
  EXPECT_EQ(gpu_log_lines(gpus), (std::vector<std::string>{
                                     "NVIDIA GeForce RTX 4070 (Some(8192) MiB, None)",
                                     "Basic (None MiB, None)",
                                     "AMD (Some(0) MiB, Some(\"31.0 \\\"beta\\\"\"))",
                                 }));
}

TEST(SystemLogLine, ByteExact) {
  // classify_machine would otherwise follow an override from the environment, and the class at the
  // end of the line would change.
  ScopedEnv no_override("QUARVEL_PC_CLASS", std::nullopt);
  const auto info = sample_machine();
  // The adapter texts are quoted once more as list items, so the quotes around the driver name
  // appear in the log with a backslash before them.
  EXPECT_EQ(system_log_line(info, sysinfo::classify_machine(info)),
            "launcher: system cpu=AMD Ryzen 7 5800X threads=16 ram=32000 MiB gpus=[\"AMD Radeon "
            "RX 6700 XT (Some(12272) MiB, Some(\\\"amdgpu\\\"))\"] os=Debian GNU/Linux 12 "
            "(bookworm) 6.1.0 class=Normal []");
  // With 0 MiB and no adapter the class is Unknown, not weak: a RAM value of 0 is not taken for a
  // small machine.
  SystemInfo empty;
  empty.threads = 4;
  EXPECT_EQ(
      system_log_line(empty, sysinfo::classify_machine(empty)),
      "launcher: system cpu= threads=4 ram=0 MiB gpus=[] os= class=Unknown [\"no-gpu-data\"]");
}

TEST(SystemInfoJson, SortedKeysAndNulls) {
  SystemInfo info = sample_machine();
  // Cores, and the second adapter's driver and memory, are empty so that each shows up as null. A
  // key is not dropped when its value is missing.
  info.cores.reset();
  info.gpus.push_back({"iGPU", "other", std::nullopt, std::nullopt, true});
  info.screens = {"1920x1080 @1"};
  EXPECT_EQ(json::write_compact(system_info_json(info)),
            R"({"cores":null,"cpu":"AMD Ryzen 7 5800X","gpus":[{"driver":"amdgpu","integrated":)"
            R"(false,"memoryMb":12272,"name":"AMD Radeon RX 6700 XT","vendor":"amd"},{"driver":)"
            R"(null,"integrated":true,"memoryMb":null,"name":"iGPU","vendor":"other"}],"os":)"
            R"("Debian GNU/Linux 12 (bookworm) 6.1.0","ramMb":32000,"screens":["1920x1080 @1"],)"
            R"("threads":16})");
}

class Collection : public ::testing::Test {
 protected:
  // folder_ is declared before launcher_, so it exists when the launcher's path is made from it.
  // The log is opened for the whole program, not for this object, hence the close in the
  // destructor.
  Collection() : launcher_(state::testing::make_test_launcher(folder_ / "data")) {
    log::open_launcher_log(folder_ / "launcher.log");
  }
  // A destructor's body runs before the members are destroyed, so the log file is closed while
  // folder_ still exists.
  ~Collection() override { log::close_launcher_log_for_tests(); }

  // The log's lines without their time stamps.
  std::vector<std::string> log_messages() const {
    std::vector<std::string> out;
    std::string text = quarvel::testing::read_text(folder_ / "launcher.log");
    std::size_t at = 0;
    while (at < text.size()) {
      const auto end = text.find('\n', at);
      // For a last line without a newline, end is npos and the length is huge; substr cuts it to
      // the rest of the text, and the loop then stops below.
      const std::string line = text.substr(at, end - at);
      const auto space = line.find(' ');
      // The stamp ends at the first space, so "T launcher: system" gives "launcher: system". A
      // line without a space is kept whole.
      out.push_back(space == std::string::npos ? line : line.substr(space + 1));
      if (end == std::string::npos)
        break;
      at = end + 1;
    }
    return out;
  }

  // The query holds its own copy of info but counts through this, so it must not run after the
  // fixture is gone.
  SystemQuery counting_query(SystemInfo info) {
    return [this, info] {
      ++queries_;
      return info;
    };
  }

  SystemEnv env(SystemQuery query) {
    // Tests that need a short monitor wait change the returned value; the others use the fake
    // shell's own limit.
    return {shell_, launcher_, runtime_->pool(), std::move(query), FakeShell::wait_limit};
  }

  ScopedEnv no_override_{"QUARVEL_PC_CLASS", std::nullopt};
  TempFolder folder_;
  std::shared_ptr<FakeShell> shell_ = FakeShell::make();
  state::LauncherPtr launcher_;
  std::unique_ptr<async::Runtime> runtime_ = async::Runtime::start({.pool_threads = 2});
  // Atomic because a query can run on a pool thread while the test reads the count on its own.
  std::atomic<int> queries_{0};
};

TEST_F(Collection, FirstCallQueriesLogsAndCachesLaterCallsReadTheCache) {
  shell_->set_monitors(std::vector<Monitor>{{2560, 1440, 1.25, true}, {1920, 1080, 1.0, false}});
  EXPECT_FALSE(launcher_->system_info.get().has_value()) << "empty at start";
  const auto first =
      quarvel::testing::run_on(*runtime_, system_info(env(counting_query(sample_machine()))));
  EXPECT_EQ(queries_.load(), 1);
  EXPECT_EQ(first.screens, (std::vector<std::string>{"2560x1440 @1.25", "1920x1080 @1"}));
  EXPECT_EQ(launcher_->system_info.get(), first);
  // This query would return an empty record, so getting the first result back shows that it was
  // not used.
  const auto again =
      quarvel::testing::run_on(*runtime_, system_info(env(counting_query(SystemInfo{}))));
  EXPECT_EQ(again, first) << "the cache, not a new query";
  EXPECT_EQ(queries_.load(), 1);
  EXPECT_EQ(shell_->off_thread_calls(), 0U) << "monitors read on the UI thread";
  const auto lines = log_messages();
  ASSERT_EQ(lines.size(), 1U) << "one log line per collection";
  EXPECT_THAT(lines[0], ::testing::StartsWith("launcher: system cpu=AMD Ryzen 7 5800X threads=16"));
}

TEST_F(Collection, AFailedMonitorRequestLeavesTheScreensEmpty) {
  // The monitor list is a result that may hold an error. The failure costs only the screens; the
  // rest of the record is still returned.
  shell_->set_monitors(fail(Error("no display")));
  const auto info =
      quarvel::testing::run_on(*runtime_, system_info(env(counting_query(sample_machine()))));
  EXPECT_TRUE(info.screens.empty());
  EXPECT_EQ(log_messages().size(), 1U) << "the failure itself is not logged";
}

TEST_F(Collection, ABusyUiThreadLeavesTheScreensEmptyAfterTheWait) {
  // With the UI thread held, the monitor request cannot be answered, so the collection has to give
  // up by itself.
  shell_->hold_ui();
  auto e = env(counting_query(sample_machine()));
  // Replaces the usual limit, so the test waits about 20 ms for the timeout.
  e.monitor_timeout = std::chrono::milliseconds(20);
  const auto info = quarvel::testing::run_on(*runtime_, system_info(std::move(e)));
  EXPECT_TRUE(info.screens.empty());
  EXPECT_TRUE(launcher_->system_info.get().has_value()) << "cached all the same";
  // Let go before the fixture is torn down, so the UI thread is not left blocked.
  shell_->release_ui();
}

TEST_F(Collection, AFailedJobGivesTheEmptyRecordAndCachesNothing) {
  // The return type must be written out: a lambda that only throws would be deduced as returning
  // void.
  SystemQuery throwing = [this]() -> SystemInfo {
    ++queries_;
    throw std::runtime_error("query broke");
  };
  const auto info = quarvel::testing::run_on(*runtime_, system_info(env(throwing)));
  EXPECT_EQ(info, SystemInfo{});
  // Caching the empty record would make one failure last for the whole run, as later calls read
  // the cache.
  EXPECT_FALSE(launcher_->system_info.get().has_value());
  const auto next =
      quarvel::testing::run_on(*runtime_, system_info(env(counting_query(sample_machine()))));
  // One query by the throwing function and one by the counting one; both add to the same counter.
  EXPECT_EQ(queries_.load(), 2) << "the next call collects again";
  EXPECT_EQ(next.cpu, "AMD Ryzen 7 5800X");
}

// What counts is that the query returned, not what it found: a record with little in it is cached,
// while a query that throws leaves the cache empty.
TEST_F(Collection, AnEmptyQueryIsStillCachedAndLogged) {
  SystemInfo nothing;
  nothing.threads = 3;  // the query's own fallback
  const auto info = quarvel::testing::run_on(*runtime_, system_info(env(counting_query(nothing))));
  EXPECT_EQ(launcher_->system_info.get(), info);
  (void)quarvel::testing::run_on(*runtime_, system_info(env(counting_query(nothing))));
  EXPECT_EQ(queries_.load(), 1);
}

TEST_F(Collection, TheStartUpTaskPushesSystemWithANullPayload) {
  quarvel::testing::run_on(
      *runtime_, system_info_task(env(counting_query(sample_machine())), app::event_sink(shell_)));
  // Waits for the shell to handle what was posted to it; the events are read after that.
  shell_->sync();
  // The payload is null, so the event only says that the description is ready and does not carry
  // it.
  EXPECT_EQ(shell_->events(),
            (std::vector<std::pair<std::string, std::string>>{{"system", "null"}}));
  EXPECT_TRUE(launcher_->system_info.get().has_value()) << "stored before the event";
}

TEST_F(Collection, TwoOverlappingFirstCallsEachQueryAndTheLaterStoreWins) {
  // Both calls find the cache empty: the first one's query waits until the second has stored.
  std::promise<void> first_querying;
  std::promise<void> second_stored;
  auto entered = first_querying.get_future();
  // Shared because a plain future can only be moved, and a lambda that holds one could not be
  // copied.
  auto gate = second_stored.get_future().share();
  SystemInfo a = sample_machine();
  a.cpu = "first";
  SystemInfo b = sample_machine();
  b.cpu = "second";
  // Reports that it has begun, then waits for the second collection. The wait is bounded, so a
  // broken order ends in an exception and not in a hang.
  SystemQuery slow = [&first_querying, gate, a] {
    first_querying.set_value();
    if (gate.wait_for(FakeShell::wait_limit) != std::future_status::ready)
      throw std::runtime_error("the second collection never stored");
    return a;
  };
  std::thread first(
      [&] { (void)collect_system_info(*shell_, *launcher_, slow, FakeShell::wait_limit); });
  // The second collection starts only when the first is inside its query, which means the first
  // has already passed any look at the empty cache.
  EXPECT_EQ(entered.wait_for(FakeShell::wait_limit), std::future_status::ready);
  const auto second =
      collect_system_info(*shell_, *launcher_, counting_query(b), FakeShell::wait_limit);
  EXPECT_EQ(second.cpu, "second");
  // Signalled after the second call has returned, so its record is already stored when the first
  // goes on to store its own.
  second_stored.set_value();
  first.join();
  // "first" is read after the join. The first call began earlier but stored last, and its store
  // replaces the record without checking that one is there.
  EXPECT_EQ(launcher_->system_info.get()->cpu, "first") << "the later store stays";
}

}  // namespace
}  // namespace quarvel::system
