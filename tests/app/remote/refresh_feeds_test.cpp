// The feeds stage of a pass against real TLS test services on 127.0.0.1: which source gives the
// news and the live look, the five pictures, the picture cache on an injected clock, and the news
// revision.
#include <gtest/gtest.h>

#include "app/remote/refresh_remote.hpp"
#include "core/text/base64.hpp"
#include "tests/app/remote/remote_test_support.hpp"
#include "tests/support/run_async.hpp"

namespace quarvel::remote {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using testing::bytes_answer;
using testing::closed_port;
using testing::make_remote_launcher;
using testing::run_async;
using testing::Sources;
using testing::status_answer;
using testing::TempFolder;

// Builds the list as a source would serve it: item 2 gets id "n2", title "T2" and image
// "img/p2.png". The image path is relative, so the pass has to join it to the base of the source
// that gave the list. The default prefix makes the joined paths match the picture routes of
// feed_routes.
Json news(std::size_t n, std::string image_prefix = "img/p") {
  Json list = Json::array();
  for (std::size_t i = 0; i < n; ++i) {
    list.push_back({{"id", "n" + std::to_string(i)},
                    {"title", "T" + std::to_string(i)},
                    {"image", image_prefix + std::to_string(i) + ".png"}});
  }
  return list;
}

// Routes for news.json, live.json and the pictures p0..p{n-1}.png under img/.
Json feed_routes(const Json& news_answer, const Json& live_answer, std::size_t pictures) {
  Json routes = {{"/quarvel/news.json", news_answer}, {"/quarvel/live.json", live_answer}};
  for (std::size_t i = 0; i < pictures; ++i) {
    // The bodies are short texts and not real images, since the pass embeds the bytes as served.
    // They differ by number, so a picture put on the wrong item would show.
    routes["/quarvel/img/p" + std::to_string(i) + ".png"] = bytes_answer("png" + std::to_string(i));
  }
  return {{"routes", routes}};
}

// One season is enough to tell a stored feed from the empty records::LiveFeed{}.
const Json live_feed_answer =
    bytes_answer(R"({"seasons":[{"id":"s1","name":"Frost"}],"events":[],"maintenance":null})");

// GoogleTest builds a new fixture for each test, so health, clock and sources start afresh.
// options_ points into the fixture, so no pass may outlive it.
class Feeds : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.health = &health_;
    // Reads now_ at each call, so a test ages the cache by adding to now_ between passes, without
    // waiting.
    options_.now = [this] { return now_; };
  }
  std::shared_ptr<state::Launcher> launcher() {
    return make_remote_launcher(folder_.path(), "https://127.0.0.1:1", sources_.urls());
  }
  // Runs one feeds stage to its end, so the launcher can be read right after. winner is the index
  // in sources_.urls() at which the search for a source starts.
  void pass(const std::shared_ptr<state::Launcher>& l, std::size_t winner = 0) {
    run_async(refresh_feeds(l, l->service_client, sources_.urls(), winner, options_));
  }
  // A running total over all passes so far, not the count of the last one: tests compare it with
  // an earlier value or with the expected sum.
  std::size_t picture_requests(std::size_t source) {
    std::size_t n = 0;
    for (const auto& r : sources_[source].requests())
      n += r.path.starts_with("/quarvel/img/");
    return n;
  }

  TempFolder folder_;
  net::SourceHealth health_;
  Sources sources_{2};
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
  RefreshOptions options_;
};

TEST_F(Feeds, FirstFiveItemsWithTheirPicturesAsDataUrls) {
  // Eight pictures are served for eight items, so requests for only five show that the list was
  // cut before fetching, not that routes were lacking.
  sources_[0].set_script(feed_routes(bytes_answer(news(8).dump()), live_feed_answer, 8));
  auto l = launcher();
  pass(l);
  const auto feed = l->news_feed.get();
  ASSERT_EQ(feed.items.size(), 5u) << "five items";
  EXPECT_EQ(feed.rev, 1u) << "new revision";
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(feed.items[i]["id"], "n" + std::to_string(i)) << "feed order";
    // For item 0 the bytes "png0" become "data:image/png;base64,cG5nMA==".
    EXPECT_EQ(feed.items[i]["image"],
              "data:image/png;base64," + text::base64_encode("png" + std::to_string(i)))
        << "embedded picture";
  }
  EXPECT_EQ(picture_requests(0), 5u) << "the dropped items' pictures are not fetched";
  EXPECT_EQ(l->image_cache.get().size(), 5u) << "five cached pictures";
  const auto live = l->live_feed.get();
  ASSERT_EQ(live.seasons.size(), 1u) << "live look stored";
  EXPECT_EQ(live.seasons[0].name, "Frost") << "season";
}

