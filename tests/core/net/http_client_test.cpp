// The HTTPS clients against the real TLS test service on 127.0.0.1: pinning, protocol, headers,
// streaming, deadlines, time-outs and cancellation.
#include "core/net/http_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "core/async/runtime.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/test_service.hpp"

namespace quarvel::net {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using quarvel::testing::closed_port;
using testing::net_fixture;
using testing::TestService;
using testing::tls_pinning;

// Short enough that a hung test ends soon, long enough for a loaded machine.
Timings test_timings() {
  // Fields not set here keep the defaults of Timings.
  Timings t;
  t.connect_timeout = 10s;
  t.total_timeout = 30s;
  return t;
}

// Pairs a client factory with a label for SCOPED_TRACE, so that one test body can run over both
// clients and a failure tells which one it was.
struct ClientKind {
  const char* name;
  std::function<Result<HttpClient>(TlsConfig, Timings)> build;
};

const ClientKind client_kinds[] = {
    {"download client", [](TlsConfig t, Timings s) { return download_client(std::move(t), s); }},
    {"api client", [](TlsConfig t, Timings s) { return api_client(std::move(t), s); }},
};

// Throws where the tests would use ASSERT, because a fatal GoogleTest assertion can only stand in
// a function that returns void. The exception fails the calling test and ends it.
HttpClient must_build(Result<HttpClient> client) {
  if (!client)
    throw std::runtime_error("client: " + client.error().full_text());
  return std::move(*client);
}

// Sets the URL alone; the method, headers and body keep the defaults of Request.
Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

// The client pins the very certificate that the service presents, and that match must be enough
// for the handshake to succeed.
TEST(Pinning, PinnedLeafIsAcceptedWhenExpiredAndForAnotherName) {
  TestService service({.cert = net_fixture("pinned_expired.pem"),
                       .key = net_fixture("pinned_expired.key"),
                       .script = {{"routes", {{"/hello", {{"body", "hello"}}}}}}});
  for (const ClientKind& kind : client_kinds) {
    SCOPED_TRACE(kind.name);
    HttpClient client =
        must_build(kind.build(tls_pinning(net_fixture("pinned_expired.pem")), test_timings()));
    const auto response = client.send_blocking(get(service.url("/hello")));
    // The text after << is evaluated only when the assertion fails, so error() is reached only
    // when there is an error to read. The other assertions on results rely on this too.
    ASSERT_TRUE(response) << "request: " << response.error().full_text();
    EXPECT_EQ(response->head.status, 200);
    EXPECT_EQ(response->body, "hello");
  }
}

TEST(Pinning, UnpinnedServerIsRefusedBeforeAnyRequestByte) {
  struct Case {
    const char* name;
    const char* served_cert;  // what the server presents (a chain, leaf first)
    const char* served_key;
    const char* served_leaf;  // the leaf alone, for the probe client
    const char* pinned;       // what the client under test pins
  };
  // In the second case the pinned certificate is part of the chain the server sends, but not as
  // its leaf. A check that accepted a match anywhere in the chain would let this server through.
  const Case cases[] = {
      {"unpinned leaf", "unpinned.pem", "unpinned.key", "unpinned.pem", "pinned_expired.pem"},
      {"pinned certificate only as the issuer", "chain.pem", "leaf_by_issuer.key",
       "leaf_by_issuer.pem", "issuer.pem"},
  };
  for (const Case& c : cases) {
    for (const ClientKind& kind : client_kinds) {
      SCOPED_TRACE(std::string(c.name) + ", " + kind.name);
      // Every combination gets a new service with an empty log, which the count of one request
      // further down depends on.
      TestService service({.cert = net_fixture(c.served_cert), .key = net_fixture(c.served_key)});
      HttpClient client =
          must_build(kind.build(tls_pinning(net_fixture(c.pinned)), test_timings()));
      Request request = get(service.url("/secret"));
      // This header is what would leak if the client sent its request before it had checked the
      // pin.
      request.headers.emplace_back("Authorization", "Bearer not-for-this-server");
      const auto refused = client.send_blocking(request);
      ASSERT_FALSE(refused) << "the handshake fails";
      EXPECT_EQ(refused.error().message(), "certificate pin mismatch");
      EXPECT_EQ(refused.error().kind(), ErrorKind::connect) << "a failure while connecting";

      // A request that is let through comes after the refused one; the log then shows it alone.
      HttpClient probe =
          must_build(kind.build(tls_pinning(net_fixture(c.served_leaf)), test_timings()));
      // The probe pins the leaf the server really presents. Its success shows that the service was
      // up and answering, so the refusal before it came from the pin and not from a dead server.
      const auto probed = probe.send_blocking(get(service.url("/probe")));
      ASSERT_TRUE(probed) << "probe: " << probed.error().full_text();
      const auto log = service.requests();
      ASSERT_EQ(log.size(), 1u) << "only the probe reached the server";
      EXPECT_EQ(log[0].path, "/probe");
    }
  }
}

// The service offers h2 first. The download client must still end up with http/1.1 as the
// negotiated protocol, while for the API client no protocol is negotiated at all; both then speak
// HTTP/1.1.
TEST(Protocol, DownloadClientKeepsHttp11WhileServerOffersH2) {
  TestService service({.alpn = "h2,http/1.1", .script = {{"routes", {{"/v", {{"body", "v"}}}}}}});
  struct Case {
    const char* name;
    std::function<Result<HttpClient>()> build;
    // An empty value means that the handshake ended without a chosen protocol, which is not the
    // same as choosing http/1.1.
    std::optional<std::string> alpn;
  };
  const Case cases[] = {
      {"download client", [] { return download_client(); }, "http/1.1"},
      {"api client", [] { return api_client(); }, std::nullopt},
  };
  // Both clients talk to the same service, so its log grows from one entry to two. The expected
  // size is counted along, and back() is then the entry of the current case.
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client = must_build(c.build());  // the built-in pins: the local service's own
    const auto response = client.send_blocking(get(service.url("/v")));
    ASSERT_TRUE(response) << "request: " << response.error().full_text();
    EXPECT_EQ(response->head.version, "HTTP/1.1") << "answer spoken in HTTP/1.1";
    const auto log = service.requests();
    ASSERT_EQ(log.size(), ++seen);
    EXPECT_EQ(log.back().version, "HTTP/1.1") << "request line";
    EXPECT_EQ(log.back().alpn, c.alpn) << "protocol chosen in the handshake";
    EXPECT_EQ(log.back().user_agent, std::string(constants::user_agent)) << "default User-Agent";
    // The check above follows the constant wherever it goes; this one fixes its text, so a changed
    // version has to be entered here as well.
    EXPECT_EQ(log.back().user_agent, "quarvel-launcher/1.3.2");
  }
}

