// The chunk fetch: the checks, the rounds over the sources, one try with its segments, decoding
// and the hand-over of a downloaded chunk.
#include "core/install/chunk_fetch.hpp"

#include <fmt/format.h>
// The frame header reader is in the library's advanced interface.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "core/async/on_pool.hpp"
#include "core/async/task_token.hpp"
#include "core/install/byte_budget.hpp"
#include "core/install/install_run.hpp"
#include "core/install/layout.hpp"
#include "core/install/pacing.hpp"
#include "core/log/log.hpp"
#include "core/net/resume_state.hpp"
#include "core/net/source_health.hpp"
#include "core/net/transient.hpp"
#include "core/platform/files.hpp"
#include "core/platform/process.hpp"
#include "core/records/manifest_check.hpp"
#include "core/text/sha256.hpp"

namespace quarvel::install {
namespace {

using Clock = EngineClock;
using async::cancelled_error;

Error hash_mismatch_error() {
  return Error("hash-mismatch", ErrorKind::hash_mismatch);
}

Clock::time_point saturating_after(Clock::time_point from, Clock::duration d) {
  if (d >= Clock::time_point::max() - from)
    return Clock::time_point::max();
  return from + d;
}

// The assigned source's request slot, held while a request of the chunk is on the wire: given
// back as soon as a body is in (the decode and the hand-over run without it), taken again for a
// try after that body failed its check, and given back at the end in any case. Every give-back
// wakes the dispatcher, which may start the next chunk's request at once.
class WireSlot {
 public:
  WireSlot(SourceStats* stat, std::shared_ptr<async::Notice> freed)
      : stat_(stat), freed_(std::move(freed)) {}
  WireSlot(const WireSlot&) = delete;
  WireSlot& operator=(const WireSlot&) = delete;
  ~WireSlot() { give_back(); }

  void take() {
    if (held_)
      return;
    held_ = true;
    if (stat_)
      stat_->in_flight.fetch_add(1);
  }
  void give_back() {
    if (!held_)
      return;
    held_ = false;
    if (stat_)
      stat_->in_flight.fetch_sub(1);
    if (freed_)
      freed_->notify();
  }

 private:
  SourceStats* const stat_;
  const std::shared_ptr<async::Notice> freed_;
  bool held_ = true;  // the dispatcher counted it before the task started
};

// The try of one source: one request per segment of the body, the first from the start and each
// further one a range request for the rest.
class SourceTry {
 public:
  SourceTry(const InstallContext& context, const records::Chunk& chunk, std::string url,
            std::atomic<std::uint64_t>& download_bytes, SourceStats* stat, WireSlot* slot,
            const EngineEnv& env, std::string* spare)
      : context_(context),
        control_(*context.control),
        chunk_(chunk),
        url_(std::move(url)),
        download_bytes_(download_bytes),
        stat_(stat),
        slot_(slot),
        env_(env),
        timings_(context.client.timings()),
        room_(chunk_room(chunk, env.limits)),
        spare_(spare) {
    const auto total = timings_.total_timeout;
    segment_length_ = total > std::chrono::milliseconds::zero()
                          ? Clock::duration(total * env.limits.transfer_segment_percent / 100)
                          : Clock::duration::max();
  }

  // A try that failed leaves its room to the next one.
  ~SourceTry() {
    if (spare_ != nullptr && room_.in_place && buffer_.capacity() >= room_.bytes)
      *spare_ = std::move(buffer_);
  }
  SourceTry(const SourceTry&) = delete;
  SourceTry& operator=(const SourceTry&) = delete;