TEST_F(Feeds, NewsFromTheNextSourceWhenTheFirstHasNoneAndPicturesFromItsBase) {
  struct Case {
    const char* name;
    Json first;
  };
  // An empty list is a valid answer, yet it counts as no news, just like an error status: both
  // must lead on to the second source.
  const Case cases[] = {{"503", status_answer(503)}, {"an empty list", bytes_answer("[]")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first source serves p0.png as well. A picture joined to the wrong base would therefore
    // still load, and only the request counts below would tell.
    sources_[0].set_script(feed_routes(c.first, status_answer(404), 1));
    sources_[1].set_script(feed_routes(bytes_answer(news(1).dump()), status_answer(404), 1));
    // A new launcher for each case starts with an empty picture cache. With a kept one, the
    // picture from the first case would be reused and the second case would count no request.
    auto l = launcher();
    const std::size_t before0 = picture_requests(0);
    const std::size_t before1 = picture_requests(1);
    pass(l);
    const auto feed = l->news_feed.get();
    ASSERT_EQ(feed.items.size(), 1u) << "the second source's list";
    EXPECT_EQ(picture_requests(0), before0) << "no picture from the first source";
    EXPECT_EQ(picture_requests(1), before1 + 1) << "picture joined to the second source";
    EXPECT_FALSE(feed.items[0]["image"].get<std::string>().empty()) << "embedded";
  }
}

TEST_F(Feeds, PicturesAreFetchedOncePerCacheLifetime) {
  sources_[0].set_script(feed_routes(bytes_answer(news(2).dump()), status_answer(404), 2));
  auto l = launcher();
  pass(l);
  ASSERT_EQ(picture_requests(0), 2u) << "first pass fetches";
  // One second short of the lifetime. The reuse must not renew the entry's time: if it did, the
  // step to 1800 s below would find an entry only 1 s old and fetch nothing.
  now_ += 1799s;
  pass(l);
  EXPECT_EQ(picture_requests(0), 2u) << "younger than 1800 s: reused";
  EXPECT_EQ(l->news_feed.get().rev, 1u) << "unchanged news keep the revision";
  // Now exactly 1800 s since the first fetch, and the lifetime's end counts as expired: two more
  // requests make four.
  now_ += 1s;
  pass(l);
  EXPECT_EQ(picture_requests(0), 4u) << "1800 s old: fetched again";
  // The revision follows the content of the items, not the fetching, so a renewed picture with
  // equal bytes leaves it at 1.
  EXPECT_EQ(l->news_feed.get().rev, 1u) << "same bytes, same objects";
  const auto cache = l->image_cache.get();
  for (const auto& [url, entry] : cache) {
    EXPECT_EQ(entry.fetched, now_) << "entry renewed: " << url;
  }
}

TEST_F(Feeds, StaleEntryStaysWhenItsRefetchFails) {
  Json script = feed_routes(bytes_answer(news(1).dump()), status_answer(404), 1);
  sources_[0].set_script(script);
  auto l = launcher();
  pass(l);
  const auto first = l->news_feed.get();
  script["routes"]["/quarvel/img/p0.png"] = status_answer(500);
  sources_[0].set_script(script);
  // Exactly the lifetime, so the pass must ask for the picture again and meets the 500.
  now_ += 1800s;
  pass(l);
  const auto second = l->news_feed.get();
  // The expired data is still in the cache but is not shown in place of the failed picture.
  EXPECT_EQ(second.items[0]["image"], "") << "the item gets no picture";
  EXPECT_EQ(second.rev, first.rev + 1) << "the object changed";
  EXPECT_EQ(l->image_cache.get().size(), 1u) << "the old entry stays";
  script["routes"]["/quarvel/img/p0.png"] = bytes_answer("png0");
  sources_[0].set_script(script);
  // The clock has not moved since the failure. The kept entry still has its old fetch time, so it
  // counts as expired and this pass asks again. The revision goes 1, 2, 3: picture, no picture,
  // picture.
  pass(l);
  EXPECT_EQ(l->news_feed.get().rev, first.rev + 2) << "the picture loads again: rev grows";
}

TEST_F(Feeds, ItemsWithoutAUsablePictureMakeNoRequestAndThePruneKeepsOnlyTheFive) {
  Json list = news(2);
  list[0]["image"] = "";
  // A path that climbs out of the source's base is treated like no picture at all, so no request
  // is made for it.
  list[1]["image"] = "../escape.png";
  sources_[0].set_script(feed_routes(bytes_answer(list.dump()), status_answer(404), 0));
  auto l = launcher();
  // The entry is fetched "now", so it is far from expired: if it goes, it went because no current
  // item uses it, not because of its age.
  l->image_cache.set({{"https://old/x.png", state::CachedImage{now_, "data:old"}}});
  pass(l);
  EXPECT_EQ(picture_requests(0), 0u) << "no picture request";
  for (const auto& item : l->news_feed.get().items)
    EXPECT_EQ(item["image"], "") << "empty image";
  EXPECT_TRUE(l->image_cache.get().empty()) << "entries of other items are pruned";
}

TEST_F(Feeds, LiveLookFromTheFirstSourceThatHasOne) {
  // The three steps share this launcher and build on each other: the second can only show that a
  // feed is kept because the first stored one, and the third needs that feed to empty.
  auto l = launcher();
  {
    SCOPED_TRACE("404 first, a feed second");
    sources_[0].set_script(feed_routes(bytes_answer("[]"), status_answer(404), 0));
    sources_[1].set_script(feed_routes(bytes_answer("[]"), live_feed_answer, 0));
    pass(l);
    EXPECT_EQ(l->live_feed.get().seasons.size(), 1u) << "the second source's feed";
  }
  {
    // A 503 says nothing about whether there is a live look, so the earlier one must survive it.
    SCOPED_TRACE("failing everywhere keeps the earlier feed");
    sources_[0].set_script(feed_routes(bytes_answer("[]"), status_answer(503), 0));
    sources_[1].set_script(feed_routes(bytes_answer("[]"), status_answer(503), 0));
    pass(l);
    EXPECT_EQ(l->live_feed.get().seasons.size(), 1u) << "kept";
  }
  {
    // A 404 from each source is a definite answer that there is no live look, unlike the 503s
    // above, and clears what was stored.
    SCOPED_TRACE("404 everywhere empties it");
    sources_[0].set_script(feed_routes(bytes_answer("[]"), status_answer(404), 0));
    sources_[1].set_script(feed_routes(bytes_answer("[]"), status_answer(404), 0));
    pass(l);
    EXPECT_EQ(l->live_feed.get(), records::LiveFeed{}) << "the empty live look";
  }
}

TEST_F(Feeds, SourcesFromTheWinnerOnwardsSkippingCoolingOnes) {
  // The lists differ in length, so the number of items tells which source gave the news: one item
  // for source 0, two for source 1.
  sources_[0].set_script(feed_routes(bytes_answer(news(1).dump()), live_feed_answer, 1));
  sources_[1].set_script(feed_routes(bytes_answer(news(2).dump()), live_feed_answer, 2));
  auto l = launcher();
  pass(l, 1);
  EXPECT_EQ(l->news_feed.get().items.size(), 2u) << "the winner's news";
  EXPECT_EQ(sources_.count(0, "/news.json"), 0u) << "source 0 not asked";
  // With source 1 cooling and the search starting there, the one item can only come from source 0:
  // the order wraps round to the sources before the winner.
  health_.mark_failed(sources_.urls()[1], 300s);
  pass(l, 1);
  EXPECT_EQ(l->news_feed.get().items.size(), 1u) << "the cooling winner is skipped";
}

TEST_F(Feeds, UnreachableSourcesEmptyTheNewsWithANewRevision) {
  sources_[0].set_script(feed_routes(bytes_answer(news(1).dump()), status_answer(404), 1));
  const std::string gone = "https://127.0.0.1:" + std::to_string(closed_port()) + "/quarvel";
  auto l = make_remote_launcher(folder_.path(), "https://127.0.0.1:1", {sources_.urls()[0]});
  // Calls refresh_feeds directly because pass() hands over both sources, and this test needs a
  // list of one that it can swap for an unreachable one.
  run_async(refresh_feeds(l, l->service_client, {sources_.urls()[0]}, 0, options_));
  ASSERT_EQ(l->news_feed.get().items.size(), 1u) << "news shown";
  run_async(refresh_feeds(l, l->service_client, {gone}, 0, options_));
  const auto feed = l->news_feed.get();
  // News are not kept when no source gives any, in contrast to the live look, which survives
  // failing sources.
  EXPECT_TRUE(feed.items.empty()) << "news emptied";
  EXPECT_EQ(feed.rev, 2u) << "rev grew by one";
  EXPECT_TRUE(health_.cooling(gone)) << "the unreachable source cools down";
  // The source is cooling by now and the news are already empty. Going from empty to empty is no
  // change, so the revision stays at 2 however often this repeats.
  run_async(refresh_feeds(l, l->service_client, {gone}, 0, options_));
  EXPECT_EQ(l->news_feed.get().rev, 2u) << "still empty: unchanged";
}

}  // namespace
}  // namespace quarvel::remote
