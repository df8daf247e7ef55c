// The resumable GET against the real TLS test service: resume, refused resumes, deadlines, the
// cap, retries, and cancellation. Timings are milliseconds here.
#include "core/net/resumable_get.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <thread>

#include "core/async/runtime.hpp"
#include "core/log/log.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/test_service.hpp"

namespace quarvel::net {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::pattern_bytes;
using testing::run_async;
using testing::TestService;

constexpr std::size_t cap = constants::max_outside_bytes;

class ResumableGetTest : public ::testing::Test {
 protected:
  ResumableGetTest() {
    log::open_launcher_log(home_.home() / "launcher.log");
    use_deadlines(150ms);
  }

  // Short head and piece deadlines keep the stall cases fast; the large-body cases take longer
  // ones, so a loaded machine's pause between two pieces is not taken for a stall.
  void use_deadlines(std::chrono::milliseconds deadline, std::chrono::seconds total = 60s) {
    Timings t;
    t.connect_timeout = 10s;
    t.total_timeout = total;
    t.answer_deadline = deadline;
    t.read_deadline = deadline;
    t.default_backoff_base = 5ms;
    auto client = download_client(testing::tls_pinning(testing::service_cert()), t);
    if (!client)
      throw std::runtime_error(client.error().full_text());
    client_.emplace(std::move(*client));
  }
  ~ResumableGetTest() override { log::close_launcher_log_for_tests(); }

  Result<std::string> fetch(const std::string& path, std::uint32_t attempts,
                            std::chrono::nanoseconds base = 0ms) {
    return run_async(fetch_with_retry(*client_, service_.url(path), attempts, base));
  }
  std::string log_text() const { return testing::read_text(home_.home() / "launcher.log"); }
  bool logged(const std::string& text) const { return log_text().find(text) != std::string::npos; }

  testing::TestHome home_;
  TestService service_;
  std::optional<HttpClient> client_;
};

json strong(json response, const char* etag = "\"v1\"") {
  response["headers"] = json::array({json::array({"ETag", etag})});
  return response;
}

TEST_F(ResumableGetTest, CutBodyResumesWithRangeAndIfRange) {
  use_deadlines(10s);  // no stall here: a loaded machine's slow answer must not look like one
  service_.set_script({{"routes",
                        {{"/f", json::array({strong({{"body_size", 2000}, {"cut_after", 1000}}),
                                             strong({{"body_size", 2000}, {"range", true}})})}}}});
  const auto body = fetch("/f", 3);
  ASSERT_TRUE(body) << body.error().full_text();
  EXPECT_TRUE(*body == pattern_bytes(2000)) << "exact bytes, size " << body->size();
  const auto log = service_.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].range, std::nullopt) << "first try: plain GET";
  EXPECT_EQ(log[1].range, "bytes=1000-");
  EXPECT_EQ(log[1].if_range, "\"v1\"");
  EXPECT_TRUE(logged(" attempt 1: cut after 1000 bytes: ")) << log_text();
}

TEST_F(ResumableGetTest, ResumeAnsweredWholeStartsAgain) {
  use_deadlines(10s);  // no stall here: a loaded machine's slow answer must not look like one
  service_.set_script({{"routes",
                        {{"/f", json::array({strong({{"body_size", 2000}, {"cut_after", 1000}}),
                                             strong({{"body_size", 2000}})})}}}});
  const auto body = fetch("/f", 2);
  ASSERT_TRUE(body) << body.error().full_text();
  EXPECT_TRUE(*body == pattern_bytes(2000)) << "the 200 replaced the held bytes";
}

TEST_F(ResumableGetTest, UnsafeResumeIsRefusedAndRestarted) {
  use_deadlines(10s);  // no stall here: a loaded machine's slow answer must not look like one
  // The second answer claims to continue at 1000 but carries another representation's validator.
  json bad = {{"status", 206},
              {"body", std::string(1000, 'z')},
              {"headers", json::array({json::array({"ETag", "\"v2\""}),
                                       json::array({"Content-Range", "bytes 1000-1999/2000"})})}};
  service_.set_script({{"routes",
                        {{"/f", json::array({strong({{"body_size", 2000}, {"cut_after", 1000}}),
                                             bad, strong({{"body_size", 2000}})})}}}});
  const auto body = fetch("/f", 3);
  ASSERT_TRUE(body) << body.error().full_text();
  EXPECT_TRUE(*body == pattern_bytes(2000)) << "no byte of the unsafe answer kept";
  const auto log = service_.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1].range, "bytes=1000-");
  EXPECT_EQ(log[2].range, std::nullopt) << "started again from the beginning";
  EXPECT_TRUE(logged("launcher: get " + service_.url("/f") +
                     " attempt 2: unsafe HTTP 206 resume; restarting"))
      << log_text();
}

