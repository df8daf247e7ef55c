// The progress ticker's speed average and records, and the source monitor's limit rules and its
// DOWNLOAD_LOG line.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "core/async/async.hpp"
#include "core/install/progress_ticker.hpp"
#include "core/install/source_monitor.hpp"
#include "tests/core/install/release_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace quarvel::install {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Stops a ticker or a monitor from the test thread: its last record or line is in the log when
// this returns.
template <typename Handle>
void stop_from_test(testing::EngineRuntime& runtime, Handle handle) {
  (void)async::run_to_end<void>(
      runtime.executor(),
      [](Handle h) -> asio::awaitable<Status> {
        co_await h.stop();
        co_return Status{};
      }(std::move(handle)),
      "stop");
}

TEST(SpeedAverageTest, SamplesOnlyAfterTheTickAndSmooths) {
  const Clock::time_point t0{};
  SpeedAverage speed(t0, 150ms);
  speed.sample(t0 + 100ms, 1000);
  EXPECT_EQ(speed.average(), 0.0) << "less than 150 ms: no sample";
  speed.sample(t0 + 200ms, 2000);
  EXPECT_DOUBLE_EQ(speed.average(), 10000.0) << "the first sample is taken as it is";
  speed.sample(t0 + 400ms, 6000);
  EXPECT_DOUBLE_EQ(speed.average(), 0.75 * 10000 + 0.25 * 20000) << "then smoothed";
  speed.sample(t0 + 600ms, 1000);
  EXPECT_DOUBLE_EQ(speed.average(), 0.75 * 12500) << "a counter that went down is speed 0";
  EXPECT_EQ(speed.bytes_per_second(), 9375u);
  speed.sample(t0 + 500ms, 9000);  // the clock went back: no time passed
  EXPECT_DOUBLE_EQ(speed.average(), 0.75 * 12500);
}

TEST(SourceMonitorTest, LimitRulesPerCycle) {
  const std::vector<std::string> sources{"https://a", "https://b"};
  EngineLimits limits;  // a 2 s cycle: speed = bytes × 0.5
  struct Step {
    const char* name;
    std::uint64_t bytes_added;
    std::uint64_t failures_added;
    bool cooling;
    std::uint64_t limit_before;
    std::uint64_t limit_after;
  };
  // One source through a sequence of cycles (each step starts from the previous state).
  const std::vector<Step> steps = {
      {"rising speed raises", 1000, 0, false, 6, 8},
      {"still rising", 2000, 0, false, 8, 10},
      {"a cycle with no bytes keeps", 0, 0, false, 10, 10},
      {"a slower cycle keeps", 1000, 0, false, 10, 10},
      {"new failures halve", 5000, 1, false, 10, 5},
      {"cooling drops to 1", 5000, 0, true, 5, 1},
      {"healthy but with no bytes stays", 0, 0, false, 1, 1},
      {"healthy and improving climbs back", 6000, 0, false, 1, 3},
  };
  std::vector<SourceStats> stats(2);
  stats[0].limit = 6;
  stats[1].limit = 6;
  std::vector<MonitorSlot> slots;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(stats[0].limit.load(), s.limit_before);
    stats[0].bytes += s.bytes_added;
    stats[0].failures += s.failures_added;
    const std::string text = monitor_cycle(
        sources, stats, slots,
        [&](std::string_view src) { return s.cooling && src == "https://a"; }, limits);
    EXPECT_EQ(stats[0].limit.load(), s.limit_after);
    EXPECT_TRUE(text.starts_with(
        fmt::format(" https://a {:.2f} MB/s x{}", s.bytes_added * 0.5 * 0.000001, s.limit_before)))
        << text;
  }

  // The top: 15 goes to 16, 16 is never raised; 1 with new failures stays 1.
  std::vector<SourceStats> top(1);
  std::vector<MonitorSlot> top_slots;
  top[0].limit = 15;
  top[0].bytes = 100;
  monitor_cycle(
      {"https://c"}, top, top_slots, [](std::string_view) { return false; }, limits);
  EXPECT_EQ(top[0].limit.load(), 16u);
  top[0].bytes += 1000;
  monitor_cycle(
      {"https://c"}, top, top_slots, [](std::string_view) { return false; }, limits);
  EXPECT_EQ(top[0].limit.load(), 16u);
  top[0].limit = 1;
  top[0].failures += 1;
  monitor_cycle(
      {"https://c"}, top, top_slots, [](std::string_view) { return false; }, limits);
  EXPECT_EQ(top[0].limit.load(), 1u);
}

