// The chunk board: where the downloads of one install run hand decoded chunks to the apply step.
//
// A download offers its chunk's bytes; the board keeps them in memory while its copies add up to
// at most 64 MiB (equal passes) and otherwise refuses, and the download then stages the chunk as
// ".pmh/staging/chunks/{hash}" and marks it ready. The apply step takes shared copies (a reference,
// never a copy of the bytes), releases a hash when no later file needs it, and waits for chunks
// still coming. The install run finishes the board once, after the last download has ended. The
// board also carries the run's byte budget (byte_budget.hpp), which its downloads reserve from
// before they ask for bytes; its own memory cap stays a rule of its own, inside that budget.
//
// Shared (ChunkBoardPtr) by the install run, every download task and the apply step; every
// operation is safe from any thread. One lock guards the state; it is held only for a few map
// operations and never while waiting or doing input or output. Every change that can end a wait
// is made under the lock and then announced on a condition variable, so a waiter that looks under
// the lock and then waits cannot miss it; the task's cancel, set on its token without touching the
// board, wakes the waiter through the token's callback (so no wait has a time-out). An exception
// inside the lock (only an allocation failure) ends the program, as a half-changed board must never
// be seen.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/base/error.hpp"
#include "core/install/assembly.hpp"
#include "core/install/byte_budget.hpp"
#include "core/install/chunk_sources.hpp"
#include "core/install/engine_limits.hpp"
#include "core/install/task_control.hpp"
#include "core/text/sha256.hpp"

namespace quarvel::install {

using text::HexDigest;

// Decoded chunk bytes: one allocation, shared read-only by reference counting.
using SharedBytes = std::shared_ptr<const std::string>;

class ChunkBoard {
 public:
  // listed: the run's download list, whose chunks the apply step waits for and never fetches
  // itself.
  explicit ChunkBoard(const EngineLimits& limits = {}, ChunkSet listed = {});
  ChunkBoard(const ChunkBoard&) = delete;
  ChunkBoard& operator=(const ChunkBoard&) = delete;

  // The bytes of the memory copies, for the run's accounting and tests.
  std::uint64_t held_bytes() const;
  // The run's byte budget (the limits' memory_budget), shared by its downloads and the apply step.
  const ByteBudgetPtr& budget() const { return budget_; }
  bool is_ready(const HexDigest& hash) const;
  const ChunkSet& listed() const { return listed_; }

  // The file the apply step is assembling, where a download places a chunk of it at once.
  Assembly& assembly() { return assembly_; }

 private:
  friend bool board_offer(ChunkBoard& board, const HexDigest& hash, SharedBytes bytes) noexcept;
  friend void board_mark_ready(ChunkBoard& board, const HexDigest& hash) noexcept;
  friend SharedBytes board_take(const ChunkBoard& board, const HexDigest& hash) noexcept;
  friend void board_release(ChunkBoard& board, const HexDigest& hash) noexcept;
  friend void board_finish(ChunkBoard& board, bool failed) noexcept;
  friend Result<bool> board_wait(ChunkBoard& board, const HexDigest& hash,
                                 const TaskControl& control);

  // Under the lock: whether hash is ready, and making it so (at: its place in listed_).
  bool ready(const HexDigest& hash, std::size_t at) const;
  void set_ready(const HexDigest& hash, std::size_t at);

  const std::uint64_t memory_cap_;
  const ByteBudgetPtr budget_;
  const ChunkSet listed_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // Hashes whose bytes are in memory or staged; a hash stays once added. A listed one is a flag at
  // its place in listed_ (a release of many small files lists one per chunk), any other an entry.
  std::vector<char> listed_ready_;
  std::unordered_set<HexDigest, text::HexDigestHash> other_ready_;
  std::unordered_map<HexDigest, SharedBytes, text::HexDigestHash> copies_;
  std::uint64_t held_ = 0;  // sum of the copies' lengths, at most memory_cap_
  bool finished_ = false;
  bool failed_ = false;  // once set, stays set
  Assembly assembly_;    // its own lock; never taken under the board's
};

using ChunkBoardPtr = std::shared_ptr<ChunkBoard>;

// Keeps bytes in memory under hash, marks the hash ready and wakes every waiter, unless the held
// total would pass the cap: then nothing changes, nobody is woken, and false tells the caller to
// place the chunk in the file being assembled or stage it on disk. A hash that is already held
// keeps its first copy (true).
bool board_offer(ChunkBoard& board, const HexDigest& hash, SharedBytes bytes) noexcept;

// Marks a staged or placed chunk ready and wakes every waiter.
void board_mark_ready(ChunkBoard& board, const HexDigest& hash) noexcept;

// A new reference to the hash's memory copy, or null. The copy stays on the board.
SharedBytes board_take(const ChunkBoard& board, const HexDigest& hash) noexcept;

// Drops the hash's memory copy (the bytes live on while a taken reference does); the hash stays
// ready. Wakes nobody.
void board_release(ChunkBoard& board, const HexDigest& hash) noexcept;

// The download phase is over, with or without a failure (a failure is never cleared). Wakes every
// waiter.
void board_finish(ChunkBoard& board, bool failed) noexcept;

// Waits until the hash is ready (true) or the downloads finished without it (false). Fails with
// "download failed" once the download phase failed, even for a hash that is ready (the failure is
// looked at first), and with "cancelled" (cancelled) when the task is cancelled. Blocks the calling
// thread; never call it on the async runtime.
Result<bool> board_wait(ChunkBoard& board, const HexDigest& hash, const TaskControl& control);

}  // namespace quarvel::install