TEST_F(ResumableGetTest, NoValidatorMeansNoResume) {
  use_deadlines(10s);  // no stall here: a loaded machine's slow answer must not look like one
  service_.set_script({{"routes",
                        {{"/f", json::array({json{{"body_size", 2000}, {"cut_after", 1000}},
                                             json{{"body_size", 2000}}})}}}});
  const auto body = fetch("/f", 2);
  ASSERT_TRUE(body) << body.error().full_text();
  const auto log = service_.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].range, std::nullopt);
  EXPECT_EQ(log[1].if_range, std::nullopt);
}

TEST_F(ResumableGetTest, HonoursTheAnswerAndReadDeadlines) {
  // Deadlines long enough for a loaded machine's handshake and answer, delays far beyond them.
  use_deadlines(1500ms);
  service_.set_script(
      {{"routes",
        {{"/head",
          json::array({json{{"body", "late"}, {"head_delay_ms", 20000}}, json{{"body", "ok"}}})},
         {"/body",
          json::array({strong({{"body_size", 2000}, {"stall_after", 1000}, {"stall_ms", 20000}}),
                       strong({{"body_size", 2000}, {"range", true}})})}}}});
  {
    SCOPED_TRACE("no head in time");
    const auto body = fetch("/head", 2);
    ASSERT_TRUE(body) << body.error().full_text();
    EXPECT_EQ(*body, "ok");
    EXPECT_TRUE(logged(" attempt 1: stall: no answer in 1.5 s")) << log_text();
  }
  {
    SCOPED_TRACE("no piece in time: a resumable cut");
    const auto body = fetch("/body", 2);
    ASSERT_TRUE(body) << body.error().full_text();
    EXPECT_TRUE(*body == pattern_bytes(2000));
    EXPECT_TRUE(logged(" attempt 1: cut after 1000 bytes: stall: no byte in 1.5 s; resume"))
        << log_text();
    EXPECT_EQ(service_.requests().back().range, "bytes=1000-");
  }
  {
    SCOPED_TRACE("every try stalls");
    service_.set_script({{"routes", {{"/head", {{"body", "late"}, {"head_delay_ms", 20000}}}}}});
    const auto body = fetch("/head", 2);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().full_text(), "get " + service_.url("/head") + ": stall");
    EXPECT_EQ(body.error().kind(), ErrorKind::timeout) << "transient by kind";
  }
}

TEST_F(ResumableGetTest, StopsAtTheCap) {
  // 64 MiB bodies: under AddressSanitizer on a loaded machine the head alone took over 10 s, and
  // under ThreadSanitizer one whole body took over a minute, so the total time-out that bounds a
  // transfer is set well above that (the cases here end on the cap, never on a time-out).
  use_deadlines(60s, 240s);
  service_.set_script(
      {{"routes",
        {{"/announced", {{"body_size", cap + 1}}},
         {"/unannounced",
          {{"body_size", cap + 1}, {"content_length", false}, {"piece_size", 1 << 20}}},
         {"/exact", {{"body_size", cap}, {"piece_size", 1 << 20}}}}}});
  {
    SCOPED_TRACE("announced above the cap: refused before the body, no retry");
    const auto body = fetch("/announced", 3);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().full_text(), "response too large (67108865 > 67108864)");
    EXPECT_EQ(service_.requests().size(), 1u);
  }
  {
    SCOPED_TRACE("a body that grows past the cap");
    const auto body = fetch("/unannounced", 3);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().full_text(), "response exceeds limit (67108864 bytes)");
    EXPECT_EQ(service_.requests().size(), 2u);
  }
  {
    SCOPED_TRACE("exactly the cap");
    const auto body = fetch("/exact", 1);
    ASSERT_TRUE(body) << body.error().full_text();
    EXPECT_EQ(body->size(), cap);
  }
}

