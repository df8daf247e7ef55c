// The channel index race against several real TLS test services on 127.0.0.1: freshness and
// tie-break, the grace period, the drain of late answers, failures and their health marks, an
// abandoned race, and the further races of the channel index fetch.
#include "core/content/channel_race.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "core/content/content_timings.hpp"
#include "tests/core/content/content_test_support.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_async.hpp"

namespace quarvel::content {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using testing::Build;
using testing::channels_json;
using testing::content_test_client;
using testing::LogCapture;
using testing::run_async;
using testing::short_timings;
using testing::Sources;

std::string index_created(std::string_view created) {
  return channels_json({{"stable", "1.0", std::string(created), "m"}});
}

// The delay holds back the response head, so a probe sees nothing at all from the source until it
// has passed. The tests use it to set the order in which sources answer.
Json channels_answer(const std::string& body, int delay_ms = 0) {
  return {{"routes", {{"/quarvel/channels.json", {{"body", body}, {"head_delay_ms", delay_ms}}}}}};
}

// Only the grace and the waits between further races are changed. The waits are cut to
// milliseconds so that tests of repeated races stay quick.
ContentTimings grace(std::chrono::milliseconds g) {
  ContentTimings t;
  t.race_grace = g;
  t.further_race_waits = {10ms, 20ms};
  return t;
}

// The positions 0 to n - 1, for a race in which every source takes part.
std::vector<std::size_t> all(std::size_t n) {
  std::vector<std::size_t> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = i;
  return v;
}

// Reads the first entry of "stable", so it is only for indices made by index_created: at() throws
// without that channel, and begin() must not be read when the channel is empty.
std::string created_of(const RaceWin& win) {
  return win.index.channels.at("stable").begin()->second.created;
}

// Each test gets fresh health marks and its own log, so a source cooled in one test is not left
// out in the next. log_ comes first, so it is built before the client and outlives it.
class Race : public ::testing::Test {
 protected:
  LogCapture log_;
  net::SourceHealth health_;
  net::HttpClient client_ = content_test_client();
};

TEST(FreshnessKey, GreatestCreatedTextOverEveryEntry) {
  struct Case {
    const char* name;
    std::map<std::string, std::map<std::string, std::string>> created;  // channel → platform
    std::string key;
  };
  // The texts compare as unsigned bytes from the left. "9" beats "10" because 0x39 is above 0x31,
  // and 0xC3 is above the 0x7A of "z", which a comparison of signed characters would turn round.
  const Case cases[] = {
      {"no channel", {}, ""},
      {"a channel without entries", {{"stable", {}}}, ""},
      {"greatest over channels and platforms",
       {{"playtest", {{"a", "2024-01-02"}, {"b", "2024-03-01"}}},
        {"stable", {{"a", "2024-02-01"}}}},
       "2024-03-01"},
      {"a prefix is smaller", {{"s", {{"a", "2024"}, {"b", "2024-01"}}}}, "2024-01"},
      {"byte order, not numbers", {{"s", {{"a", "9"}, {"b", "10"}}}}, "9"},
      {"bytes above 0x7f are greater", {{"s", {{"a", "z"}, {"b", "\xC3\xA9"}}}}, "\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    records::ChannelIndex index;
    for (const auto& [channel, platforms] : c.created) {
      // The bare lookup creates the channel even if it has no platforms. Without it, the row with
      // an empty channel would test the same index as the row with none.
      index.channels[channel];
      for (const auto& [platform, created] : platforms) {
        index.channels[channel][platform].created = created;
      }
    }
    EXPECT_EQ(freshness_key(index), c.key) << "key";
  }
}

// The source has a good answer ready, so an empty result can only come from the empty list of
// positions.
TEST_F(Race, EmptyIndicesGiveNoneWithoutARequest) {
  Sources sources(1);
  sources[0].set_script(channels_answer(index_created("2024")));
  const auto win = run_async(race_hosts(client_, sources.urls(), {}, health_, grace(1s)));
  EXPECT_FALSE(win.has_value()) << "no index";
  EXPECT_EQ(sources[0].requests().size(), 0u) << "no request";
}

// Source 0 answers at once and source 1 about 300 ms later, far inside the 20 s grace. A race that
// took the first good answer would return source 0.
TEST_F(Race, FreshestAnswerWithinTheGraceWins) {
  Sources sources(2);
  sources[0].set_script(channels_answer(index_created("2024-01-01")));
  sources[1].set_script(channels_answer(index_created("2024-02-01"), 300));
  const auto win = run_async(race_hosts(client_, sources.urls(), all(2), health_, grace(20s)));
  ASSERT_TRUE(win.has_value()) << "an index";
  EXPECT_EQ(win->source, 1u) << "the fresher source";
  EXPECT_EQ(created_of(*win), "2024-02-01") << "its index";
}

// Source 0 is held back 400 ms and is also started last. Deciding by arrival or by start order
// would pick another source, so only the position in the list can give 0.
TEST_F(Race, EqualKeysGoToTheSmallerPositionWhicheverAnsweredFirst) {
  Sources sources(3);
  sources[0].set_script(channels_answer(index_created("2024-05-05"), 400));
  sources[1].set_script(channels_answer(index_created("2024-05-05")));
  sources[2].set_script(channels_answer(index_created("2024-05-05")));
  // Started in the order 2, 1, 0: the start order does not decide either.
  const auto win = run_async(race_hosts(client_, sources.urls(), {2, 1, 0}, health_, grace(20s)));
  ASSERT_TRUE(win.has_value()) << "an index";
  EXPECT_EQ(win->source, 0u) << "smallest position";
}

TEST_F(Race, EmptyKeyLosesToAnyEntryAndTiesByPosition) {
  Sources sources(3);
  const std::string empty = channels_json({});
  sources[0].set_script(channels_answer(empty));
  sources[1].set_script(channels_answer(empty));
  // "0" is about the smallest created text there is, yet it still sorts above the empty key of the
  // other two.
  sources[2].set_script(channels_answer(index_created("0")));
  auto win = run_async(race_hosts(client_, sources.urls(), all(3), health_, grace(20s)));
  ASSERT_TRUE(win.has_value()) << "an index";
  EXPECT_EQ(win->source, 2u) << "any created text beats none";
  // The number in the result is the position in the list of urls, not in {1, 0}, where source 0
  // stands second.
  win = run_async(race_hosts(client_, sources.urls(), {1, 0}, health_, grace(20s)));
  ASSERT_TRUE(win.has_value()) << "an index of two empty ones";
  EXPECT_EQ(win->source, 0u) << "equal empty keys: smaller position";
}

TEST_F(Race, AnswerAfterTheGraceIsLeftToTheDrain) {
  Sources sources(2);
  const auto urls = sources.urls();
  sources[0].set_script(channels_answer(index_created("2024-01-01")));
  sources[1].set_script(channels_answer(index_created("2025-01-01"), 3000));
  // The mark is set beforehand to make the drain visible: only a good answer handled after the
  // race can clear it before its 300 s are over.
  health_.mark_failed(urls[1], 300s);
  std::optional<RaceWin> win;
  bool cooling_when_race_ended = false;
  // run_async returns once its runtime has no work left, so the drain has finished by then.
  run_async([&]() -> asio::awaitable<int> {
    win = co_await race_hosts(client_, urls, all(2), health_, grace(200ms));
    // This has to be read inside the coroutine, right after the race. Once run_async has returned,
    // the drain has already changed the mark.
    cooling_when_race_ended = health_.cooling(urls[1]);
    co_return 0;
  }());
  ASSERT_TRUE(win.has_value()) << "an index";
  EXPECT_EQ(win->source, 0u) << "the late fresher answer does not change the result";
  EXPECT_TRUE(cooling_when_race_ended) << "the race did not wait for the late source";
  EXPECT_FALSE(health_.cooling(urls[1])) << "the drain marked the late source healthy";
  // The late answer came from the probe the race had started; the drain sent no new request.
  EXPECT_EQ(sources.count(1, "/channels.json"), 1u) << "one try per probe";
}

TEST_F(Race, ALateFailureIsDrainedLoggedAndCooled) {
  // Source 1 fails (no head within 1.5 s: transient) long after the grace ended the race: the
  // drain still logs the failure and cools the source, and the race's result stays source 0's.
  Sources sources(2);
  const auto urls = sources.urls();
  auto timings = short_timings();
  // The times must keep this order: the grace ends at about 0.1 s, the probe gives up at 1.5 s,
  // and the head would come at 6 s. That puts the failure after the race and makes it a stall
  // instead of a late success.
  timings.answer_deadline = 1500ms;
  const net::HttpClient quick = content_test_client(timings);
  sources[0].set_script(channels_answer(index_created("2024-01-01")));
  sources[1].set_script(channels_answer(index_created("2025-01-01"), 6000));
  std::optional<RaceWin> win;
  // Starts as true, so the check below also fails if the coroutine never gets as far as setting
  // it.
  bool logged_when_race_ended = true;
  // run_async returns once its runtime has no work left, so the drain has finished by then.
  run_async([&]() -> asio::awaitable<int> {
    win = co_await race_hosts(quick, urls, all(2), health_, grace(100ms));
    logged_when_race_ended = log_.text().find(urls[1] + "/channels.json") != std::string::npos;
    co_return 0;
  }());
  ASSERT_TRUE(win.has_value()) << "an index";
  EXPECT_EQ(win->source, 0u);
  EXPECT_FALSE(logged_when_race_ended) << "the race ended before the late failure";
  const std::string text = log_.text();
  EXPECT_NE(text.find("launcher: " + urls[1] + "/channels.json: get " + urls[1] +
                      "/channels.json: stall"),
            std::string::npos)
      << text;
  // Source 1 had no mark before, so this one comes from its late failure.
  EXPECT_TRUE(health_.cooling(urls[1])) << "the drain cooled the late source";
  EXPECT_NE(text.find("launcher: host " + urls[1] + " unhealthy; skipping for 300 s"),
            std::string::npos)
      << text;
  EXPECT_FALSE(health_.cooling(urls[0]));
}

// With a 1200 ms grace, a clock started by the 503 would run out before source 1's answer at 1500
// ms. Started by that answer it lasts until about 2700 ms, which takes in source 2 at 1800 ms with
// the fresher index.
TEST_F(Race, FailureBeforeTheFirstGoodAnswerDoesNotStartTheGrace) {
  Sources sources(3);
  sources[0].set_script({{"routes", {{"/quarvel/channels.json", testing::status_answer(503)}}}});
  sources[1].set_script(channels_answer(index_created("2024-01-01"), 1500));
  sources[2].set_script(channels_answer(index_created("2024-02-01"), 1800));
  // A grace begun at the failure would end before source 1 answers; begun at source 1's answer it
  // still covers source 2's.
  const auto win = run_async(race_hosts(client_, sources.urls(), all(3), health_, grace(1200ms)));
  ASSERT_TRUE(win.has_value()) << "an index";
  EXPECT_EQ(win->source, 2u) << "the grace began at the first good answer";
}

// The four sources fail in different ways: a 404, a stall, a broken document and a 503. Each must
// leave its own log line, but only the stall may mark its source, since the other three did
// answer.
TEST_F(Race, FailuresAreLoggedAndOnlyTransientOnesCoolTheSource) {
  Sources sources(4);
  const auto urls = sources.urls();
  auto timings = short_timings();
  timings.answer_deadline = 1500ms;
  const net::HttpClient quick = content_test_client(timings);
  sources[0].set_script({{"routes", {{"/quarvel/channels.json", testing::status_answer(404)}}}});
  sources[1].set_script(channels_answer(index_created("x"), 6000));  // no head within 1.5 s
  sources[2].set_script(channels_answer("{\"channels\":"));          // does not parse
  sources[3].set_script({{"routes", {{"/quarvel/channels.json", testing::status_answer(503)}}}});
  const auto win = run_async(race_hosts(quick, urls, all(4), health_, grace(1s)));
  EXPECT_FALSE(win.has_value()) << "every probe failed";
  const std::string text = log_.text();
  // The newline in the searched text pins the end of the line. Unlike the stall and the 503 below,
  // a 404 is logged without a "get" and the address repeated before the reason.
  EXPECT_NE(text.find("launcher: " + urls[0] + "/channels.json: http-404\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("launcher: " + urls[1] + "/channels.json: get " + urls[1] +
                      "/channels.json: stall"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("launcher: " + urls[2] + "/channels.json: parse channels.json: "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("launcher: " + urls[3] + "/channels.json: get " + urls[3] +
                      "/channels.json: http-503"),
            std::string::npos)
      << text;
  EXPECT_FALSE(health_.cooling(urls[0])) << "404 is not transient";
  EXPECT_TRUE(health_.cooling(urls[1])) << "a stall cools the source";
  EXPECT_FALSE(health_.cooling(urls[2])) << "a bad document is not transient";
  EXPECT_FALSE(health_.cooling(urls[3])) << "a status is not transient";
  EXPECT_NE(text.find("launcher: host " + urls[1] + " unhealthy; skipping for 300 s"),
            std::string::npos)
      << "cool-down line";
}

TEST_F(Race, AbandonedRaceEndsItsProbes) {
  using namespace asio::experimental::awaitable_operators;
  Sources sources(2);
  sources[0].set_script(channels_answer(index_created("a"), 20000));
  sources[1].set_script(channels_answer(index_created("b"), 20000));
  auto timings = short_timings();
  // The deadline lies beyond the 20 s hold, so no probe can end by a stall of its own. Within the
  // 10 s the loop is given, only the cancellation can end them.
  timings.answer_deadline = 25s;
  const net::HttpClient slow = content_test_client(timings);
  const auto urls = sources.urls();

  // A loop of the test's own, not a runtime: what is checked is that it runs dry within the bound
  // (io.stopped()), which a runtime's thread does not tell.
  asio::io_context io;
  bool abandoned = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer limit(io, 3s);  // far below the 20 s hold, long enough for both probes
        // The || operator cancels the side that lost and waits for it to end before it returns.
        // Index 1 means that the timer finished first.
        auto first = co_await (race_hosts(slow, urls, all(2), health_, grace(1s)) ||
                               limit.async_wait(asio::use_awaitable));
        abandoned = first.index() == 1;
      },
      [](std::exception_ptr e) {
        // Rethrown here, the exception leaves run_for and fails the test instead of being lost
        // with the coroutine.
        if (e)
          std::rethrow_exception(e);
      });
  // The probes would hold the io_context for 20 s; ended with the race, they let it finish at once.
  io.run_for(10s);
  EXPECT_TRUE(abandoned) << "the limit came first";
  EXPECT_TRUE(sources[0].wait_for_requests(1) && sources[1].wait_for_requests(1))
      << "both probes had started";
  // run_for returns either when its time is up or when no work is left, and only the second leaves
  // the loop stopped. A probe still waiting for its head would keep this false.
  EXPECT_TRUE(io.stopped()) << "no probe outlived the abandoned race";
  // A cancelled probe says nothing about its source, so it must not be counted as a failure.
  EXPECT_FALSE(health_.cooling(urls[0]) || health_.cooling(urls[1])) << "no health marks";
}

// The first race asks only source 0, which gives a 404. The further race ignores the cooling mark
// and asks both, so source 0 is asked twice and source 1 once.
TEST_F(Race, ChannelIndexFetchRacesAgainOverEverySource) {
  Sources sources(2);
  const auto urls = sources.urls();
  sources[0].set_script({{"routes", {{"/quarvel/channels.json", testing::status_answer(404)}}}});
  sources[1].set_script(channels_answer(index_created("2024")));
  health_.mark_failed(urls[1], 300s);  // left out of the first race
  const auto win = run_async(fetch_channel_index(client_, urls, health_, grace(1s)));
  ASSERT_TRUE(win.has_value()) << "found in a further race";
  EXPECT_EQ(win->source, 1u) << "the cooling source took part";
  EXPECT_EQ(sources.count(0, "/channels.json"), 2u) << "first race and one further race";
  EXPECT_EQ(sources.count(1, "/channels.json"), 1u) << "only the further race";
}

// grace() sets two waits, 10 ms and 20 ms, and each is followed by one further race: with the
// first that makes three requests to the only source.
TEST_F(Race, ChannelIndexFetchGivesUpAfterTwoFurtherRaces) {
  Sources sources(1);
  sources[0].set_script({{"routes", {{"/quarvel/channels.json", testing::status_answer(503)}}}});
  const auto none = run_async(fetch_channel_index(client_, sources.urls(), health_, grace(1s)));
  ASSERT_FALSE(none.has_value()) << "no index";
  EXPECT_EQ(none.error().full_text(), "no build host answers") << "error";
  EXPECT_EQ(sources.count(0, "/channels.json"), 3u) << "three races";
  // With no source to ask, the caller gets the same error as when every source fails, so it has
  // one case to handle.
  const auto empty = run_async(fetch_channel_index(client_, {}, health_, grace(1s)));
  ASSERT_FALSE(empty.has_value()) << "no sources";
  EXPECT_EQ(empty.error().full_text(), "no build host answers") << "error without sources";
}

// The other tests replace these values through grace(), so a changed default would show up only
// here. With them, a fetch that finds nothing spends 3 s in waits between its three races.
TEST(ContentTimingsTest, ProductValues) {
  const ContentTimings t;
  EXPECT_EQ(t.race_grace, 900ms);
  EXPECT_EQ(t.further_race_waits, (std::vector<std::chrono::milliseconds>{1s, 2s}));
}

}  // namespace
}  // namespace quarvel::content
