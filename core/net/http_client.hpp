// The service's two HTTPS clients on libcurl: requests, streamed responses, deadlines, cancel.
//
// An HttpClient is a cheap shared handle over its connection pools; copies share them. Each pool
// is one curl multi handle driven by one thread of its own (the curl loop), which owns every curl
// handle: requests cross to it through a queue and a wake-up, and completions come back to the
// waiter, so many transfers run at once without a thread each. A client has one loop, or several
// when one thread cannot receive (and decrypt) all of its transfers' bytes: each new transfer then
// goes to the loop with the fewest in flight. Requests are started from any
// thread; their waits are offered as coroutines (asio::awaitable, resumed on the awaiting
// coroutine's own executor, which is held with a work guard until then) and as blocking calls for
// threads outside the async runtime (never on the curl loop itself).
//
// Every transfer speaks https only, trusts the server only through the pins of its TlsConfig
// (pinning.hpp), sends the default User-Agent "quarvel-launcher/{version}", does not decode
// compressed bodies and follows no redirect. The connect time-out and the total time-out of one
// request (connection start to the end of the body) come from the client's Timings.
//
// Errors of a transfer: connect (connection set-up, TLS, "certificate pin mismatch"), timeout (the
// client's own connect or total time-out), network (the transfer broke), invalid (a URL that
// cannot be sent, a scheme other than https), cancelled ("cancelled"); too_large from send() when
// the body passes its cap. A status outside 2xx is not an error of the transfer: callers read it
// from the head and may turn it into status_error().
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/constants.hpp"
#include "core/base/error.hpp"
#include "core/net/pinning.hpp"
#include "core/net/timings.hpp"

namespace quarvel::net {

using Clock = std::chrono::steady_clock;

// A wait without a deadline (still bounded by the client's own time-outs).
inline constexpr Clock::duration no_deadline = Clock::duration::max();

namespace detail {
class CurlLoop;
struct TransferState;
}  // namespace detail

// The header lines of one response head, in the order received. Values are kept as sent, without
// the line end and the blanks around them; names compare without ASCII case.
class Headers {
 public:
  void add(std::string name, std::string value);
  // Continues the last value with one blank and more (an obsolete folded header line).
  void append_to_last(std::string_view more);
  // The first value of name, if present.
  std::optional<std::string_view> first(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

struct ResponseHead {
  int status = 0;
  std::string reason;   // as the server sent it
  std::string version;  // "HTTP/1.1"
  Headers headers;
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent as given; a "User-Agent" here replaces the client's default.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with POST and PUT
};

struct Response {
  ResponseHead head;
  std::string body;
};

// What a wait for the response head gives when it does not fail: the head, or none when the
// wait's deadline passed first (the transfer goes on; wait again or cancel it).
using HeadWait = std::optional<ResponseHead>;

// What a wait for the body gives when it does not fail.
struct BodyRead {
  enum class Kind { piece, end, deadline_passed };
  Kind kind = Kind::end;
  std::string bytes;  // the piece (never empty for Kind::piece)
};

// One running request. Move-only; dropping it cancels the transfer if it still runs. At most one
// wait at a time. The waits may be called from any thread; cancel() from any thread at any time.
class Transfer {
 public:
  Transfer() = default;
  Transfer(std::shared_ptr<detail::CurlLoop> loop, std::shared_ptr<detail::TransferState> state);
  Transfer(Transfer&&) noexcept = default;
  Transfer& operator=(Transfer&& other) noexcept;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  // Waits until the whole response head has arrived (none when timeout passes first). A
  // cancellation of the awaiting coroutine cancels the transfer.
  asio::awaitable<Result<HeadWait>> head(Clock::duration timeout = no_deadline);
  Result<HeadWait> head_blocking(Clock::duration timeout = no_deadline);

  // Waits for the next piece of the body: everything received since the last piece. The body's
  // end, a transfer error (after the pieces before it) and the deadline are told apart. While
  // nobody reads, the transfer stops receiving once about 1 MiB waits, so a paused reader holds
  // the sender back instead of the memory.
  asio::awaitable<Result<BodyRead>> next(Clock::duration timeout = no_deadline);
  Result<BodyRead> next_blocking(Clock::duration timeout = no_deadline);

  // Stops the transfer at once: a pending wait and every later one end with "cancelled"
  // (cancelled), and its connection is closed.
  void cancel();

  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::CurlLoop> loop_;
  std::shared_ptr<detail::TransferState> state_;
};

// How one client is built. Only the builders below and tests fill it.
struct ClientOptions {
  TlsConfig tls;                         // the pins; ALPN {"http/1.1"} or none
  bool http1_only = false;               // never HTTP/2
  std::size_t max_idle_connections = 0;  // 0: the HTTP library's default
  bool tcp_nodelay = true;
  Timings timings;
  std::string user_agent;
  // Curl loops, each on a thread of its own, that the client's transfers are spread over (each
  // new transfer to the loop with the fewest in flight): one loop thread receives and decrypts
  // every byte of its transfers, so many parallel transfers of large bodies need more than one.
  // At least 1; max_idle_connections counts for each loop.
  std::size_t loops = 1;
};

// Sets the default User-Agent header to "quarvel-launcher/{version}", replacing an earlier one.
ClientOptions set_user_agent(ClientOptions options);

class HttpClient {
 public:
  // Starts the client's curl loop. Fails when the TLS settings or the pins are missing or refused.
  static Result<HttpClient> build(ClientOptions options);

  // Hands the request to the curl loop and returns at once.
  Transfer start(Request request) const;

  // The whole response: head and body; a body above max_body bytes ends the transfer with
  // "response body exceeds limit ({} bytes)" (too_large). No deadline beyond the client's own.
  asio::awaitable<Result<Response>> send(
      Request request, std::uint64_t max_body = constants::max_outside_bytes) const;
  Result<Response> send_blocking(Request request,
                                 std::uint64_t max_body = constants::max_outside_bytes) const;

  const Timings& timings() const;

  // The transfers in flight on each of the client's curl loops at this moment, in loop order
  // (diagnostics and tests).
  std::vector<std::size_t> transfers_by_loop() const;

 private:
  using Loops = std::vector<std::shared_ptr<detail::CurlLoop>>;
  explicit HttpClient(std::shared_ptr<const Loops> loops) : loops_(std::move(loops)) {}
  std::shared_ptr<const Loops> loops_;  // never empty
};

// The download client: HTTP/1.1 only (ALPN "http/1.1"), TCP no-delay, four curl loops (one thread
// decrypts chunk bodies at well under the rate of a fast link) with up to 32 idle connections each,
// with the built-in pins and the product's timings; the second form for other pins and timings.
Result<HttpClient> download_client();
Result<HttpClient> download_client(TlsConfig tls, Timings timings);

// The API client: no ALPN protocol offered (so HTTP/1.1 as well), the library's pool defaults.
Result<HttpClient> api_client();
Result<HttpClient> api_client(TlsConfig tls, Timings timings);

// The standard reason phrase of an HTTP status code ("Service Unavailable"), or
// "<unknown status code>".
std::string_view reason_phrase(int status);

// The error of a response status outside 2xx: "HTTP status {code} {phrase} for url ({url})"
// (http_status).
Error status_error(int status, std::string_view url);

}  // namespace quarvel::net