TEST_F(ResumableGetTest, RetriesWithBackoffAndEndsWithTheLastError) {
  use_deadlines(10s);  // a loaded machine's slow 503 must not look like a stall
  service_.set_script({{"routes", {{"/busy", {{"status", 503}}}, {"/gone", {{"status", 404}}}}}});
  {
    SCOPED_TRACE("503 on every try");
    const auto body = run_async(fetch_with_default_backoff(*client_, service_.url("/busy"), 4));
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().full_text(), "get " + service_.url("/busy") + ": http-503");
    EXPECT_EQ(body.error().message(), "get " + service_.url("/busy"));
    EXPECT_EQ(service_.requests().size(), 4u) << "every try was made";
    for (int k = 1; k <= 4; ++k) {
      EXPECT_TRUE(logged("launcher: get " + service_.url("/busy") + " attempt " +
                         std::to_string(k) + ": HTTP 503 Service Unavailable"))
          << "try " << k;
    }
  }
  {
    SCOPED_TRACE("404 stops at once");
    const auto body = fetch("/gone", 3, 5ms);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().full_text(), "http-404") << "no context";
    EXPECT_EQ(service_.requests().size(), 5u) << "one more request only";
  }
  {
    SCOPED_TRACE("no tries");
    const auto body = fetch("/busy", 0);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().full_text(), "get " + service_.url("/busy") + ": network");
    EXPECT_EQ(service_.requests().size(), 5u) << "no request";
  }
}

TEST_F(ResumableGetTest, RefusedCertificateIsRetriedAsAConnectFailure) {
  TestService other(
      {.cert = testing::net_fixture("unpinned.pem"), .key = testing::net_fixture("unpinned.key")});
  const std::string url = other.url("/x");
  const auto body = run_async(fetch_with_retry(*client_, url, 2, 0ms));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind(), ErrorKind::connect);
  EXPECT_NE(body.error().full_text().find("get " + url + ": certificate pin mismatch"),
            std::string::npos)
      << body.error().full_text();
  EXPECT_TRUE(logged("launcher: get " + url + " attempt 2: certificate pin mismatch"))
      << log_text();
  EXPECT_TRUE(other.requests().empty()) << "no request byte reached the server";
}

TEST_F(ResumableGetTest, CancelEndsTheCallAtItsWait) {
  // Deadlines far away, so only the cancel can end the waits.
  Timings t;
  t.answer_deadline = 60s;
  t.read_deadline = 60s;
  auto slow = download_client(testing::tls_pinning(testing::service_cert()), t);
  ASSERT_TRUE(slow);
  service_.set_script(
      {{"routes", {{"/stall", {{"body_size", 100}, {"stall_after", 10}, {"stall_ms", 60000}}}}}});
  auto runtime = async::Runtime::start({.pool_threads = 1});
  asio::cancellation_signal signal;  // emitted on the runtime's thread
  std::optional<Result<std::string>> result;
  auto ended = asio::co_spawn(runtime->executor().get(),
                              fetch_with_retry(*slow, service_.url("/stall"), 5, 0ms),
                              asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  std::thread canceller([&] {
    EXPECT_TRUE(service_.wait_for_requests(1));
    std::this_thread::sleep_for(20ms);  // most likely waiting for the stalled body by now
    asio::post(runtime->executor().get(), [&] { signal.emit(asio::cancellation_type::terminal); });
  });
  EXPECT_NO_THROW(result = ended.get()) << "no exception escapes";
  canceller.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind(), ErrorKind::cancelled);
  EXPECT_EQ(service_.requests().size(), 1u) << "no further try after the cancel";
}

TEST_F(ResumableGetTest, TheBackOffHoldsTheNextTryUntilItEnds) {
  // A back-off of a minute after a failed try: the second request must not come while the call
  // waits, and a cancel during the wait ends the call there. Without the wait the second try would
  // follow the first at once. Deadlines a loaded machine cannot miss.
  use_deadlines(10s);
  service_.set_script({{"routes", {{"/busy", {{"status", 503}}}}}});
  const std::string url = service_.url("/busy");
  auto runtime = async::Runtime::start({.pool_threads = 1});
  asio::cancellation_signal signal;  // emitted on the runtime's thread
  std::optional<Result<std::string>> result;
  auto ended = asio::co_spawn(runtime->executor().get(), fetch_with_retry(*client_, url, 3, 60s),
                              asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  std::size_t requests_in_back_off = 0;
  std::thread canceller([&] {
    EXPECT_TRUE(service_.wait_for_requests(1));
    for (int i = 0; i < 2000 && !logged("launcher: get " + url + " attempt 1: "); ++i)
      std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(300ms);  // ample time for a try that did not wait
    requests_in_back_off = service_.requests().size();
    asio::post(runtime->executor().get(), [&] { signal.emit(asio::cancellation_type::terminal); });
  });
  EXPECT_NO_THROW(result = ended.get()) << "no exception escapes";
  canceller.join();
  EXPECT_TRUE(logged("launcher: get " + url + " attempt 1: HTTP 503")) << log_text();
  EXPECT_EQ(requests_in_back_off, 1u) << "the second try waits for its back-off";
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind(), ErrorKind::cancelled) << "the cancel ended the back-off";
  EXPECT_EQ(service_.requests().size(), 1u);
}

}  // namespace
}  // namespace quarvel::net
