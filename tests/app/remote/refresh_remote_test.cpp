// One remote refresh pass against real TLS test services on 127.0.0.1: reachability, the route,
// the channel index, each channel's manifest with its errors, and what a failed race leaves.
#include "app/remote/refresh_remote.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "app/remote/remote_options.hpp"
#include "core/content/content_timings.hpp"
#include "tests/app/remote/remote_test_support.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_async.hpp"

namespace quarvel::remote {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using testing::Build;
using testing::bytes_answer;
using testing::channels_json;
using testing::closed_port;
using testing::LogCapture;
using testing::make_remote_launcher;
using testing::manifest_text;
using testing::run_async;
using testing::Sources;
using testing::status_answer;
using testing::TempFolder;
using testing::zstd_compress;

// The platform name comes from the running build, so the routes match what the pass asks for on
// whichever platform the tests run.
std::string manifest_path(const std::string& channel) {
  return "/quarvel/" + channel + "/" + std::string(env::platform_name()) + "/current.json";
}

// A content source serving the index of these builds, each manifest in both forms, and empty
// news and live look.
Json serving(const std::vector<Build>& builds) {
  // channels_json derives each digest from the build's manifest text, so index and files agree
  // unless a test changes one of them afterwards.
  Json routes = {{"/quarvel/channels.json", bytes_answer(channels_json(builds))},
                 {"/quarvel/news.json", bytes_answer("[]")},
                 {"/quarvel/live.json", status_answer(404)}};
  for (const Build& b : builds) {
    routes[manifest_path(b.channel) + ".zst"] = bytes_answer(zstd_compress(b.manifest));
    routes[manifest_path(b.channel)] = bytes_answer(b.manifest);
  }
  return {{"routes", routes}};
}

// Two waits of 5 ms between races allow three races in all, so a failing race ends quickly. The
// options keep only a pointer to health, which must outlive the pass.
RefreshOptions quick(net::SourceHealth& health) {
  RefreshOptions o;
  o.health = &health;
  o.timings.content.further_race_waits = {5ms, 5ms};
  return o;
}

// Source 0 can play two parts, content source and API host, while closed_api() gives a host that
// refuses connections. That lets a test make the API fail while the content still loads.
class Refresh : public ::testing::Test {
 protected:
  std::shared_ptr<state::Launcher> launcher(std::string api, std::string relay_api = "") {
    return make_remote_launcher(folder_.path(), std::move(api), sources_.urls(),
                                std::move(relay_api));
  }
  std::string api() { return sources_[0].url(""); }
  std::string closed_api() { return "https://127.0.0.1:" + std::to_string(closed_port()); }

