// Reused chunks read ahead of the apply step: a file rebuilt from the bytes of files already on
// disk (an update of a large file whose chunks mostly stay) has those chunks read and checked
// against their SHA-256 on the blocking pool, several at once, while the apply step hashes the
// file in order and writes it; every reused byte is still checked before it is used.
//
// The apply step names the chunks of the file it writes that will come from disk, in the order it
// takes them (add), and takes each one's bytes when it comes to it (take). At most
// apply_read_ahead_jobs reads run at once and at most apply_read_ahead_bytes are read and not yet
// taken; each read's bytes are held in the run's byte budget (try_hold: a read waits while the
// budget has no room or a download waits for some). A chunk whose read is not started when it is
// taken, or whose bytes were not where they were expected, is none: the apply step then gets it
// by its usual source order. Nothing here fails.
//
// One owner thread (the apply step) calls every member; the reads run on pool threads and touch
// only their own entry. The destructor drops every result not taken and waits for the reads still
// running.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <vector>

#include "core/async/executors.hpp"
#include "core/install/byte_budget.hpp"
#include "core/install/chunk_board.hpp"
#include "core/install/engine_limits.hpp"
#include "core/records/manifest.hpp"

namespace quarvel::install {

// Where a chunk's raw bytes are looked for, in order: its staged chunk file (an earlier run's),
// then each place (a file and an offset; the chunk's raw size long).
struct ReusePlace {
  std::filesystem::path file;
  std::uint64_t offset = 0;
};
struct ReuseRead {
  records::Chunk chunk;
  std::filesystem::path staged;
  std::vector<ReusePlace> places;
};

// A chunk's checked bytes, and whether they came from a place (a reused chunk) rather than its
// staged file.
struct ReusedBytes {
  SharedBytes bytes;
  bool reused = false;
};

// The bytes at offset of file, when they are there and hash to the chunk's h. Reads only.
std::optional<std::string> read_chunk_at(const std::filesystem::path& file, std::uint64_t offset,
                                         const records::Chunk& chunk);

// The read of one chunk by its ReuseRead, as a job of ReuseAhead does it.
std::optional<ReusedBytes> read_reused(const ReuseRead& read, const EngineLimits& limits);

class ReuseAhead {
 public:
  ReuseAhead(async::PoolExecutor pool, ByteBudgetPtr budget, const EngineLimits& limits);
  ~ReuseAhead();
  ReuseAhead(const ReuseAhead&) = delete;
  ReuseAhead& operator=(const ReuseAhead&) = delete;

  // The chunk at key (ascending from one call to the next) is to be read.
  void add(std::size_t key, ReuseRead read);
  // The bytes of the chunk at key: waits for its read when it runs; none when it was not added,
  // not started yet, or missed. Entries before key that were never taken are dropped.
  std::optional<ReusedBytes> take(std::size_t key);

 private:
  enum class State : unsigned char { queued, running, done };
  struct Entry {
    std::size_t key = 0;
    ReuseRead read;
    State state = State::queued;
    bool dropped = false;  // no longer wanted: its result goes when its read ends
    BudgetLease lease;
    std::optional<ReusedBytes> result;
  };
  // Starts the queued reads that may run now. mutex_ held.
  void start_locked();
  void run(Entry& entry);

  const async::PoolExecutor pool_;
  const ByteBudgetPtr budget_;
  const EngineLimits& limits_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::list<Entry> entries_;  // guarded by mutex_; in key order
  std::size_t running_ = 0;   // guarded by mutex_
  std::uint64_t ahead_ = 0;   // guarded by mutex_: bytes of reads started and not taken or dropped
};

}  // namespace quarvel::install