// A transfer counts as successful once an answer has arrived, whatever its status. The caller has
// to look at head.status and can build an error from it with status_error, as the end of this test
// does.
TEST(Requests, PostCarriesBodyAndHeadersAndStatusIsNotATransferError) {
  TestService service(
      {.script = {{"routes",
                   {{"/auth/login",
                     {{"status", 503}, {"body", "busy"}, {"headers", {{"Retry-After", "5"}}}}}}}}});
  HttpClient client = must_build(api_client());
  Request request;
  request.method = "POST";
  request.url = service.url("/auth/login");
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t0k"}};
  request.body = R"({"name":"a"})";
  const auto response = client.send_blocking(request);
  ASSERT_TRUE(response) << "a 503 is an answer: " << response.error().full_text();
  EXPECT_EQ(response->head.status, 503);
  EXPECT_EQ(response->head.headers.first("retry-after"), "5") << "header names ignore case";
  EXPECT_EQ(response->body, "busy");
  // The service's log shows what really went over the wire, so the method, body and headers are
  // compared there and not with the request object.
  const auto log = service.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].body, R"({"name":"a"})");
  EXPECT_EQ(log[0].content_type, "application/json");
  EXPECT_EQ(log[0].authorization, "Bearer t0k");
  // Needs no transfer: the number and the URL are enough, and the reason phrase is added from the
  // number.
  const Error status = status_error(503, "https://h/x");
  EXPECT_EQ(status.message(), "HTTP status 503 Service Unavailable for url (https://h/x)");
  EXPECT_EQ(status.kind(), ErrorKind::http_status);
}