// The raise threshold is 5 % over the best speed since the last setback, the best speed follows
// every cycle that is not a setback, and the log text counts MB of 10^6 bytes.
TEST(SourceMonitorTest, RaiseThresholdBestSpeedAndMegabytes) {
  EngineLimits limits;  // a 2 s cycle: speed = bytes × 0.5
  struct Step {
    const char* name;
    std::uint64_t bytes_added;
    std::uint64_t limit_after;
    const char* text;
  };
  const std::vector<Step> steps = {
      {"the first speed raises", 2'000'000, 8, " https://a 1.00 MB/s x6"},
      {"4 % faster than the best keeps", 2'080'000, 8, " https://a 1.04 MB/s x8"},
      {"5 % over the old best, under 5 % over the new one, keeps", 2'100'000, 8,
       " https://a 1.05 MB/s x8"},
      {"exactly 5 % over the best raises", 2'205'000, 10, " https://a 1.10 MB/s x8"},
      {"the raised speed is the new best", 2'300'000, 10, " https://a 1.15 MB/s x10"},
  };
  std::vector<SourceStats> stats(1);
  stats[0].limit = 6;
  std::vector<MonitorSlot> slots;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    stats[0].bytes += s.bytes_added;
    const std::string text = monitor_cycle(
        {"https://a"}, stats, slots, [](std::string_view) { return false; }, limits);
    EXPECT_EQ(stats[0].limit.load(), s.limit_after);
    EXPECT_EQ(text, s.text);
  }
}

TEST(SourceMonitorTest, DownloadLogLineOnlyWithTheSettingAndNotWhilePaused) {
  testing::EngineRuntime runtime;
  auto limits = testing::test_limits();
  limits.monitor_interval = 40ms;
  struct Case {
    const char* name;
    bool setting;
    bool paused;
    bool logged;
  };
  for (const Case c :
       {Case{"setting present", true, false, true}, Case{"setting absent", false, false, false},
        Case{"paused", true, true, false}}) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    testing::ScopedEnv setting("QUARVEL_DOWNLOAD_LOG",
                               c.setting ? std::optional<std::string>("") : std::nullopt);
    auto control = std::make_shared<TaskControl>();
    control->set_paused(c.paused);
    auto stats = new_source_stats(1, limits);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    net::SourceHealth health;
    auto monitor = start_source_monitor(runtime.executor(), {"https://127.0.0.9/q"}, control, stats,
                                        stop, health, limits);
    // A loaded machine can hold the first cycle back well past its 40 ms: where the line is
    // expected, wait for it (bounded); where it is not, five periods show it never came.
    const std::string line = "launcher: download https://127.0.0.9/q 0.00 MB/s x6";
    std::this_thread::sleep_for(200ms);
    for (int i = 0; c.logged && i < 300 && !log.contains(line); ++i)
      std::this_thread::sleep_for(100ms);
    stop_from_test(runtime, std::move(monitor));
    EXPECT_EQ(log.contains(line), c.logged) << log.text();
  }
}