  LogCapture log_;
  TempFolder folder_;
  net::SourceHealth health_;
  Sources sources_{2};
  const Build playtest_{"playtest", "2.0", "2024-02-01", manifest_text("playtest", "2.0")};
  const Build stable_{"stable", "1.0", "2024-01-01", manifest_text("stable", "1.0")};
};

TEST_F(Refresh, FullPassStoresEveryPart) {
  // Either source may win the race, so both serve the same content and the outcome does not depend
  // on which one is faster.
  for (std::size_t i = 0; i < 2; ++i)
    sources_[i].set_script(serving({playtest_, stable_}));
  auto l = launcher(api());
  run_async(refresh_remote(l, quick(health_)));

  const auto status = l->server_status.get();
  EXPECT_TRUE(status.online) << "online";
  ASSERT_TRUE(status.ping_ms.has_value()) << "ping";
  // A round trip on the loopback can take less than a millisecond, yet the ping must not be
  // reported as 0.
  EXPECT_GE(*status.ping_ms, 1u) << "ping at least 1 ms";
  const auto manifests = l->manifests.get();
  ASSERT_EQ(manifests.size(), 2u) << "both channels";
  EXPECT_EQ(manifests.at("playtest")->version, "2.0") << "playtest";
  EXPECT_EQ(manifests.at("stable")->version, "1.0") << "stable";
  EXPECT_TRUE(l->channel_errors.get().empty()) << "no errors";
  EXPECT_EQ(l->channel_index.get().count("playtest"), 1u) << "index stored";
  EXPECT_EQ(sources_.count(0, "/playtest/" + std::string(env::platform_name()) + "/current.json"),
            0u)
      << "the compressed form sufficed";
}

TEST_F(Refresh, UnreachableApiHostStillRefreshesTheRest) {
  for (std::size_t i = 0; i < 2; ++i)
    sources_[i].set_script(serving({stable_}));
  auto l = launcher(closed_api());
  run_async(refresh_remote(l, quick(health_)));
  // Without an answer there is no ping value at all, rather than a zero or the time spent trying.
  EXPECT_EQ(l->server_status.get(), (state::ServerStatus{false, std::nullopt})) << "offline";
  EXPECT_EQ(l->manifests.get().count("stable"), 1u) << "manifest refreshed";
  EXPECT_EQ(l->channel_index.get().count("stable"), 1u) << "index refreshed";
}

TEST_F(Refresh, RelayRoutePingsTheRelayApi) {
  for (std::size_t i = 0; i < 2; ++i)
    sources_[i].set_script(serving({stable_}));
  // The direct API is closed and only the relay API answers, so "online" proves which of the two
  // was pinged.
  auto l = launcher(closed_api(), api());
  l->settings.with([](state::Settings& s) { s.route = "relay"; });
  run_async(refresh_remote(l, quick(health_)));
  EXPECT_TRUE(l->server_status.get().online) << "the relay API answered";
  // The route is compared exactly, case included. Any other text means the direct API, which is
  // closed here, so the status turns offline.
  l->settings.with([](state::Settings& s) { s.route = "Relay"; });
  run_async(refresh_remote(l, quick(health_)));
  EXPECT_FALSE(l->server_status.get().online) << "\"Relay\" is not the relay route";
}

TEST_F(Refresh, FailedRaceChangesNothingButTheStatus) {
  // The 404 covers channels.json too, so no source can deliver an index and each race fails,
  // although the host itself answers.
  for (std::size_t i = 0; i < 2; ++i)
    sources_[i].set_script({{"default", status_answer(404)}});
  auto l = launcher(api());
  records::Manifest held;
  held.version = "0.9";
  // The values seeded here and in the next two lines are ones no source serves, so finding them
  // again shows that the pass left them alone.
  l->manifests.set({{"stable", records::share_manifest(held)}});
  l->channel_index.set({{"stable", {}}});
  l->news_feed.set(state::NewsFeed{7, {}});
  run_async(refresh_remote(l, quick(health_)));
  const auto status = l->server_status.get();
  // The API host answered the ping, but online needs an index as well. The measured ping is stored
  // even so.
  EXPECT_FALSE(status.online) << "offline without an index";
  EXPECT_TRUE(status.ping_ms.has_value()) << "the ping as measured";
  EXPECT_EQ(l->manifests.get().at("stable")->version, "0.9") << "manifests kept";
  EXPECT_EQ(l->channel_index.get().count("stable"), 1u) << "index kept";
  EXPECT_EQ(l->news_feed.get().rev, 7u) << "feeds not touched";
  // The first race and one after each of the two waits set in quick().
  EXPECT_EQ(sources_.count(0, "/channels.json"), 3u) << "three races";
  EXPECT_EQ(sources_.count(0, "/news.json"), 0u) << "no feed request";
  EXPECT_EQ(log_.text().find("launcher: manifest"), std::string::npos) << "no manifest line";
}

TEST_F(Refresh, FailingChannelKeepsItsErrorAndDoesNotStopTheNext) {
  Json script = serving({playtest_, stable_});
  // The index names another digest for playtest than what is served.
  Build wrong_digest = playtest_;
  // Only this copy changes, and only the index is built from it. The routes still serve the real
  // playtest manifest, so the download succeeds and the digest check is what fails.
  wrong_digest.manifest = "something else";
  script["routes"]["/quarvel/channels.json"] = bytes_answer(channels_json({wrong_digest, stable_}));
  for (std::size_t i = 0; i < 2; ++i)
    sources_[i].set_script(script);
  auto l = launcher(api());
  run_async(refresh_remote(l, quick(health_)));

  const auto errors = l->channel_errors.get();
  ASSERT_EQ(errors.count("playtest"), 1u) << "playtest failed";
  EXPECT_EQ(errors.at("playtest"), "manifest hash does not match channels.json") << "its text";
  // Playtest is handled before stable, so a failure that ended the whole pass would leave stable
  // out.
  EXPECT_EQ(l->manifests.get().count("stable"), 1u) << "stable stored all the same";
  EXPECT_EQ(l->manifests.get().count("playtest"), 0u) << "nothing stored for playtest";
  EXPECT_TRUE(
      log_.contains("launcher: manifest playtest: manifest hash does not match "
                    "channels.json\n"))
      << log_.text();
  // The source did deliver the file, only with unexpected content. Cooling it would keep later
  // requests away from a reachable host.
  EXPECT_FALSE(health_.cooling(sources_.urls()[0]) || health_.cooling(sources_.urls()[1]))
      << "a refusal cools no source";

  // Once the index and the files agree, the next pass clears the error.
  for (std::size_t i = 0; i < 2; ++i)
    sources_[i].set_script(serving({playtest_, stable_}));
  // Nothing was stored for playtest, so this pass fetches it again. A success must remove the old
  // error as well as store the manifest.
  run_async(refresh_remote(l, quick(health_)));
  EXPECT_TRUE(l->channel_errors.get().empty()) << "error cleared";
  EXPECT_EQ(l->manifests.get().at("playtest")->version, "2.0") << "playtest stored";
}

TEST_F(Refresh, UnchangedVersionCostsNoRequestAndKeepsItsError) {
  for (std::size_t i = 0; i < 2; ++i)
    sources_[i].set_script(serving({stable_}));
  auto l = launcher(api());
  records::Manifest held;
  // Equal to the version in the index. That equality alone decides that no fetch is needed: the
  // held manifest has nothing else filled in.
  held.version = "1.0";
  l->manifests.set({{"stable", records::share_manifest(held)}});
  // An error is cleared by a successful fetch. With no fetch there is no new result, so this one
  // must stay.
  l->channel_errors.set({{"stable", "an old error"}});
  run_async(refresh_remote(l, quick(health_)));
  const std::string zst = "/stable/" + std::string(env::platform_name()) + "/current.json.zst";
  // Summed over both sources, since the request could have gone to either.
  EXPECT_EQ(sources_.count(0, zst) + sources_.count(1, zst), 0u) << "no manifest request";
  EXPECT_EQ(l->channel_errors.get().at("stable"), "an old error") << "error untouched";
}

TEST_F(Refresh, ManifestWhoseVersionDiffersFromTheIndexIsFetchedEveryPass) {
  Build odd = stable_;
  // After the first pass the launcher holds "1.0" while the index says "1.0-index". The two never
  // become equal, so the second pass fetches again. The difference itself is no error, and the
  // manifest is stored under its own version.
  odd.version = "1.0-index";  // the manifest itself says 1.0
  for (std::size_t i = 0; i < 2; ++i)
    sources_[i].set_script(serving({odd}));
  auto l = launcher(api());
  run_async(refresh_remote(l, quick(health_)));
  run_async(refresh_remote(l, quick(health_)));
  EXPECT_EQ(l->manifests.get().at("stable")->version, "1.0") << "stored as served";
  const std::string zst = "/stable/" + std::string(env::platform_name()) + "/current.json.zst";
  EXPECT_EQ(sources_.count(0, zst) + sources_.count(1, zst), 2u) << "fetched in both passes";
}

TEST_F(Refresh, ChannelWithoutThisPlatformIsSkippedAndKeepsItsEntries) {
  Json script = serving({stable_});
  Json index = Json::parse(channels_json({stable_}));
  // Beta has a build for another platform only. The digest fits no file, which does not matter as
  // long as nothing is fetched for beta.
  index["channels"]["beta"]["macos-universal"] = {{"version", "9"},
                                                  {"size", 1},
                                                  {"created", "2030"},
                                                  {"manifest_sha256", std::string(64, 'a')}};
  script["routes"]["/quarvel/channels.json"] = bytes_answer(index.dump());
  for (std::size_t i = 0; i < 2; ++i)
    sources_[i].set_script(script);
  auto l = launcher(api());
  // Seeded so that a skipped channel can be told from a successful one, which would lose its
  // error, and from a failed one, which would get a new text.
  l->channel_errors.set({{"beta", "earlier"}});
  run_async(refresh_remote(l, quick(health_)));
  EXPECT_EQ(l->channel_errors.get().at("beta"), "earlier") << "beta's entry stays";
  EXPECT_EQ(l->manifests.get().count("beta"), 0u) << "nothing fetched for beta";
  EXPECT_EQ(l->channel_index.get().count("beta"), 1u) << "the index is stored whole";
}

TEST_F(Refresh, AbandonedPassKeepsWhatItStoredAndStoresNothingMore) {
  using namespace asio::experimental::awaitable_operators;
  Json script = serving({playtest_, stable_});
  // The delay is longer than both the 1.5 s limit and the 6 s bound on the loop, so the pass is
  // surely cut during this fetch, and a fetch that ignored the cancellation would be caught.
  script["routes"][manifest_path("playtest") + ".zst"]["head_delay_ms"] = 8000;
  for (std::size_t i = 0; i < 2; ++i)
    sources_[i].set_script(script);
  auto l = launcher(api());
  // A loop of the test's own, not a runtime: what is checked is that it runs dry within the bound
  // (io.stopped()), which a runtime's thread does not tell.
  asio::io_context io;
  bool limit_fired = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer limit(io, 1500ms);
        // The operator cancels the side that loses and waits for it to end before it returns.
        // Index 1 therefore means that the timer came first and that the pass has already unwound.
        auto first =
            co_await (refresh_remote(l, quick(health_)) || limit.async_wait(asio::use_awaitable));
        limit_fired = first.index() == 1;
      },
      [](std::exception_ptr e) {
        // Rethrowing lets an exception from the coroutine leave run_for and fail the test, where
        // it would otherwise be lost.
        if (e)
          std::rethrow_exception(e);
      });
  // Returns early once no work is left, and only then is the loop stopped. A request still waiting
  // for its 8 s answer would keep it going until the 6 s are over, and stopped() would be false.
  io.run_for(6s);
  EXPECT_TRUE(io.stopped()) << "nothing of the pass outlived its abandonment";
  ASSERT_TRUE(limit_fired) << "the limit came first";
  EXPECT_TRUE(l->server_status.get().online) << "the status stored before stays";
  // Playtest comes first and was cut, so stable was not reached either.
  EXPECT_TRUE(l->manifests.get().empty()) << "no manifest stored";
  EXPECT_TRUE(l->channel_errors.get().empty()) << "the cut fetch is no channel error";
  // Storing the index last means that an abandoned pass does not leave a new index beside
  // manifests that were never fetched.
  EXPECT_TRUE(l->channel_index.get().empty()) << "the index comes after the manifests";
  EXPECT_EQ(log_.text(), "") << "an abandoned fetch is nobody's failure: nothing logged";
}

// Pins the defaults that the other tests shorten or step over with their own clock, so a change to
// one of them has to be made here too.
TEST(RemoteTimingsTest, ProductValues) {
  const RemoteTimings t;
  EXPECT_EQ(t.ping_limit, 3s);
  EXPECT_EQ(t.period, 60s);
  EXPECT_EQ(t.short_period, 10s);
  EXPECT_EQ(t.picture_lifetime, 1800s);
  // Compared with the default of ContentTimings and not with a number: the remote timings must
  // take over the content value, whatever it is.
  EXPECT_EQ(t.content.race_grace, content::ContentTimings{}.race_grace);
}

}  // namespace
}  // namespace quarvel::remote
