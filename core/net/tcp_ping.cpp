// The API host's reachability check: URL to host and port, then a timed lookup and connect.
#include "core/net/tcp_ping.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <memory>
#include <utility>

#include "core/async/with_deadline.hpp"

namespace quarvel::net {
namespace {

// Turns a base URL into a host and port with libcurl's URL parser, then times a name lookup plus a
// TCP connect. tcp_ping derives the target, spawns connect_once as a task of its own and waits for
// its result on a one-slot channel, racing that wait against the limit. The task's completion
// handler and the waiting coroutine share the channel and the cancellation signal through shared
// pointers, so either side may finish first. A bad URL, a failed lookup or connection and a passed
// limit all end as an empty optional.
struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlTextFree {
  void operator()(char* p) const { curl_free(p); }
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  // Flags of 0 ask for no default port, so a URL without an explicit port yields nothing here and
  // ping_target can fall back to its own table.
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr)
    return std::nullopt;
  // libcurl allocated the text, so it must go back through curl_free, even if building the string
  // throws.
  std::unique_ptr<char, CurlTextFree> text(raw);
  return std::string(text.get());
}

constexpr std::array<std::pair<std::string_view, std::uint16_t>, 5> default_ports = {
    {{"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}}};

using Clock = std::chrono::steady_clock;
using PingChannel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

// Lookup and connect; true when a connection was made (and closed again).
asio::awaitable<bool> connect_once(PingTarget target) {
  const auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  asio::error_code ec;
  // redirect_error puts a failed lookup into ec; plain use_awaitable would throw it out of the
  // coroutine.
  const auto endpoints = co_await resolver.async_resolve(
      target.host, std::to_string(target.port), asio::redirect_error(asio::use_awaitable, ec));
  if (ec)
    co_return false;
  asio::ip::tcp::socket socket(executor);
  // Tries the resolved endpoints in turn until one accepts, so ec is set only when none of them
  // did.
  co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec)
    co_return false;
  socket.close(ec);
  co_return true;
}

}  // namespace

std::optional<PingTarget> ping_target(std::string_view base) {
  std::unique_ptr<CURLU, CurlUrlFree> url(curl_url());
  if (!url)
    return std::nullopt;
  const std::string text(base);
  // Accepts schemes this libcurl has no handler for, such as ws in some builds. No scheme is
  // guessed, so "host/path" is refused.
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  auto host = url_part(url.get(), CURLUPART_HOST);
  if (!host || host->empty())
    return std::nullopt;
  // libcurl keeps the brackets of an IPv6 literal, but the resolver wants the bare address:
  // "[::1]" becomes "::1".
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
  PingTarget target{std::move(*host), 0};
  if (const auto port = url_part(url.get(), CURLUPART_PORT)) {
    std::uint16_t value = 0;
    const auto [end, err] = std::from_chars(port->data(), port->data() + port->size(), value);
    // The whole text must be consumed and fit 16 bits: "80x" stops early and 70000 is out of
    // range.
    if (err != std::errc() || end != port->data() + port->size())
      return std::nullopt;
    target.port = value;
    return target;
  }
  const auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  if (!scheme)
    return std::nullopt;
  const auto known = std::find_if(default_ports.begin(), default_ports.end(),
                                  [&](const auto& entry) { return entry.first == *scheme; });
  if (known == default_ports.end())
    return std::nullopt;
  target.port = known->second;
  return target;
}

asio::awaitable<std::optional<std::uint32_t>> tcp_ping(std::string base,
                                                       std::chrono::milliseconds limit) {
  const auto target = ping_target(base);
  if (!target)
    co_return std::nullopt;
  const auto executor = co_await asio::this_coro::executor;

  // The attempt runs as a task of its own: a name lookup cannot be cut short, so when the limit
  // passes first the attempt is told to stop and left to end by itself.
  auto done = std::make_shared<PingChannel>(executor, 1);
  auto stop = std::make_shared<asio::cancellation_signal>();
  const Clock::time_point start = Clock::now();
  asio::co_spawn(
      executor, connect_once(*target),
      asio::bind_cancellation_slot(stop->slot(), [done, stop](std::exception_ptr e, bool ok) {
        // The slot in the channel lets this send succeed without a waiting receiver, as happens
        // after the limit has passed. An exception in the attempt counts as no connection.
        done->try_send(asio::error_code{}, !e && ok);
      }));

  auto receive = done->async_receive(asio::use_awaitable);
  auto race = async::with_deadline(std::move(receive), limit);
  const std::optional<bool> connected = co_await std::move(race);
  // An empty optional means the limit won the race; a false inside it means the attempt itself
  // failed.
  if (!connected) {
    stop->emit(asio::cancellation_type::terminal);
    co_return std::nullopt;
  }
  if (!*connected)
    co_return std::nullopt;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // A connect of 0.4 ms truncates to 0 and is reported as 1; the upper bound keeps the cast from
  // wrapping.
  co_return static_cast<std::uint32_t>(std::clamp<std::int64_t>(elapsed, 1, UINT32_MAX));
}

}  // namespace quarvel::net
