// The chunk fetch: one chunk from the content sources with fail-over over three rounds, stall
// deadlines, size limits, the task's pause gate and rate limiter, decoding and verification (on
// the blocking pool, or on the runtime for a small chunk), and the hand-over to the chunk board,
// the file being assembled or the staging area.
//
// A chunk is "{source}/chunks/{h[0..2]}/{h}.zst", one Zstandard frame of at most 64 MiB whose
// decoded bytes (s of them) hash to h. Each try sends one GET; its head must come within the
// client's answer deadline (15 s) and every body piece within its read deadline (10 s, started
// anew after each stored piece). A paused fetch lets go of its connection and continues the body
// with a range request after the resume, and a long transfer (a large chunk under a low rate
// limit) is continued the same way before the client's total time-out could end it, so neither a
// pause nor a limit ever fails a try; a source that does not honour the range request sends the
// chunk again from its start. What a try spends waiting on its source (head and pieces, over all
// its requests; never a pause or a limiter sleep) is bounded by the limits' source_try_limit, the
// client's total time-out: a source that trickles below every stall deadline fails the try with
// "slow source: {received} of {z} bytes in {} s" (timeout, so transient). Progress counts stored
// bytes as they arrive and takes back the bytes of a failed try. A transient failure
// (net::is_transient_error) cools the source down for the client's source_cooldown and drops its
// limit to 1; every failed try counts against its source and writes "launcher: chunk {short hash}
// from {source} (round {n}): {error}".
//
// Runs on the async runtime; holds no lock across a wait. Errors: "no build host", "invalid chunk
// hash" (invalid), the size limits (too_large), the stall and slow-source texts (timeout), the
// client's errors, status errors (http_status), "zstd: {}" and decoder errors (invalid),
// "hash-mismatch" (hash_mismatch), "cancelled" (cancelled); chunk_task adds the staging write's
// file errors.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/async/notice.hpp"
#include "core/base/error.hpp"
#include "core/install/chunk_board.hpp"
#include "core/install/engine_env.hpp"
#include "core/install/install_context.hpp"
#include "core/install/progress_ticker.hpp"
#include "core/install/source_monitor.hpp"
#include "core/records/manifest.hpp"

namespace quarvel::install {

struct InstallRun;
using InstallRunPtr = std::shared_ptr<InstallRun>;

// Decodes one stored chunk (one or more Zstandard frames) into at most raw_size + 1 bytes and
// checks it: exactly raw_size bytes whose SHA-256 is hash, else "hash-mismatch". "chunk size {}
// exceeds limit {}" above the chunk limit; "zstd: {}" when no frame starts; the decoder's own text
// for a broken frame. Blocking work for the pool.
Result<std::string> verify_blob(std::string stored, const records::HexDigest& hash,
                                std::uint64_t raw_size, const EngineLimits& limits = {});

// The memory one download of a chunk holds at its most, and how. A chunk decoded on the pool
// (above the limits' inline_decode_bytes) is received at the end of one buffer that its decode
// fills from the start (in place), so its stored and decoded bytes share the buffer: its room is
// the decoded size plus the decoder's margin for one frame of the largest blocks, or the stored
// size when that is larger. A small chunk has a buffer for each: its room is both sizes.
struct ChunkRoom {
  bool in_place = false;
  std::uint64_t bytes = 0;
};
ChunkRoom chunk_room(const records::Chunk& chunk, const EngineLimits& limits);

// verify_blob for stored bytes received into room at stored_at (stored_size of them), decoded in
// place there: the same checks and errors, and the decoded bytes in room's own buffer. Stored
// bytes that are not one frame of raw_size bytes fitting in place (several frames, no size in
// the header, a smaller block margin) are copied out and go the way of verify_blob, which for
// that moment holds more than the room.
Result<std::string> decode_in_place(std::string room, std::uint64_t stored_at,
                                    std::uint64_t stored_size, const records::HexDigest& hash,
                                    std::uint64_t raw_size, const EngineLimits& limits = {});

// The chunk's raw bytes from the sources, starting at source start (rounds 2 and 3 start there
// too). download_bytes grows by every body byte received and loses a failed try's bytes again;
// stats (null or empty for none) get each source's bytes and failures.
asio::awaitable<Result<std::string>> fetch_chunk(InstallContextPtr context, records::Chunk chunk,
                                                 Counter download_bytes, SourceStatsList stats,
                                                 std::size_t start, EngineEnv env);

// One download of the install run, on the run's state (install_run.hpp): its chunk's room
// (chunk_room) from the board's byte budget (a wait that a cancel ends), fetch_chunk from the
// assigned source with the run's download byte counter and statistics, then the bytes to their
// place in the file being assembled (assembly.hpp) when they have one there, else to the board in
// memory or, when it is full, to ".pmh/staging/chunks/{h}" (through the atomic write), and marked
// ready (a small chunk is offered to the board before its place); the download chunk counter
// grows by 1 per chunk handed over. The assigned source's inFlight counts the chunk's request on
// the wire: it goes down by 1 as soon as a body is in (before the decode and the hand-over; up
// again for a try after a body that failed its check) and in any case by the end, and each time
// the run's downloads_wake is notified. Small chunks (at most the limits' inline_decode_bytes) are
// decoded on the runtime, larger ones on the pool. The budget share of the decoded bytes goes back
// when the last reference to them ends.
asio::awaitable<Status> chunk_task(InstallRunPtr run, records::Chunk chunk, std::size_t source);

}  // namespace quarvel::install
