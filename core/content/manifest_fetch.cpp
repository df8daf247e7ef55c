// Release manifest fetch: per-source forms, fail-over across sources, Zstandard decoding.
#include "core/content/manifest_fetch.hpp"

#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include "core/env/env.hpp"
#include "core/log/log.hpp"
#include "core/net/resumable_get.hpp"
#include "core/net/transient.hpp"
#include "core/platform/process.hpp"
#include "core/records/manifest_check.hpp"

namespace quarvel::content {
namespace {

// The decoder's own message as one error without a cause.
Error zstd_error(std::size_t code) {
  return Error::format(ErrorKind::invalid, "zstd: {}", ZSTD_getErrorName(code));
}

struct FreeDctx {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

constexpr std::string_view not_found_code = "http-404";

void log_plain_next(std::string_view url, const Error& error) {
  log::log_line(
      fmt::format("launcher: {}.zst: {}; the plain manifest next", url, error.full_text()));
}

}  // namespace

std::string manifest_url(std::string_view source, std::string_view channel,
                         std::string_view platform) {
  while (source.ends_with('/'))
    source.remove_suffix(1);
  return fmt::format("{}/{}/{}/current.json", source, channel, platform);
}

Result<std::string> decode_manifest_zst(std::string_view bytes, std::uint64_t limit) {
  if (bytes.empty())
    return fail(ErrorKind::invalid, "zstd: no frame in an empty input");
  std::unique_ptr<ZSTD_DCtx, FreeDctx> dctx(ZSTD_createDCtx());
  if (!dctx)
    return fail(ErrorKind::other, "zstd: cannot create a decoder");

  // Decode at most limit + 1 bytes: one byte past the limit proves the output too long.
  const std::uint64_t keep = limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
  std::string out;
  // The frame's header gives its decoded size (the packer writes it): one buffer of that size,
  // decoded into in one go, instead of a string doubling its way up through a block buffer. Input
  // that does not decode to exactly that (more frames, a broken or cut frame) takes the streaming
  // path below, which tells its failure. A declared size above the bound reserves nothing.
  const unsigned long long declared = ZSTD_getFrameContentSize(bytes.data(), bytes.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR &&
      declared <= std::min(limit, manifest_output_limit)) {
    platform::size_for_overwrite(out, static_cast<std::size_t>(declared));
    const std::size_t whole =
        ZSTD_decompressDCtx(dctx.get(), out.data(), out.size(), bytes.data(), bytes.size());
    if (!ZSTD_isError(whole) && whole == out.size())
      return out;
    out.clear();  // its room stays for the streaming path
    ZSTD_DCtx_reset(dctx.get(), ZSTD_reset_session_only);
  }
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  std::size_t pending = 1;  // non-zero while a frame is unfinished
  std::string block(ZSTD_DStreamOutSize(), '\0');
  while (out.size() < keep) {
    const std::uint64_t room = keep - out.size();
    const std::size_t step = room < block.size() ? static_cast<std::size_t>(room) : block.size();
    ZSTD_outBuffer o{block.data(), step, 0};
    const std::size_t before_in = in.pos;
    pending = ZSTD_decompressStream(dctx.get(), &o, &in);
    if (ZSTD_isError(pending))
      return fail(zstd_error(pending));
    out.append(block.data(), o.pos);
    if (in.pos == in.size && o.pos < step)
      break;  // input used up, output flushed
    if (o.pos == 0 && in.pos == before_in)
      break;  // no progress: nothing more to give
  }
  if (out.size() > limit) {
    return fail(ErrorKind::too_large, "zstd payload exceeds limit ({} bytes)", limit);
  }
  // A frame cut short must not pass as a shorter manifest.
  if (pending != 0 || in.pos != in.size)
    return fail(ErrorKind::invalid, "zstd: truncated frame");
  return out;
}

asio::awaitable<Result<records::Manifest>> fetch_manifest_from(net::HttpClient client,
                                                               std::string source,
                                                               std::string channel,
                                                               std::string expected_sha256,
                                                               std::uint32_t tries) {
  const std::string url = manifest_url(source, channel, env::platform_name());
  const std::string zst_url = fmt::format("{}.zst", url);

  auto packed = co_await net::fetch_with_default_backoff(client, zst_url, tries);
  if (!packed) {
    // An abandoned fetch stops here: it is nobody's failure.
    if (packed.error().kind() == ErrorKind::cancelled)
      co_return fail(std::move(packed.error()));
    if (packed.error().message() != not_found_code) {
      if (net::is_transient_error(packed.error())) {
        co_return fail(std::move(packed.error()).wrap(zst_url));
      }
      log_plain_next(url, packed.error());
    }
  } else {
    auto text = decode_manifest_zst(*packed, manifest_output_limit);
    // Not held beside the text and the record read from it.
    std::string().swap(*packed);
    if (!text) {
      log_plain_next(url, text.error());
    } else {
      auto manifest = records::check_manifest(expected_sha256, channel, *text);
      if (manifest)
        co_return std::move(*manifest);
      log_plain_next(url, manifest.error());
    }
  }

  auto plain = co_await net::fetch_with_default_backoff(client, url, tries);
  if (!plain)
    co_return fail(std::move(plain.error()));
  co_return records::check_manifest(expected_sha256, channel, *plain);
}

asio::awaitable<Result<records::Manifest>> fetch_manifest(net::HttpClient client,
                                                          std::vector<std::string> sources,
                                                          std::size_t start, std::string channel,
                                                          std::string expected_sha256,
                                                          net::SourceHealth& health) {
  Error last = Error("no build host");
  const std::size_t n = sources.size();
  if (n == 0)
    co_return fail(std::move(last));
  auto [healthy, cooling] = health.split_hosts_by_health(net::rotate_hosts(n, start), sources);
  std::vector<std::size_t> order = std::move(healthy);
  order.insert(order.end(), cooling.begin(), cooling.end());

  const std::uint32_t default_tries = n == 1 ? manifest_tries_single_source : manifest_tries;
  for (const std::size_t p : order) {
    const std::string& source = sources[p];
    const std::uint32_t tries =
        (n >= 2 && health.cooling(source)) ? manifest_tries_cooling : default_tries;
    auto result = co_await fetch_manifest_from(client, source, channel, expected_sha256, tries);
    if (result) {
      health.mark_ok(source);
      co_return std::move(*result);
    }
    if (result.error().kind() == ErrorKind::cancelled)
      co_return fail(std::move(result.error()));
    if (net::is_transient_error(result.error())) {
      health.mark_failed(source, client.timings().source_cooldown);
    }
    log::log_line(fmt::format("launcher: manifest {} from {}: {}", channel, source,
                              result.error().full_text()));
    last = std::move(result.error());
  }
  co_return fail(std::move(last));
}

}  // namespace quarvel::content