  // The chunk's raw bytes, or the try's error. received() tells how many bytes of this try the
  // download counter holds, for the caller to take back after a failure.
  asio::awaitable<Result<std::string>> run() {
    // Exactly the room the chunk needs (sizes at most the chunk limit, checked before the
    // fetch): a growing buffer would double past it and copy the chunk several times. A large
    // chunk's stored bytes go to the end of a buffer the decode fills in place: the spare room
    // the budget granted (in memory already) when there is one, else a new one whose pages are
    // not touched before the bytes come. A new one is mapped on its own, beside the heaps, whose
    // threads keep the pages of the small chunks they held before: those pages go back first, so
    // that the budget's bytes are not held twice, once in each.
    if (room_.in_place) {
      if (spare_ != nullptr && spare_->capacity() >= room_.bytes)
        buffer_ = std::move(*spare_);
      else
        platform::return_free_memory();
      platform::size_for_overwrite(buffer_, static_cast<std::size_t>(room_.bytes));
      stored_at_ = room_.bytes - std::min(chunk_.z, room_.bytes);
    } else {
      buffer_.reserve(static_cast<std::size_t>(chunk_.z));
    }
    for (;;) {
      auto segment = co_await run_segment();
      if (!segment)
        co_return fail(std::move(segment.error()));
      if (*segment == SegmentEnd::body_end)
        break;
      if (*segment == SegmentEnd::paused) {
        if (auto gate = co_await cancellable_wait(control_); !gate)
          co_return fail(std::move(gate.error()));
      }
    }
    // The body is in: the request no longer holds the source's slot.
    if (slot_)
      slot_->give_back();
    // A small chunk is decoded and hashed right here: that costs less than the two hops to the
    // pool and back, which would hold up every other transfer's completion behind them.
    if (chunk_.s <= env_.limits.inline_decode_bytes) {
      auto decoded = verify_blob(std::move(buffer_), chunk_.h, chunk_.s, env_.limits);
      if (!decoded)
        co_return fail(std::move(decoded.error()));
      co_return std::move(*decoded);
    }
    auto decode = [room = std::move(buffer_), at = stored_at_, length = received_, hash = chunk_.h,
                   size = chunk_.s, limits = env_.limits]() mutable {
      return decode_in_place(std::move(room), at, length, hash, size, limits);
    };
    auto decoded =
        co_await async::on_pool(env_.blocking, std::move(decode), "decode task", control_);
    if (!decoded)
      co_return fail(std::move(decoded.error()));
    co_return std::move(*decoded);
  }

  std::uint64_t received() const { return received_; }

 private:
  // What is left of the try's time on its source (waits for the head and the pieces, summed over
  // the try's requests).
  Clock::duration source_time_left() const {
    const Clock::duration limit = env_.limits.source_try_limit;
    return source_time_ >= limit ? Clock::duration::zero() : limit - source_time_;
  }

  // The try's time on its source is spent: a time-out like the client's own, so the source cools
  // down and the chunk moves on.
  Error too_slow_error() const {
    return Error::format(ErrorKind::timeout, "slow source: {} of {} bytes in {} s", received_,
                         chunk_.z, net::seconds_text(env_.limits.source_try_limit));
  }

  enum class SegmentEnd {
    body_end,  // the whole body is in the buffer
    paused,    // the connection was let go for a pause; continue after the gate
    cut,       // the segment's time is up; continue at once
  };

  // How a wait that the task's pause or cancel ended leaves the segment.
  Result<SegmentEnd> interrupted() const {
    if (control_.cancelled())
      return fail(cancelled_error());
    return SegmentEnd::paused;
  }

  bool continuing() const { return received_ > 0; }

  // Forgets the bytes of this try, for an answer that starts over from the first byte.
  void restart_from_zero() {
    download_bytes_.fetch_sub(received_);
    received_ = 0;
    if (!room_.in_place)
      buffer_.clear();
  }

