// The race for the channel index (channels.json) over the content sources, and the channel index
// fetch of a refresh pass with its further races.
//
// A race asks every taking-part source at once, one try each, and keeps the freshest answer
// (freshness_key; on equal keys the smaller source position). Until the first good answer it
// waits for every source; from then on the others have ContentTimings::race_grace more. Answers
// that come later are left to a drain task on the caller's executor, which only logs failures and
// marks the health table (never the race's result). A caller that abandons the race at one of its
// waits (cancellation) ends all its probes with it; the drain exists only once the race finished.
//
// Threads: the race runs in the caller's coroutine; each probe runs as a coroutine of its own on
// the caller's executor and hands its outcome over a thread-safe channel. That executor must run
// one handler at a time (one thread, or a strand), as asio's cancellation requires. The health
// table is taken briefly per mark and must outlive the drain task (the process-wide table does).
// Log lines: "launcher: {source}/channels.json: {error}" for each failed probe, and the cool-down
// line of the health table for a transient failure. Nothing here fails: no index is a value (or the
// error "no build host answers" of fetch_channel_index).
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/content/content_timings.hpp"
#include "core/net/http_client.hpp"
#include "core/net/source_health.hpp"
#include "core/records/channel_index.hpp"

namespace quarvel::content {

// The answer a race keeps: its source's position in the source list, and its index.
struct RaceWin {
  std::size_t source = 0;
  records::ChannelIndex index;
};

// The greatest `created` text of every entry of every channel and platform (byte order; a prefix
// is smaller); the empty text for an index without entries.
std::string freshness_key(const records::ChannelIndex& index);

// "{source}/channels.json" (the source text as stored), one try with no back-off, read with
// parse_channels_json. A parse failure is under the context "parse channels.json"; a fetch failure
// is the resumable GET's error unchanged.
asio::awaitable<Result<records::ChannelIndex>> probe_request(net::HttpClient client,
                                                             std::string source);

// Races the sources at the given positions (each below sources.size()), in that start order.
// Empty positions give none at once without a request.
asio::awaitable<std::optional<RaceWin>> race_hosts(net::HttpClient client,
                                                   std::vector<std::string> sources,
                                                   std::vector<std::size_t> indices,
                                                   net::SourceHealth& health,
                                                   ContentTimings timings = {});

// The error of a channel index fetch that found no index.
inline constexpr std::string_view no_build_host_answers = "no build host answers";

// The race over the healthy sources; when it finds nothing, after each further wait one more race
// over every source (cooling ones included). "no build host answers" when sources is empty or no
// race finds an index.
asio::awaitable<Result<RaceWin>> fetch_channel_index(net::HttpClient client,
                                                     std::vector<std::string> sources,
                                                     net::SourceHealth& health,
                                                     ContentTimings timings = {});

}  // namespace quarvel::content
