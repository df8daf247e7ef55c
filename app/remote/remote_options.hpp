// Every fixed time of the remote refresh and its periodic loop in one struct, and the options a
// pass runs with, so tests can run the same code in milliseconds on their own clock and table.
#pragma once

#include <chrono>
#include <functional>

#include "core/content/content_timings.hpp"
#include "core/net/source_health.hpp"

namespace quarvel::remote {

struct RemoteTimings {
  // The reachability check of the API host: name lookup and every connection attempt together.
  std::chrono::milliseconds ping_limit{std::chrono::seconds(3)};
  // The periodic loop's wait between passes, and the shorter one while a channel's manifest fails.
  std::chrono::milliseconds period{std::chrono::seconds(60)};
  std::chrono::milliseconds short_period{std::chrono::seconds(10)};
  // A cached news picture is reused while it is younger than this.
  std::chrono::seconds picture_lifetime{1800};
  // The channel index race's grace and the waits before its further races.
  content::ContentTimings content{};
};

struct RefreshOptions {
  using Clock = std::chrono::steady_clock;

  RemoteTimings timings{};
  // The monotonic clock of the picture cache.
  std::function<Clock::time_point()> now = &Clock::now;
  // The content-source health table (the process-wide one unless a test hands its own, which must
  // outlive the pass and the race's drain task).
  net::SourceHealth* health = &net::SourceHealth::global();
};

}  // namespace quarvel::remote