  asio::awaitable<Result<SegmentEnd>> run_segment() {
    // Every stored byte the manifest announces is here: a cut after the last piece needs no
    // further request.
    if (continuing() && received_ == chunk_.z)
      co_return SegmentEnd::body_end;
    if (continuing() && !resumable_)
      restart_from_zero();
    if (control_.paused() || control_.cancelled())
      co_return interrupted();
    if (slot_)
      slot_->take();
    const std::uint64_t received_at_start = received_;
    net::Request request;
    request.url = url_;
    const bool asks_range = continuing();
    if (asks_range)
      request.headers.emplace_back("Range", fmt::format("bytes={}-", received_));
    net::Transfer transfer = context_.client.start(std::move(request));
    // A pause or a cancel lets go of the connection at once: the transfer's wait ends with
    // "cancelled", and let_go_ tells the fetch that the task, not the source, ended it.
    let_go_.store(false);
    const auto watch = control_.on_change([this, &transfer] {
      if (control_.paused() || control_.cancelled()) {
        let_go_.store(true);
        transfer.cancel();
      }
    });
    if (control_.paused() || control_.cancelled())
      co_return interrupted();
    const auto segment_end = saturating_after(env_.now(), segment_length_);

    // The head, within the answer deadline (the transfer's own timer) and what is left of the
    // try's time on its source.
    std::optional<net::ResponseHead> head;
    {
      if (source_time_left() <= Clock::duration::zero())
        co_return fail(too_slow_error());
      const auto from = env_.now();
      auto wait = co_await transfer.head(
          std::min<Clock::duration>(timings_.answer_deadline, source_time_left()));
      source_time_ += env_.now() - from;
      if (let_go_.load())
        co_return interrupted();
      if (!wait)
        co_return fail(std::move(wait.error()));
      if (!*wait) {
        if (source_time_left() <= Clock::duration::zero())
          co_return fail(too_slow_error());
        co_return fail(ErrorKind::timeout, "stall: no answer in {} s",
                       net::seconds_text(timings_.answer_deadline));
      }
      head = std::move(**wait);
    }

    if (head->status >= 400 && head->status <= 599)
      co_return fail(net::status_error(head->status, url_));
    if (asks_range) {
      const auto range = head->status == 206 ? net::content_range(head->headers) : std::nullopt;
      if (range && range->first == received_) {
        if (range->total && *range->total > chunk_.z) {
          co_return fail(ErrorKind::too_large, "chunk response size {} exceeds manifest size {}",
                         *range->total, chunk_.z);
        }
      } else if (head->status == 206) {
        // A part that does not continue these bytes cannot be used; start over without ranges.
        restart_from_zero();
        resumable_ = false;
        co_return SegmentEnd::cut;
      } else {
        // The whole chunk again: the source does not continue a cut body.
        restart_from_zero();
        resumable_ = false;
      }
    }
    if (!continuing()) {
      if (const auto length = net::content_length(head->headers); length && *length > chunk_.z) {
        co_return fail(ErrorKind::too_large, "chunk response size {} exceeds manifest size {}",
                       *length, chunk_.z);
      }
    }

    for (;;) {
      // The next piece, within the read deadline and, for a source that continues cut bodies,
      // within the segment's time.
      const auto piece_deadline = saturating_after(env_.now(), timings_.read_deadline);
      std::optional<std::string> piece;
      while (!piece) {
        const auto now = env_.now();
        // A segment is cut only after it brought bytes, so a slow source still meets its stall
        // deadline instead of being asked again and again.
        const bool may_cut = resumable_ && received_ > received_at_start;
        if (may_cut && now >= segment_end)
          co_return SegmentEnd::cut;
        if (now >= piece_deadline) {
          co_return fail(ErrorKind::timeout, "stall: no byte in {} s after {} bytes",
                         net::seconds_text(timings_.read_deadline), received_);
        }
        // Checked before the cut below: a source slow by itself is never asked again.
        if (source_time_left() <= Clock::duration::zero())
          co_return fail(too_slow_error());
        // The wait ends at the earliest deadline (the transfer's timer), with a piece, or at once
        // when the task is paused or cancelled.
        auto until = may_cut ? std::min(piece_deadline, segment_end) : piece_deadline;
        until = std::min(until, saturating_after(now, source_time_left()));
        auto read = co_await transfer.next(until - now);
        source_time_ += env_.now() - now;
        if (let_go_.load())
          co_return interrupted();
        if (!read) {
          // The client's total time-out, after this segment brought bytes and outlived its share
          // while the fetch held the transfer (a long rate-limit sleep): the source did nothing
          // wrong, so the body goes on with a range request.
          if (read.error().kind() == ErrorKind::timeout && may_cut && env_.now() >= segment_end)
            co_return SegmentEnd::cut;
          co_return fail(std::move(read.error()));
        }
        if (read->kind == net::BodyRead::Kind::end)
          co_return SegmentEnd::body_end;
        if (read->kind == net::BodyRead::Kind::piece)
          piece = std::move(read->bytes);
      }

      // The pause gate. A paused fetch has let go of its connection (the watch above), so no
      // deadline of the client or the server runs out during the pause; the piece in hand is kept
      // and the body goes on with a new request afterwards.
      if (auto gate = co_await cancellable_wait(control_); !gate)
        co_return fail(std::move(gate.error()));

      const std::uint64_t n = piece->size();
      if (n > std::numeric_limits<std::uint64_t>::max() - received_)
        co_return fail(ErrorKind::too_large, "chunk size overflow");
      const std::uint64_t total = received_ + n;
      if (total > chunk_.z) {
        co_return fail(ErrorKind::too_large, "chunk response exceeded manifest size ({} > {})",
                       total, chunk_.z);
      }
      // The rate limiter: the piece's booking on the task's shared budget, slept on the task
      // token, so that a cancel ends even a long booking (a large piece under a low limit) at once.
      const auto wait = reserve_transfer(control_, n, env_.now(), env_.limits);
      if (wait > Clock::duration::zero() && !co_await control_.sleep(wait)) {
        co_return fail(cancelled_error());
      }
      if (room_.in_place)
        std::memcpy(buffer_.data() + stored_at_ + received_, piece->data(), n);
      else
        buffer_ += *piece;
      received_ = total;
      download_bytes_.fetch_add(n);
      if (stat_)
        stat_->bytes.fetch_add(n);
      if (let_go_.load())
        co_return SegmentEnd::cut;
      if (resumable_ && received_ > received_at_start && env_.now() >= segment_end)
        co_return SegmentEnd::cut;
    }
  }