TEST(Requests, TransportFailuresHaveTheirKinds) {
  // The plain http case needs this live service: with an open port behind the URL, the refusal can
  // only come from the scheme and not from a failed connection.
  TestService service;
  HttpClient client = must_build(download_client());
  struct Case {
    const char* name;
    std::string url;
    ErrorKind kind;
  };
  // A URL the client will not use gives "invalid", and a usable URL whose server cannot be reached
  // gives "connect". Callers can thus tell a bad address from a server that is down.
  const Case cases[] = {
      {"plain http is never spoken", "http://127.0.0.1:" + std::to_string(service.port()) + "/",
       ErrorKind::invalid},
      {"nobody listens", "https://127.0.0.1:" + std::to_string(closed_port()) + "/",
       ErrorKind::connect},
      {"not a URL", "::::", ErrorKind::invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = client.send_blocking(get(c.url));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind(), c.kind) << response.error().full_text();
  }
  EXPECT_TRUE(service.requests().empty()) << "nothing reached the service";
}

TEST(Requests, ConnectionsArePooledAndBodiesAreNotDecoded) {
  // Bytes that are not gzip at all: a client that tried to decode them would fail.
  TestService service(
      {.script = {
           {"routes",
            {{"/z", {{"body", "raw bytes"}, {"headers", {{"Content-Encoding", "gzip"}}}}}}}}});
  // One client serves all three requests. A new client in each round would bring its own
  // connections, and the port comparison below would fail.
  HttpClient client = must_build(download_client());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto response = client.send_blocking(get(service.url("/z")));
    ASSERT_TRUE(response) << response.error().full_text();
    EXPECT_EQ(response->body, "raw bytes") << "handed over as sent";
  }
  const auto log = service.requests();
  ASSERT_EQ(log.size(), 3u);
  // The service sees the client's port, which stays the same as long as the TCP connection does.
  // Equal ports in two log entries therefore mean that the connection was reused.
  EXPECT_EQ(log[1].client_port, log[0].client_port) << "second request on the pooled connection";
  EXPECT_EQ(log[2].client_port, log[0].client_port) << "third request on the pooled connection";
  // Since the client asks for no compression and decodes none, the bytes handed over are those the
  // server sent, even when a header claims an encoding.
  EXPECT_EQ(log[0].accept_encoding, std::nullopt) << "no compression asked for";
}

// Starts 24 transfers on a runtime with a single thread. They can overlap only because co_await
// gives the thread back while a transfer waits.
TEST(Async, ManyTransfersShareOneLoop) {
  TestService service(
      {.script = {
           {"routes",
            {{"/p", {{"body_size", 100000}, {"piece_delay_ms", 1}, {"piece_size", 8192}}}}}}});
  HttpClient client = must_build(download_client());
  auto runtime = async::Runtime::start({.pool_threads = 1});
  constexpr int count = 24;
  // A plain int is enough: only that one thread adds to it, and the test reads it after every
  // future has been waited for.
  int ok = 0;  // the runtime's one thread counts
  std::vector<std::future<void>> ended;
  // The coroutines hold client, service and ok by reference, so all of them must have ended before
  // these go out of scope. The loop over the futures sees to that.
  for (int i = 0; i < count; ++i) {
    ended.push_back(asio::co_spawn(
        runtime->executor().get(),
        [&]() -> asio::awaitable<void> {
          Request request = get(service.url("/p"));
          auto response = co_await client.send(std::move(request));
          // EXPECT and not ASSERT, because ASSERT contains a plain return, which a coroutine does
          // not allow.
          EXPECT_TRUE(response) << (response ? "" : response.error().full_text());
          if (response && response->body == testing::pattern_bytes(100000))
            ++ok;
        },
        asio::use_future));
  }
  // get() waits for the coroutine and rethrows what it threw. EXPECT does not leave the loop on a
  // failure, so the remaining coroutines are still waited for.
  for (auto& one : ended)
    EXPECT_NO_THROW(one.get()) << "no exception escapes";
  EXPECT_EQ(ok, count) << "every transfer delivered its exact body";
  EXPECT_EQ(service.requests().size(), static_cast<std::size_t>(count));
}

