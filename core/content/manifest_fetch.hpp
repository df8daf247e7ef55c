// The release manifest of one channel for this platform, from the content sources with fail-over,
// the compressed form first at each source, and its Zstandard decoding with an output cap.
//
// Each source is asked for "{base}/{channel}/{platform}/current.json.zst" and, unless that failed
// in a transient way, for the plain "current.json"; what comes back must pass check_manifest with
// the channel index's digest. Sources are asked in the rotation from the race winner, the cooling
// ones last with a single try. A source that fails transiently cools down for the client's
// source_cooldown. Runs in the caller's coroutine, one request after another; the health table is
// taken briefly per mark. Log lines: "launcher: {url}.zst: {error}; the plain manifest next" and
// "launcher: manifest {channel} from {source}: {error}", besides the resumable GET's own lines.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/constants.hpp"
#include "core/base/error.hpp"
#include "core/net/http_client.hpp"
#include "core/net/source_health.hpp"
#include "core/records/manifest.hpp"

namespace quarvel::content {

// The most a compressed manifest may decode to.
inline constexpr std::uint64_t manifest_output_limit = constants::max_outside_bytes;
// Tries per source for one manifest form: with one source, with several, for a cooling source
// while there are several.
inline constexpr std::uint32_t manifest_tries_single_source = 5;
inline constexpr std::uint32_t manifest_tries = 2;
inline constexpr std::uint32_t manifest_tries_cooling = 1;

// "{base without trailing '/'}/{channel}/{platform}/current.json".
std::string manifest_url(std::string_view source, std::string_view channel,
                         std::string_view platform);

// One Zstandard input decoded into at most limit bytes. "zstd: {decoder message}" when no frame
// opens; the decoder's text for a broken frame ("zstd: truncated frame" when the input ends inside
// one); "zstd payload exceeds limit ({limit} bytes)" (too_large) when the output is longer than
// limit, found by decoding at most one byte past it.
Result<std::string> decode_manifest_zst(std::string_view bytes, std::uint64_t limit);

// The accepted manifest from one source, with `tries` tries per form: the compressed form first
// (its 404 silently, other non-transient failures with a log line, fall to the plain form; a
// transient failure is returned under the context of the .zst URL), then the plain form, whose
// fetch error or refusal is returned unchanged.
asio::awaitable<Result<records::Manifest>> fetch_manifest_from(net::HttpClient client,
                                                               std::string source,
                                                               std::string channel,
                                                               std::string expected_sha256,
                                                               std::uint32_t tries);

// The accepted manifest from the first source that gives one, in the order of the rotation from
// start (not cooling ones first); the error of the last source tried, or "no build host" when
// there is none. A fetch abandoned by its caller (cancelled) ends at once with that error, without
// a log line, a health mark or a further source.
asio::awaitable<Result<records::Manifest>> fetch_manifest(net::HttpClient client,
                                                          std::vector<std::string> sources,
                                                          std::size_t start, std::string channel,
                                                          std::string expected_sha256,
                                                          net::SourceHealth& health);

}  // namespace quarvel::content
