// The apply step: every file to write assembled chunk by chunk in ".pmh/staging/files", verified
// against its SHA-256, and then, in durable groups, moved into place and journalled in the local
// index; its staged chunks are deleted after their last use.
//
// It runs on a thread of its own beside the chunk downloads and meets them on the chunk board.
// A chunk is taken, in this order, from the board's memory copy or its staged file (checked against
// its hash: staged chunks are written without a flush of their own), from bytes of a file already
// on disk (ChunkSources, checked against the hash), by waiting on the board while the chunk is
// still on the download list (such a chunk it fetches itself only when what its download left
// fails the hash check), and last by a download of its own (on the async runtime, this thread
// blocking until it ends). A chunk of the file being written that a download could not leave on
// the board may have been placed in the ".part" at once (assembly.hpp), never written again; its
// download feeds it to the file's digest when it is the next chunk the digest needs, and only a
// chunk placed out of order is read back from there to hash the file in order. A ".part" left by
// an interrupted run keeps every whole chunk that verifies (placed ones lie beyond the leading
// run); the rest is written again. A file to write that is found in place with its final size
// and no index record vouching for it is hashed first (placed_check.hpp): its verified chunks
// become sources, and a whole one is only recorded. Files are hashed while written and never
// reached through a link inside the install folder (folder_cache.hpp): small pieces through a
// write buffer, pieces of at least its size by a writer thread behind the step
// (write_behind.hpp), so that hashing a file in order and writing it overlap. A file rebuilt from
// bytes already on disk has its reused chunks read and checked against their hashes ahead of the
// step, several at once on the blocking pool (reuse_ahead.hpp).
//
// Durability in groups (sync_groups.hpp): finished files wait, closed and unflushed, until their
// group holds EngineLimits::sync_group_bytes or is sync_group_time old (or the step ends, or an
// error ends it: what is finished is still placed). Then, on a thread of its own while the next
// group is assembled, one file-system flush makes the group durable, its files are moved into
// place in order, every folder they were moved into (and every folder a new folder was made in)
// is flushed, and right after that the moved files' records are appended with one write and one
// journal flush. So a record is never written before its file's bytes and its place are durable,
// and a kill leaves finished files either staged whole (resumed without a fetch) or in place
// without a record (hashed again). Log line: "launcher: resume {path} at {done} of {size} bytes".
//
// Errors: the file system's (io, disk_full: ENOSPC reaches the task as "disk-full"),
// "verify {path}" over "hash-mismatch" (hash_mismatch; the ".part" is deleted),
// "file-locked: {target}" (file_locked), "cancelled" (cancelled), and "chunk of {path}" over the
// chunk's own error ("download failed", "cancelled", "invalid chunk hash" or the download's error).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/base/error.hpp"
#include "core/install/chunk_board.hpp"
#include "core/install/engine_env.hpp"
#include "core/install/install_context.hpp"
#include "core/install/plan.hpp"
#include "core/install/progress_ticker.hpp"
#include "core/records/manifest.hpp"

namespace quarvel::install {

struct InstallRun;

struct ApplyResult {
  std::uint64_t files_written = 0;
  std::uint64_t chunks_reused = 0;  // chunk writes whose bytes came from files on disk
  // Chunks placed by their downloads that had to be read back from the file to hash it in order
  // (placed before the file's digest was at them); the others were hashed as they were placed.
  std::uint64_t chunks_read_back = 0;
  bool operator==(const ApplyResult&) const = default;
};

// Blocks; run it on a thread of its own, never on the async runtime. Reads of the run state
// (install_run.hpp): the context, the release, the plan's files to write (indices into its files,
// ascending), the download set, the board, the apply counters (apply bytes grow by each chunk's
// raw size put into a file, resumed ones included; apply files by 1 per file placed and
// journalled, at its group's flush), the executor (for the step's own downloads) and the env.
// planned is what the run's plan read of the folder (its index and chunk sources), handed on
// under the folder's lock so that the step starts from it; without it (or without its sources)
// the step reads both itself.
Result<ApplyResult> apply_staged(const InstallRun& run,
                                 std::optional<PlanReading> planned = std::nullopt);

// The board's copy when there is one; otherwise the staged chunk file, accepted only with exactly
// s bytes whose SHA-256 is h. None on any failure, without a message.
SharedBytes load_chunk_bytes(SharedBytes board_copy, const std::filesystem::path& staged,
                             const records::Chunk& chunk, const EngineLimits& limits = {});

// removal unchanged when it succeeded; otherwise "file-locked: {file}" (file_locked) over it.
Status with_file_locked_context(Status removal, const std::filesystem::path& file);

}  // namespace quarvel::install