  const InstallContext& context_;
  TaskControl& control_;
  const records::Chunk& chunk_;
  const std::string url_;
  std::atomic<std::uint64_t>& download_bytes_;
  SourceStats* const stat_;
  WireSlot* const slot_;
  const EngineEnv& env_;
  const net::Timings timings_;
  Clock::duration segment_length_;

  const ChunkRoom room_;
  std::string* const spare_;  // the download's idle room from the budget, or null
  std::string buffer_;
  std::uint64_t stored_at_ = 0;  // where the stored bytes begin in buffer_
  std::uint64_t received_ = 0;
  // The time spent waiting on the source so far, over every request of this try.
  Clock::duration source_time_{0};
  // Whether this source may be asked to continue a cut body; cleared once it answers a range
  // request with anything but the rest of these bytes.
  bool resumable_ = true;
  // Set by the task token's watch when a pause or a cancel let go of the segment's transfer.
  std::atomic<bool> let_go_{false};
};

SourceStats* stat_at(const SourceStatsList& stats, std::size_t i) {
  return stats && i < stats->size() ? &(*stats)[i] : nullptr;
}

}  // namespace

namespace {

Status check_raw_size(std::uint64_t raw_size, const EngineLimits& limits) {
  if (raw_size > limits.max_chunk_bytes) {
    return fail(ErrorKind::too_large, "chunk size {} exceeds limit {}", raw_size,
                limits.max_chunk_bytes);
  }
  return {};
}

using Decoder = std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)>;

// The decoder of whole frames decoded in one call, one per thread: making one costs several
// times the decode of a small chunk, and a one-call decode keeps no window buffer, so what each
// thread keeps stays small. Null when it could not be made.
ZSTD_DCtx* frame_decoder() {
  thread_local const Decoder dctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  return dctx.get();
}

// Whether the decoder can start on stored: a whole, valid frame header.
Status check_frame_start(std::string_view stored) {
  ZSTD_frameHeader header{};
  const std::size_t start = ZSTD_getFrameHeader(&header, stored.data(), stored.size());
  if (ZSTD_isError(start))
    return fail(ErrorKind::invalid, "zstd: {}", ZSTD_getErrorName(start));
  if (start != 0)
    return fail(ErrorKind::invalid, "zstd: truncated frame header");
  return {};
}

}  // namespace

ChunkRoom chunk_room(const records::Chunk& chunk, const EngineLimits& limits) {
  // Sizes above the chunk limit fail the fetch's checks before any request.
  const std::uint64_t raw = std::min(chunk.s, limits.max_chunk_bytes);
  const std::uint64_t stored = std::min(chunk.z, limits.max_chunk_bytes);
  if (raw <= limits.inline_decode_bytes)
    return {false, stored + raw};
  // One frame whose blocks are as large as the format allows for a chunk of this size (its window
  // needs to be no larger than the chunk); a frame that needs more goes the other way.
  const std::uint64_t block = std::min<std::uint64_t>(
      ZSTD_BLOCKSIZE_MAX, std::bit_ceil(std::max<std::uint64_t>(raw, 1u << ZSTD_WINDOWLOG_MIN)));
  const std::uint64_t margin = ZSTD_DECOMPRESSION_MARGIN(raw, block);
  return {true, std::max(stored, raw + margin)};
}