TEST(ProgressTickerTest, RecordsFromStartToStopWithTheFinalCounters) {
  testing::EngineRuntime runtime;
  testing::ProgressLog progress;
  auto control = std::make_shared<TaskControl>();
  Counter bytes = new_counter();
  Counter files = new_counter();
  auto ticker =
      start_progress_ticker({runtime.executor(), control, progress.sink(), testing::test_limits()},
                            {"download", 100, 4, bytes, files});
  bytes->store(150);  // beyond the total
  files->store(3);
  control->pause();
  stop_from_test(runtime, std::move(ticker));
  const auto records = progress.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().done_bytes, records.front().done_bytes > 0 ? 100u : 0u);
  const TaskProgress& last = records.back();
  EXPECT_EQ(last.kind, "download");
  EXPECT_EQ(last.done_bytes, 100u) << "capped at the total";
  EXPECT_EQ(last.total_bytes, 100u);
  EXPECT_EQ(last.files, 3u);
  EXPECT_EQ(last.total_files, 4u);
  EXPECT_TRUE(last.paused);
  EXPECT_EQ(last.speed_bps, 0u) << "no speed while paused";
}

// The first record comes at the start, before any tick: with an hour-long tick, the start and the
// stop give the only two records, and the first is there before the stop is asked for.
TEST(ProgressTickerTest, TheFirstRecordComesAtTheStartBeforeAnyTick) {
  testing::EngineRuntime runtime;
  testing::ProgressLog progress;
  auto control = std::make_shared<TaskControl>();
  Counter bytes = new_counter();
  Counter files = new_counter();
  EngineLimits limits = testing::test_limits();
  limits.tick_interval = std::chrono::hours(1);
  auto ticker = start_progress_ticker({runtime.executor(), control, progress.sink(), limits},
                                      {"verify", 100, 4, bytes, files});
  const auto give_up = Clock::now() + 60s;  // a bound on the wait, not on the ticker's speed
  while (progress.records().empty() && Clock::now() < give_up)
    std::this_thread::sleep_for(5ms);
  const auto before_stop = progress.records();
  bytes->store(40);
  // Stopped before any assertion, so a failed one does not leave the ticker running.
  stop_from_test(runtime, std::move(ticker));
  ASSERT_EQ(before_stop.size(), 1u) << "one record at the start, none from a tick";
  EXPECT_EQ(before_stop.front().kind, "verify");
  EXPECT_EQ(before_stop.front().done_bytes, 0u);
  const auto records = progress.records();
  ASSERT_EQ(records.size(), 2u) << "the start's and the stop's";
  EXPECT_EQ(records.back().done_bytes, 40u);
}

// The clock of the next test's tickers: moved by hand, so the only sample is the one it sets up.
std::atomic<Clock::rep> hand_clock{0};
Clock::time_point hand_now() {
  return Clock::time_point(Clock::duration(hand_clock.load()));
}

// The downloads' speed never reads above the task's limit (the limiter's allowance after a lull
// would show as more); a phase the limiter does not pace shows its own speed whatever the limit.
TEST(ProgressTickerTest, ARateLimitedPhaseReadsAtMostTheLimit) {
  struct Case {
    const char* name;
    bool rate_limited;
    std::uint64_t limit;
    std::uint64_t speed;  // the last record's, for 5 000 B/s measured
  };
  const std::vector<Case> cases = {
      {"downloads above the limit", true, 1000, 1000},
      {"downloads below the limit", true, 9000, 5000},
      {"downloads with no limit", true, 0, 5000},
      {"writing files under a download limit", false, 1000, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::EngineRuntime runtime;
    testing::ProgressLog progress;
    auto control = std::make_shared<TaskControl>(c.limit);
    Counter bytes = new_counter();
    Counter files = new_counter();
    EngineLimits limits = testing::test_limits();
    limits.tick_interval = std::chrono::hours(1);  // no tick between the start and the stop
    hand_clock = 0;
    auto ticker =
        start_progress_ticker({runtime.executor(), control, progress.sink(), limits, &hand_now},
                              {"download", 1'000'000'000, 4, bytes, files, c.rate_limited});
    bytes->store(5000 * 7200);
    hand_clock = std::chrono::duration_cast<Clock::duration>(std::chrono::hours(2)).count();
    stop_from_test(runtime, std::move(ticker));
    const auto records = progress.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().speed_bps, c.speed);
  }
}

}  // namespace
}  // namespace quarvel::install