// Checks the count of transfers that the client keeps for each loop: it rises when a transfer
// starts and falls when one ends or is cancelled. A new transfer goes to the loop with the lowest
// count.
TEST(Async, TransfersSpreadOverTheDownloadClientsLoops) {
  TestService service({.script = {{"routes",
                                   {{"/no-head", {{"body", "x"}, {"head_delay_ms", 60000}}},
                                    {"/z", {{"body", "z"}}}}}}});
  HttpClient client = must_build(download_client());
  const std::size_t loops = client.transfers_by_loop().size();
  ASSERT_GE(loops, 2u) << "the download client receives on more than one loop";
  const std::vector<std::size_t> idle(loops, 0);
  // Every loop's count back at zero, looked at every 10 ms for at most 10 s.
  const auto settles = [&] {
    for (int i = 0; i < 1000 && client.transfers_by_loop() != idle; ++i)
      std::this_thread::sleep_for(10ms);
    return client.transfers_by_loop() == idle;
  };

  std::vector<Transfer> held;
  // One transfer more than there are loops. With two loops the counts go from {0, 0} to {1, 0},
  // {1, 1} and {2, 1}, because the tie before the third transfer is settled in favour of the first
  // loop.
  for (std::size_t i = 0; i <= loops; ++i)
    held.push_back(client.start(get(service.url("/no-head"))));
  std::vector<std::size_t> spread(loops, 1);
  spread[0] = 2;
  EXPECT_EQ(client.transfers_by_loop(), spread)
      << "each transfer to the loop with the fewest in flight, the first of them on a tie";
  for (Transfer& t : held)
    t.cancel();
  // Checked while the Transfer objects still exist, so that the cancel alone, and not their
  // destruction, must bring the counts down.
  EXPECT_TRUE(settles()) << "a cancelled transfer leaves its loop's count, queued or running";
  held.clear();

  for (int i = 0; i < 2; ++i) {
    const auto response = client.send_blocking(get(service.url("/z")));
    ASSERT_TRUE(response) << response.error().full_text();
  }
  EXPECT_TRUE(settles()) << "a finished transfer leaves its loop's count";
  const auto log = service.requests();
  // How many of the cancelled transfers got as far as the log is not fixed. The test therefore
  // takes the last two entries, which belong to the two requests made one after the other.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 1].client_port, log[log.size() - 2].client_port)
      << "one transfer at a time keeps to the first loop and its pooled connection";
}