Result<std::string> decode_in_place(std::string room, std::uint64_t stored_at,
                                    std::uint64_t stored_size, const records::HexDigest& hash,
                                    std::uint64_t raw_size, const EngineLimits& limits) {
  if (auto s = check_raw_size(raw_size, limits); !s)
    return fail(std::move(s.error()));
  if (stored_at > room.size() || stored_size > room.size() - stored_at)
    return fail(ErrorKind::invalid, "zstd: stored bytes outside their buffer");
  // The stored bytes must end where the buffer ends: a body shorter than announced moves there.
  char* const base = room.data();
  const std::size_t length = static_cast<std::size_t>(stored_size);
  const std::size_t from = room.size() - length;
  if (stored_at != from)
    std::memmove(base + from, base + stored_at, length);
  const std::string_view stored(base + from, length);
  if (auto s = check_frame_start(stored); !s)
    return fail(std::move(s.error()));
  const std::size_t frame = ZSTD_findFrameCompressedSize(stored.data(), stored.size());
  const unsigned long long content = ZSTD_getFrameContentSize(stored.data(), stored.size());
  const std::size_t margin = ZSTD_decompressionMargin(stored.data(), stored.size());
  const bool fits = !ZSTD_isError(frame) && frame == stored.size() && content == raw_size &&
                    !ZSTD_isError(margin) && margin <= room.size() &&
                    raw_size <= room.size() - margin;
  if (!fits) {
    // Not one frame of the chunk's size that fits in place: the separate buffers, as ever.
    std::string copy(stored);
    room = std::string();
    return verify_blob(std::move(copy), hash, raw_size, limits);
  }
  ZSTD_DCtx* const dctx = frame_decoder();
  if (dctx == nullptr)
    return fail(ErrorKind::invalid, "zstd: out of memory");
  const std::size_t ret =
      ZSTD_decompressDCtx(dctx, base, room.size(), stored.data(), stored.size());
  if (ZSTD_isError(ret))
    return fail(ErrorKind::invalid, "{}", ZSTD_getErrorName(ret));
  if (ret != raw_size)
    return fail(hash_mismatch_error());
  room.resize(ret);  // the buffer keeps its size: no copy
  if (records::HexDigest::of(room) != hash)
    return fail(hash_mismatch_error());
  return room;
}

Result<std::string> verify_blob(std::string stored, const records::HexDigest& hash,
                                std::uint64_t raw_size, const EngineLimits& limits) {
  if (auto s = check_raw_size(raw_size, limits); !s)
    return fail(std::move(s.error()));
  if (auto s = check_frame_start(stored); !s)
    return fail(std::move(s.error()));

  // Never more than raw_size + 1 bytes of output: one byte past the size proves it too long.
  const std::uint64_t cap = raw_size + 1;
  // The whole output at once (raw_size was checked against the chunk limit above): growing it
  // would double past the size and leave the board holding twice the chunk.
  std::string out;
  out.resize(static_cast<std::size_t>(cap));
  std::size_t length = 0;
  bool decoded = false;
  const std::size_t frame = ZSTD_findFrameCompressedSize(stored.data(), stored.size());
  const unsigned long long content = ZSTD_getFrameContentSize(stored.data(), stored.size());
  if (!ZSTD_isError(frame) && frame == stored.size() && content != ZSTD_CONTENTSIZE_UNKNOWN &&
      content != ZSTD_CONTENTSIZE_ERROR && content <= cap) {
    // One whole frame that names its size and fits: decoded straight into the output, without
    // the decoder's own window buffer (as large as the chunk) and the copy out of it.
    ZSTD_DCtx* const dctx = frame_decoder();
    if (dctx == nullptr)
      return fail(ErrorKind::invalid, "zstd: out of memory");
    const std::size_t ret =
        ZSTD_decompressDCtx(dctx, out.data(), out.size(), stored.data(), stored.size());
    if (ZSTD_isError(ret))
      return fail(ErrorKind::invalid, "{}", ZSTD_getErrorName(ret));
    length = ret;
    decoded = true;
  }
  // Anything else streams through a decoder of its own, whose window buffer goes with it.
  Decoder stream(decoded ? nullptr : ZSTD_createDCtx(), &ZSTD_freeDCtx);
  if (!decoded && !stream)
    return fail(ErrorKind::invalid, "zstd: out of memory");
  ZSTD_inBuffer in{stored.data(), stored.size(), 0};
  while (!decoded) {
    if (length == out.size()) {
      if (out.size() >= cap)
        break;  // one byte past the size: too long
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cap, out.size() * 2)));
    }
    ZSTD_outBuffer output{out.data() + length, out.size() - length, 0};
    const std::size_t ret = ZSTD_decompressStream(stream.get(), &output, &in);
    if (ZSTD_isError(ret))
      return fail(ErrorKind::invalid, "{}", ZSTD_getErrorName(ret));
    length += output.pos;
    const bool input_done = in.pos == in.size;
    if (input_done && (ret == 0 || output.pos < output.size))
      decoded = true;  // every frame decoded, or the input ended inside one
  }
  out.resize(length);
  stored = std::string();
  if (out.size() != raw_size)
    return fail(hash_mismatch_error());
  if (records::HexDigest::of(out) != hash)
    return fail(hash_mismatch_error());
  return out;
}

