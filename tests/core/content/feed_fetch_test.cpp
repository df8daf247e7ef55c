// News, live look and picture requests against real TLS test services on 127.0.0.1.
#include "core/content/feed_fetch.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/text/base64.hpp"
#include "tests/core/content/content_test_support.hpp"
#include "tests/support/run_async.hpp"

namespace quarvel::content {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using testing::bytes_answer;
using testing::content_test_client;
using testing::run_async;
using testing::Sources;
using testing::status_answer;

// The port comes from closed_port() and the base path is the usual one, so a request here fails
// for want of any answer, not because of a status or a body.
std::string closed_source() {
  return "https://127.0.0.1:" + std::to_string(quarvel::testing::closed_port()) + "/quarvel";
}

// Builds a script with a single route. The path is given without the base path: "/news.json"
// becomes the route "/quarvel/news.json". The prefix has to stay equal to content_base, or the
// sources' URLs would miss the route.
Json at(const std::string& path, Json answer) {
  return {{"routes", {{"/quarvel" + path, answer}}}};
}

// Each test gets a fresh fixture, so no cool-down passes from one test to another. Within a test,
// health_ is shared by all its cases.
class FeedFetch : public ::testing::Test {
 protected:
  net::SourceHealth health_;
  net::HttpClient client_ = content_test_client();
};

TEST_F(FeedFetch, NewsListOrEmptyOnEveryFailure) {
  Sources sources(1);
  const std::string url = sources.urls()[0];
  struct Case {
    const char* name;
    Json answer;
    std::size_t items;
  };
  // The second item of the list has no title and still counts. 67108865 is 64 * 1024 * 1024 + 1,
  // one byte above the cap; the length is only announced, so no such body has to be sent.
  const Case cases[] = {
      {"a list", bytes_answer(R"([{"id":"a","title":"A"},{"id":"b"}])"), 2},
      {"503", status_answer(503), 0},
      {"404", status_answer(404), 0},
      {"not JSON", bytes_answer("<html>"), 0},
      {"an item of the wrong form", bytes_answer(R"([{"id":5}])"), 0},
      {"announced above 64 MiB",
       {{"status", 200}, {"content_length", 67108865}, {"close", true}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cool-down is set before every case. Without it the check for its end would hold even if
    // the fetch never touched health_.
    health_.mark_failed(url, 300s);
    sources[0].set_script(at("/news.json", c.answer));
    // The slashes added here must be dropped twice over: for the request, as the route has none,
    // and for the health entry, which is looked up below by the bare URL.
    const auto items = run_async(fetch_news(client_, url + "//", health_));
    EXPECT_EQ(items.size(), c.items) << "items";
    EXPECT_FALSE(health_.cooling(url)) << "any answer ends the cool-down";
  }
}

TEST_F(FeedFetch, UnreachableSourceCoolsDown) {
  const std::string url = closed_source();
  EXPECT_TRUE(run_async(fetch_news(client_, url, health_)).empty()) << "no news";
  EXPECT_TRUE(health_.cooling(url)) << "cooling after news";
  // Clears the cool-down left by the news request, so that the next check can only be met by the
  // live one.
  health_.mark_ok(url);
  EXPECT_EQ(run_async(fetch_live(client_, url, health_)).kind, LiveAnswer::Kind::failed)
      << "live failed";
  EXPECT_TRUE(health_.cooling(url)) << "cooling after live";
}

TEST_F(FeedFetch, LiveLookOutcomes) {
  Sources sources(1);
  const std::string url = sources.urls()[0];
  struct Case {
    const char* name;
    Json answer;
    LiveAnswer::Kind kind;
  };
  // A 404 is told apart from the failures: it means there is no feed, while a 503 or a body that
  // is not an object counts as failed.
  const Case cases[] = {
      {"a feed", bytes_answer(R"({"seasons":[{"id":"s1","number":3}],"events":[]})"),
       LiveAnswer::Kind::feed},
      {"404", status_answer(404), LiveAnswer::Kind::missing},
      {"503", status_answer(503), LiveAnswer::Kind::failed},
      {"not an object", bytes_answer("[1,2]"), LiveAnswer::Kind::failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sources[0].set_script(at("/live.json", c.answer));
    const auto live = run_async(fetch_live(client_, url, health_));
    EXPECT_EQ(live.kind, c.kind) << "outcome";
    if (c.kind == LiveAnswer::Kind::feed) {
      ASSERT_EQ(live.feed.seasons.size(), 1u) << "seasons";
      EXPECT_EQ(live.feed.seasons[0].number, 3u) << "season number";
    }
  }
  // The source outlives the loop, so its count covers all four cases. Four requests in total also
  // show that the 503 is not retried.
  EXPECT_EQ(sources.count(0, "/live.json"), std::size(cases)) << "one request each";
}

TEST(PictureMimeType, EndingOfTheWholeUrl) {
  struct Case {
    const char* url;
    const char* mime;
  };
  // The ending is compared without regard to case, and whatever is not recognised becomes JPEG, as
  // the .gif does. A query hides the ending, since the URL then ends in "?v=2", and "png" without
  // its dot does not count.
  const Case cases[] = {
      {"https://h/a.webp", "image/webp"}, {"https://h/a.PNG", "image/png"},
      {"https://h/a.png", "image/png"},   {"https://h/a.jpg", "image/jpeg"},
      {"https://h/a.gif", "image/jpeg"},  {"https://h/a.png?v=2", "image/jpeg"},
      {"https://h/a.WebP", "image/webp"}, {"png", "image/jpeg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(picture_mime_type(c.url), c.mime) << "mime";
  }
}

TEST_F(FeedFetch, PictureBecomesADataUrl) {
  Sources sources(1);
  const std::string base = sources.urls()[0];
  // The length is given because the bytes hold a NUL: without it the string would end after 8 of
  // the 11 bytes. They are not valid UTF-8 either, hence the hex form that bytes_answer sends.
  const std::string bytes("\x89PNG\r\n\x1a\n\0\x01\xff", 11);
  sources[0].set_script({{"routes",
                          {{"/quarvel/img/a.png", bytes_answer(bytes)},
                           {"/quarvel/img/gone.png", status_answer(404)}}}});
  const auto url = run_async(picture_data_url(client_, base + "/img/a.png"));
  ASSERT_TRUE(url.has_value()) << "a data URL";
  EXPECT_EQ(*url, "data:image/png;base64," + text::base64_encode(bytes)) << "data URL";
  EXPECT_FALSE(run_async(picture_data_url(client_, base + "/img/gone.png")).has_value())
      << "404 gives none";
  EXPECT_FALSE(run_async(picture_data_url(client_, closed_source() + "/x.png")).has_value())
      << "unreachable gives none";
}

}  // namespace
}  // namespace quarvel::content