// Reads bodies piece by piece through next_blocking. A wait has four outcomes: a piece, the end, a
// passed deadline or an error.
TEST(Streaming, PiecesArriveInOrderAndEndOrFail) {
  TestService service({.script = {{"routes",
                                   {{"/chunked",
                                     {{"body", "abcdefghij"},
                                      {"chunked", true},
                                      {"piece_size", 3},
                                      {"piece_delay_ms", 5}}},
                                    {"/cut", {{"body_size", 2000}, {"cut_after", 1000}}},
                                    {"/large", {{"body_size", 4 << 20}}}}}}});
  HttpClient client = must_build(download_client());
  // Appends to the caller's string as it goes, so the bytes that came before an error remain
  // there. The "/cut" case needs this to check both the error and the first 1000 bytes.
  auto read_all = [&](Transfer& t, std::string& out) -> Result<void> {
    // The bound stops a transfer that never reports its end from hanging the test.
    for (int i = 0; i < 100000; ++i) {
      auto piece = t.next_blocking(10s);
      if (!piece)
        return fail(std::move(piece.error()));
      if (piece->kind == BodyRead::Kind::end)
        return {};
      EXPECT_EQ(piece->kind, BodyRead::Kind::piece) << "no deadline passes here";
      EXPECT_FALSE(piece->bytes.empty()) << "pieces are never empty";
      out += piece->bytes;
    }
    return fail(ErrorKind::other, "too many pieces");
  };
  {
    SCOPED_TRACE("chunked body");
    Transfer t = client.start(get(service.url("/chunked")));
    const auto head = t.head_blocking(10s);
    // Two layers are checked: the Result holds an error if the transfer failed, and the optional
    // inside it is empty if the deadline passed before the head came.
    ASSERT_TRUE(head && *head);
    std::string body;
    ASSERT_TRUE(read_all(t, body));
    // Only the joined text is compared. The service sends three bytes at a time, but how the
    // client cuts its pieces is left open.
    EXPECT_EQ(body, "abcdefghij");
  }
  {
    SCOPED_TRACE("cut body: its bytes first, then a network error");
    // The service announces 2000 bytes and closes after 1000. Taking the close as a normal end
    // would pass half a file off as complete.
    Transfer t = client.start(get(service.url("/cut")));
    ASSERT_TRUE(t.head_blocking(10s));
    std::string body;
    const auto end = read_all(t, body);
    ASSERT_FALSE(end) << "a cut is an error";
    EXPECT_EQ(end.error().kind(), ErrorKind::network) << end.error().full_text();
    EXPECT_EQ(body, testing::pattern_bytes(1000));
  }
  {
    SCOPED_TRACE("a reader that falls behind still gets every byte");
    Transfer t = client.start(get(service.url("/large")));
    ASSERT_TRUE(t.head_blocking(10s));
    std::this_thread::sleep_for(100ms);  // let more than the unread bound arrive
    std::string body;
    ASSERT_TRUE(read_all(t, body));
    // EXPECT_TRUE with == and not EXPECT_EQ, which would print both texts of 4 MiB on a failure.
    EXPECT_TRUE(body == testing::pattern_bytes(4 << 20)) << "exact bytes, size " << body.size();
  }
}

// The time given to a wait limits that one call. When it runs out the caller gets a value that
// says so, not an error, and can wait again on the same transfer.
TEST(Deadlines, HeadAndPieceDeadlinesEndTheWaitNotTheTransfer) {
  TestService service(
      {.script = {
           {"routes",
            {{"/slow-head", {{"body", "late"}, {"head_delay_ms", 300}}},
             {"/stall", {{"body", "0123456789"}, {"stall_after", 5}, {"stall_ms", 300}}}}}}});
  HttpClient client = must_build(download_client());
  {
    SCOPED_TRACE("head");
    Transfer t = client.start(get(service.url("/slow-head")));
    // The head is held back for 300 ms, so a wait of 20 ms ends well before it. The Result is
    // still a success, with an empty optional inside.
    const auto early = t.head_blocking(20ms);
    ASSERT_TRUE(early);
    EXPECT_FALSE(early->has_value()) << "the deadline passed first";
    const auto later = t.head_blocking();
    ASSERT_TRUE(later && *later) << "the transfer went on";
    EXPECT_EQ((*later)->status, 200);
  }
  {
    SCOPED_TRACE("piece");
    Transfer t = client.start(get(service.url("/stall")));
    ASSERT_TRUE(t.head_blocking(10s));
    std::string body;
    // The first five bytes may come in more than one piece, so they are gathered until all are
    // there. Only then does the next wait fall into the stall.
    for (int i = 0; i < 10 && body.size() < 5; ++i) {
      auto piece = t.next_blocking(10s);
      ASSERT_TRUE(piece && piece->kind == BodyRead::Kind::piece);
      body += piece->bytes;
    }
    EXPECT_EQ(body, "01234");
    const auto stalled = t.next_blocking(20ms);
    ASSERT_TRUE(stalled);
    EXPECT_EQ(stalled->kind, BodyRead::Kind::deadline_passed);
    // This loop ends at the end mark. Its bytes are added to the five already held, so a byte lost
    // or repeated around the passed deadline would show in the comparison.
    for (int i = 0; i < 10; ++i) {
      auto piece = t.next_blocking(10s);
      ASSERT_TRUE(piece);
      if (piece->kind == BodyRead::Kind::end)
        break;
      body += piece->bytes;
    }
    EXPECT_EQ(body, "0123456789") << "the rest came after the stall";
  }
}