namespace {

// fetch_chunk, with the request slot of a chunk task and the room it was granted (null for
// none).
asio::awaitable<Result<std::string>> fetch_with_slot(InstallContextPtr context,
                                                     records::Chunk chunk, Counter download_bytes,
                                                     SourceStatsList stats, std::size_t start,
                                                     EngineEnv env, WireSlot* slot,
                                                     std::string* spare) {
  const EngineLimits& limits = env.limits;
  const auto& sources = context->sources;
  if (sources.empty())
    co_return fail(ErrorKind::invalid, "no build host");
  if (!chunk.h.valid())
    co_return fail(ErrorKind::invalid, "invalid chunk hash");
  if (chunk.s > limits.max_chunk_bytes) {
    co_return fail(ErrorKind::too_large, "chunk raw size {} exceeds limit {}", chunk.s,
                   limits.max_chunk_bytes);
  }
  if (chunk.z > limits.max_chunk_bytes) {
    co_return fail(ErrorKind::too_large, "chunk stored size {} exceeds limit {}", chunk.z,
                   limits.max_chunk_bytes);
  }

  TaskControl& control = *context->control;
  net::SourceHealth& health = *env.health;
  const auto cooldown = context->client.timings().source_cooldown;
  const std::size_t n = sources.size();
  std::optional<Error> last;
  std::string last_source;
  std::uint32_t last_round = 0;
  for (std::uint32_t round = 0; round < limits.fetch_rounds; ++round) {
    if (round > 0) {
      if (!co_await control.sleep(limits.round_pause_step * round)) {
        co_return fail(cancelled_error());
      }
    }
    // The third round after a failure that was not transient asks every source again, cooling
    // ones included: a cool-down only follows a transient failure.
    const std::vector<std::size_t> order = round >= 2 && last && !net::is_transient_error(*last)
                                               ? net::rotate_hosts(n, start % n)
                                               : health.healthy_source_order(sources, start % n);
    for (const std::size_t i : order) {
      const std::string& base = sources[i];
      if (auto gate = co_await cancellable_wait(control); !gate)
        co_return fail(std::move(gate.error()));
      auto url = records::chunk_url(base, chunk.h);
      if (!url)
        co_return fail(std::move(url.error()));

      SourceStats* stat = stat_at(stats, i);
      SourceTry attempt(*context, chunk, std::move(*url), *download_bytes, stat, slot, env, spare);
      auto bytes = co_await attempt.run();
      if (bytes) {
        health.mark_ok(base);
        co_return std::move(*bytes);
      }
      download_bytes->fetch_sub(attempt.received());
      if (control.cancelled())
        co_return fail(cancelled_error());
      Error error = std::move(bytes.error());
      if (net::is_transient_error(error)) {
        health.mark_failed(base, cooldown);
        if (stat) {
          stat->failures.fetch_add(1);
          stat->limit.store(1);
        }
      } else if (stat) {
        stat->failures.fetch_add(1);
      }
      log::log_line(fmt::format("launcher: chunk {} from {} (round {}): {}",
                                records::short_hash(chunk.h), base, round + 1, error.full_text()));
      last = std::move(error);
      last_source = base;
      last_round = round + 1;
    }
  }
  if (!last)
    co_return fail(Error("no build host", ErrorKind::invalid));
  // The source as the log shows it: the error reaches the log and the task's end.
  co_return fail(std::move(*last).wrap("chunk {} from {} (round {})", records::short_hash(chunk.h),
                                       log::redact_log_line(last_source), last_round));
}

// Decoded bytes that give their share of the budget back when the last reference goes, with
// their buffer when it is a room (decoded in place) for the next download of that size.
struct BudgetedBytes {
  BudgetedBytes(std::string b, BudgetLease l, bool r)
      : bytes(std::move(b)), lease(std::move(l)), room(r) {}
  BudgetedBytes(const BudgetedBytes&) = delete;
  BudgetedBytes& operator=(const BudgetedBytes&) = delete;
  ~BudgetedBytes() {
    if (room)
      lease.end_with_room(std::move(bytes));
  }
  std::string bytes;
  BudgetLease lease;
  bool room = false;
};

}  // namespace

