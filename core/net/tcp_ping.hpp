// The reachability check of the API host: a timed TCP connection to the host and port of a base
// URL. Nothing is sent, nothing is logged, nothing fails: an unreachable host is no time.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarvel::net {

struct PingTarget {
  std::string host;  // without IPv6 brackets
  std::uint16_t port = 0;
  bool operator==(const PingTarget&) const = default;
};

// The host and port of an absolute URL: its explicit port, else the scheme's default (http 80,
// https 443, ws 80, wss 443, ftp 21). None for a text that is not an absolute URL, a URL without
// a host, or another scheme without a port.
std::optional<PingTarget> ping_target(std::string_view base);

// The milliseconds (whole, at least 1) that looking up the host and connecting took, or none when
// the base has no target, the lookup or every connection failed, or limit passed first. The
// connection is closed at once. Runs in the caller's coroutine; a lookup still running when the
// limit passes finishes in the background and is dropped.
asio::awaitable<std::optional<std::uint32_t>> tcp_ping(std::string base,
                                                       std::chrono::milliseconds limit);

}  // namespace quarvel::net