// At one byte every 25 ms the 40 bytes take about a second, while the limit is 300 ms. Data never
// pauses for long, so a limit on idle time would not trip; only one on the whole transfer does.
TEST(Deadlines, TotalTimeoutEndsATransferWhileBytesStillArrive) {
  TestService service(
      {.script = {
           {"routes",
            {{"/trickle", {{"body_size", 40}, {"piece_size", 1}, {"piece_delay_ms", 25}}}}}}});
  Timings timings = test_timings();
  timings.total_timeout = 300ms;
  // The time-outs are the second argument, so the pins have to be passed too; they are those of
  // the service's own certificate.
  HttpClient client = must_build(download_client(tls_pinning(testing::service_cert()), timings));
  const auto response = client.send_blocking(get(service.url("/trickle")));
  ASSERT_FALSE(response) << "one second of body is beyond the total time-out";
  EXPECT_EQ(response.error().kind(), ErrorKind::timeout) << response.error().full_text();
}

// The cap is checked with and without a Content-Length. Where the server names no length, the
// excess can only be noticed by counting the bytes as they arrive.
TEST(Limits, SendRefusesBodiesAboveItsCap) {
  TestService service(
      {.script = {{"routes",
                   {{"/announced", {{"body_size", 1000}}},
                    {"/unannounced", {{"body_size", 1000}, {"content_length", false}}}}}}});
  HttpClient client = must_build(api_client());
  for (const char* path : {"/announced", "/unannounced"}) {
    SCOPED_TRACE(path);
    // The body has 1000 bytes, so a cap of 999 is one too few and the cap of 1000 below fits
    // exactly. The two calls together fix the comparison as "greater than".
    const auto response = client.send_blocking(get(service.url(path)), 999);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(), "response body exceeds limit (999 bytes)");
    EXPECT_EQ(response.error().kind(), ErrorKind::too_large);
    const auto exact = client.send_blocking(get(service.url(path)), 1000);
    ASSERT_TRUE(exact) << "exactly the cap is allowed: " << exact.error().full_text();
    EXPECT_EQ(exact->body.size(), 1000u);
  }
}

TEST(Async, CompletionResumesOnTheAwaitingExecutor) {
  TestService service({.script = {{"routes", {{"/a", {{"body", "async"}}}}}}});
  HttpClient client = must_build(download_client());
  auto runtime = async::Runtime::start({.pool_threads = 1});
  // The lambda is called at once and run_on gets its coroutine. The lambda object itself lasts
  // until the end of this full expression, so the captured references stay usable while run_on
  // waits for the result.
  const auto result = testing::run_on(*runtime, [&]() -> asio::awaitable<Result<Response>> {
    auto response = co_await client.send(get(service.url("/a")));
    // The transfer itself is driven by the client's own loop. Code after co_await may touch the
    // runtime's data without locks only if it resumes on the runtime's thread.
    EXPECT_TRUE(runtime->on_runtime_thread()) << "resumed on the runtime's thread";
    co_return response;
  }());
  ASSERT_TRUE(result) << result.error().full_text();
  EXPECT_EQ(result->body, "async");
}

