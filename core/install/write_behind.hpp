// Large pieces of the file the apply step assembles, written behind it on a thread of its own, so
// that hashing the file in order and writing it overlap and the file is written sequentially in
// pieces of a chunk each.
//
// The apply step queues a piece (its bytes shared, never copied) at its offset in the open file
// and goes on; the writer thread writes the pieces in order and starts their writeback at once,
// so that the durable groups' flush finds them on their way to the disk. At most
// apply_write_behind_bytes wait; a piece that would pass that waits for room (one larger than the
// whole bound goes alone). The first failure (ENOSPC is "disk-full") is kept: what was queued
// after it is dropped, and the next write or drain returns it. drain() returns once everything
// queued is written, before the file is closed. Without a thread of its own every piece is
// written at once by the caller.
//
// One owner thread (the apply step) calls every member; the file must stay open until drain()
// returned. The destructor waits for what is queued and stops the thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "core/async/thread_task.hpp"
#include "core/base/error.hpp"
#include "core/install/chunk_board.hpp"
#include "core/install/engine_limits.hpp"

namespace quarvel::platform {
class File;
}

namespace quarvel::install {

class WriteBehind {
 public:
  explicit WriteBehind(const EngineLimits& limits);
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Queues bytes for file at offset; the kept failure of an earlier piece instead, once.
  Status write(platform::File& file, std::uint64_t offset, SharedBytes bytes);
  // Waits until every queued piece is written; the first failure since the last drain.
  Status drain();

 private:
  struct Piece {
    platform::File* file = nullptr;
    std::uint64_t offset = 0;
    SharedBytes bytes;
  };
  void run();
  static Status write_piece(const Piece& piece);

  const std::uint64_t bound_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Piece> queue_;         // guarded by mutex_
  std::uint64_t queued_ = 0;        // guarded by mutex_: bytes queued or being written
  bool writing_ = false;            // guarded by mutex_
  bool stop_ = false;               // guarded by mutex_
  Status failure_;                  // guarded by mutex_
  async::ThreadTask<void> thread_;  // last: started once everything above is there (or none)
};

}  // namespace quarvel::install