asio::awaitable<Result<std::string>> fetch_chunk(InstallContextPtr context, records::Chunk chunk,
                                                 Counter download_bytes, SourceStatsList stats,
                                                 std::size_t start, EngineEnv env) {
  return fetch_with_slot(std::move(context), std::move(chunk), std::move(download_bytes),
                         std::move(stats), start, std::move(env), nullptr, nullptr);
}

asio::awaitable<Status> chunk_task(InstallRunPtr run, records::Chunk chunk, std::size_t source) {
  const InstallContextPtr& context = run->context;
  const EngineEnv& env = run->env;
  const ChunkBoardPtr& board = run->board;
  WireSlot slot(stat_at(run->stats, source), run->downloads_wake);
  // Room for the stored and the decoded bytes before a byte is asked for.
  const ChunkRoom room = chunk_room(chunk, env.limits);
  auto lease = co_await board->budget()->reserve(room.bytes, *context->control, room.in_place);
  if (!lease)
    co_return fail(std::move(lease.error()));
  std::string spare = lease->take_room();
  auto bytes = co_await fetch_with_slot(context, chunk, run->counters.download_bytes, run->stats,
                                        source, env, &slot, room.in_place ? &spare : nullptr);
  slot.give_back();
  if (!bytes)
    co_return fail(std::move(bytes.error()));

  // The stored bytes are gone with the decode (or were overwritten by it); the decoded ones keep
  // their share (decoded in place, their buffer's whole size) until the last reference goes.
  lease->shrink_to(room.in_place ? bytes->capacity() : bytes->size());
  auto held = std::make_shared<BudgetedBytes>(std::move(*bytes), std::move(*lease), room.in_place);
  // A chunk whose place is in the file being assembled goes there first, written once, so the
  // board's memory (which counts in the budget until the apply step comes to the chunk) holds
  // only chunks needed later or by other files. A small chunk, decoded right here, is offered to
  // the board first: it weighs nothing against the budget, and the hop to the pool would cost
  // more than its bytes.
  const bool place_first = chunk.s > env.limits.inline_decode_bytes &&
                           assembly_has_place(board->assembly(), chunk.h, chunk.s);
  if (!place_first) {
    SharedBytes shared(held, &held->bytes);
    if (board_offer(*board, chunk.h, std::move(shared))) {
      // Still holding a reference of its own, so the lease is not ending on another thread.
      held->lease.settle();
      held.reset();
      run->counters.download_chunks->fetch_add(1);
      co_return Status{};
    }
  }
  auto path = chunk_stage_path(context->install_dir, chunk.h);
  if (!path)
    co_return fail(std::move(path.error()));
  auto stage = [path = *path, held = std::move(held), board, hash = chunk.h,
                place_first]() -> Status {
    // The place may have been taken meanwhile (or the file opened since the offer): then the
    // board, then the staging area.
    auto placed = assembly_place(board->assembly(), hash, held->bytes);
    if (!placed)
      return fail(std::move(placed.error()));
    if (*placed)
      return {};
    if (place_first && board_offer(*board, hash, SharedBytes(held, &held->bytes))) {
      held->lease.settle();  // a reference of its own still held, as above
      return {};
    }
    // No flush: a staged chunk is checked against its hash whenever it is used.
    return platform::write_file_atomic(path, held->bytes,
                                       {.sync_folder = false, .sync_data = false});
  };
  auto written =
      co_await async::on_pool(env.blocking, std::move(stage), "stage task", *context->control);
  if (!written)
    co_return fail(std::move(written.error()));
  board_mark_ready(*board, chunk.h);
  run->counters.download_chunks->fetch_add(1);
  co_return Status{};
}

}  // namespace quarvel::install
