// Every fixed time and size of the install engine in one struct, so tests can run the same code
// with short waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "core/base/constants.hpp"
#include "core/net/timings.hpp"

namespace quarvel::install {

// The values below are the product's; tests build their own EngineLimits with short steps and hand
// it to the functions that take one.
struct EngineLimits {
  // Pause and cancel wake every wait of the task at once (the task token), so no wait has a step
  // at which it looks at them again.
  // The decoded chunks the board keeps in memory at most, in bytes; a chunk that would pass it is
  // staged on disk instead. Equal to the limit is allowed.
  std::uint64_t board_memory_cap = 64ull * 1024 * 1024;
  // Every chunk byte an install run holds in memory at once: the downloads' stored and decoded
  // bytes, the board's copies (its own cap above stays inside this) and the apply step's write
  // buffer. A download waits for room before it sends its request; one larger than what is free
  // goes once no other download holds room in flight.
  std::uint64_t memory_budget = 96ull * 1024 * 1024;
  // Chunks of at most this many raw bytes are decoded and hashed on the runtime itself: cheaper
  // than the hops to the pool and back.
  std::uint64_t inline_decode_bytes = 64 * 1024;
  // After an idle spell the rate limiter lets this much of the limit's time pass without a wait.
  std::chrono::milliseconds throttle_idle_credit{500};
  // The repair scan: scan_threads threads (the scan's own and helpers, at most one per core) each
  // take the next file and hash it whole in a read buffer of scan_read_buffer bytes of their own,
  // at most scan_files_ahead files past the oldest one whose verdict is not handed back yet. With
  // scan_read_ahead a file of at least one of scan_read_ahead_slots equal parts of the buffer is
  // read by a reader thread of that scan thread into the parts while the scan thread hashes the
  // parts before, so reading and hashing overlap; each side wakes the other only when that one
  // waits, the reader once half of the parts are free again. Files smaller than one of
  // scan_batch_files equal parts of the buffer are read scan_batch_files at a time through the
  // kernel's submission ring where there is one (a few system calls a batch, not four a file);
  // below 2, or without a ring, each file is read on its own.
  std::size_t scan_threads = 4;
  std::size_t scan_files_ahead = 256;
  std::size_t scan_read_buffer = 1024 * 1024;
  bool scan_read_ahead = true;
  std::size_t scan_read_ahead_slots = 4;
  std::size_t scan_batch_files = 32;
  // The scan's new index snapshot is written on a thread of its own while the verdicts come: that
  // thread waits for them scan_snapshot_step files at a time (so the hand-back wakes it seldom),
  // and every scan_snapshot_writeback bytes of text it writes are sent on to the disk at once, so
  // that the flush at the end waits only for the last ones.
  std::size_t scan_snapshot_step = 1024;
  std::uint64_t scan_snapshot_writeback = 4ull * 1024 * 1024;
  // The plan's metadata pass over a large release: up to plan_stat_threads threads (at most one
  // per core) beside the planning thread, which loads the index meanwhile, each taking one run of
  // at least plan_files_per_thread files in list order; a release with fewer files than two runs
  // is passed over by the planning thread alone, after the index.
  std::size_t plan_stat_threads = 4;
  std::size_t plan_files_per_thread = 16384;
  // The largest raw chunk the engine takes from disk or from a content source.
  std::uint64_t max_chunk_bytes = constants::max_outside_bytes;
  // --- Chunk fetch, progress ticker, source monitor, install run and the update and repair tasks.
  // The head and piece deadlines and the cool-down of a failing source are the download client's
  // (net::Timings answer_deadline, read_deadline, source_cooldown), so they live in one place.
  // Rounds of fail-over over the sources; before round r the fetch waits r times this step.
  std::uint32_t fetch_rounds = 3;
  std::chrono::milliseconds round_pause_step{1000};
  // A chunk request is cut and continued with a range request before this share (in percent) of
  // the client's total time-out has passed, and a paused fetch lets go of its connection, so that
  // neither a pause nor a low rate limit can run a transfer into that time-out.
  std::uint32_t transfer_segment_percent = 75;
  // The time one try may spend waiting on its source (for the head and the body pieces, summed
  // over the try's requests; pauses and the rate limiter's sleeps are the task's own and do not
  // count): the client's total time-out. A source that trickles below every stall deadline fails
  // the try when it is spent, so cutting and continuing never shelters it.
  std::chrono::milliseconds source_try_limit = net::Timings{}.total_timeout;
  // The progress ticker's period (also the shortest span over which it samples the speed).
  std::chrono::milliseconds tick_interval{150};
  // The source monitor's cycle, and its per-source limits of parallel chunk downloads.
  std::chrono::milliseconds monitor_interval{2000};
  std::uint64_t source_initial_limit = 6;
  std::uint64_t source_max_limit = 16;
  std::uint64_t source_limit_step = 2;
  // The apply step's write buffer in front of each file it assembles.
  std::size_t apply_write_buffer = 1024 * 1024;
  // A file rebuilt from the bytes of files on disk (an update of a file whose chunks mostly stay)
  // has its reused chunks read and checked against their hashes ahead of the apply step, by up to
  // apply_read_ahead_jobs jobs on the blocking pool and at most apply_read_ahead_bytes ahead
  // (inside the run's budget); pieces of at least the write buffer's size are written behind it by
  // a thread of its own, with at most apply_write_behind_bytes waiting.
  std::uint64_t apply_read_ahead_bytes = 64ull * 1024 * 1024;
  std::size_t apply_read_ahead_jobs = 4;
  std::uint64_t apply_write_behind_bytes = 32ull * 1024 * 1024;
  // Finished files are made durable in groups: one file-system flush for the group, then its
  // moves into place and its journal records with one journal flush. A group is flushed once it
  // holds this many bytes of files, or once this long has passed since its first file.
  std::uint64_t sync_group_bytes = 128ull * 1024 * 1024;
  std::chrono::milliseconds sync_group_time{1000};
  // The folders of the install folder the apply step keeps open for its moves into place.
  std::size_t apply_open_folders = 256;
  // Free space an install run needs beyond the largest file to write and the raw bytes to download.
  std::uint64_t free_space_margin = constants::max_outside_bytes;
  // The update and repair tasks give the remote refresh this long when the channel's manifest is
  // already known.
  std::chrono::milliseconds known_manifest_refresh_budget{3000};
};

}  // namespace quarvel::install