// Every cancel case starts a transfer that would stall for a minute and checks that the waiting
// call comes back with "cancelled" once the cancel is made.
TEST(Cancel, StopsAStalledTransferAtOnce) {
  TestService service(
      {.script = {
           {"routes",
            {{"/no-head", {{"body", "x"}, {"head_delay_ms", 60000}}},
             {"/no-body", {{"body_size", 2000}, {"stall_after", 1000}, {"stall_ms", 60000}}}}}}});
  // The three cases share one service and one client, so the service's request count adds up from
  // block to block.
  HttpClient client = must_build(download_client());
  {
    SCOPED_TRACE("blocking head wait, cancel from another thread");
    Transfer t = client.start(get(service.url("/no-head")));
    std::optional<Result<HeadWait>> result;
    // The waiter thread writes the result and the test reads it only after join(), so no lock is
    // needed.
    std::thread waiter([&] { result = t.head_blocking(); });
    // Waiting for the request makes sure that the cancel meets a transfer in progress and not one
    // that has yet to be sent.
    ASSERT_TRUE(service.wait_for_requests(1)) << "the request reached the service";
    t.cancel();
    waiter.join();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().kind(), ErrorKind::cancelled);
    EXPECT_EQ(result->error().message(), "cancelled");
    // Cancelling is final for a transfer: a wait for the body started afterwards returns the same
    // error and does not block.
    const auto again = t.next_blocking();
    ASSERT_FALSE(again) << "later waits are cancelled too";
    EXPECT_EQ(again.error().kind(), ErrorKind::cancelled);
  }
  {
    SCOPED_TRACE("blocking body wait in a stalled body");
    Transfer t = client.start(get(service.url("/no-body")));
    ASSERT_TRUE(t.head_blocking(10s));
    std::size_t received = 0;
    // The 1000 bytes sent before the stall are taken first. With some of them unread, the next
    // wait would return a piece at once and the cancel would not meet a waiting call.
    for (int i = 0; i < 100 && received < 1000; ++i) {
      auto piece = t.next_blocking(10s);
      ASSERT_TRUE(piece && piece->kind == BodyRead::Kind::piece);
      received += piece->bytes.size();
    }
    std::optional<Result<BodyRead>> result;
    std::thread waiter([&] { result = t.next_blocking(); });
    std::this_thread::sleep_for(20ms);  // most likely parked in the wait by now; either way it ends
    t.cancel();
    waiter.join();
    ASSERT_TRUE(result.has_value() && !*result);
    EXPECT_EQ(result->error().kind(), ErrorKind::cancelled);
  }
  {
    SCOPED_TRACE("coroutine head wait, cancelled through its cancellation slot");
    auto runtime = async::Runtime::start({.pool_threads = 1});
    asio::cancellation_signal signal;  // emitted on the runtime's thread
    std::optional<Result<HeadWait>> result;
    Transfer t = client.start(get(service.url("/no-head")));
    // The slot is tied to the completion token, so a signal emitted later reaches whatever the
    // coroutine is awaiting at that time, here t.head().
    auto ended = asio::co_spawn(
        runtime->executor().get(),
        [&]() -> asio::awaitable<Result<HeadWait>> { co_return co_await t.head(); },
        asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    std::thread canceller([&] {
      // Three, because the two blocks above have each left one request in the log; a smaller
      // number would be satisfied before this request arrives.
      const bool seen = service.wait_for_requests(3);
      EXPECT_TRUE(seen) << "the request reached the service";
      // Posted to the runtime because a cancellation_signal has no locking of its own and must not
      // be emitted while the coroutine's thread uses it. It is posted even if the request was not
      // seen, or ended.get() would wait on. A spawned coroutine reacts by default to the terminal
      // type only.
      asio::post(runtime->executor().get(),
                 [&] { signal.emit(asio::cancellation_type::terminal); });
    });
    // The cancel has to come back as an error inside the Result. An operation_aborted exception
    // would be rethrown by get() and fail here.
    EXPECT_NO_THROW(result = ended.get()) << "no exception escapes";
    canceller.join();
    ASSERT_TRUE(result.has_value() && !*result);
    EXPECT_EQ(result->error().kind(), ErrorKind::cancelled);
  }
}

TEST(Lifetime, ClientCanBeDroppedWithTransfersRunning) {
  TestService service(
      {.script = {{"routes", {{"/no-head", {{"body", "x"}, {"head_delay_ms", 60000}}}}}}});
  // Optional, so that the transfer can be created inside the block, outlive the client and be
  // ended by reset() at a chosen point.
  std::optional<Transfer> t;
  {
    HttpClient client = must_build(download_client());
    t = client.start(get(service.url("/no-head")));
  }
  // The client is already gone here, yet the request still has to reach the service: a running
  // transfer does not depend on the HttpClient object that started it.
  ASSERT_TRUE(service.wait_for_requests(1));
  t->cancel();
  // Cancelling and waiting work without the client as well, and the wait gives the usual
  // "cancelled" error.
  const auto head = t->head_blocking();
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().kind(), ErrorKind::cancelled);
  t.reset();  // the last holder of the pool stops its thread here
}

}  // namespace
}  // namespace quarvel::net
