// The apply step's durable groups: finished files collected into groups; each group is made
// durable by one flush of the file system, moved into place, its moves made durable and its
// records written and made durable, all on a flush thread of its own while the next group is
// being assembled; the owner then takes in what each recorded group placed.
//
// Order, for every group: its files are closed before its flush starts; the flush moves a file
// only after the file system flush returned success, in order, stopping at the first failure, and
// makes the folders it changed durable; the record step (journal records, one journal flush) runs
// right after the flush has ended, for the files it moved, and groups are flushed and recorded in
// the order they were formed. So a record is never written before its file's bytes and its place
// are durable, a kill leaves a group either staged whole or placed without (some) records, both of
// which the next run takes back without a fetch, and what a group placed is on record as soon as
// its moves end, whatever the owner is doing then.
//
// A group is handed on to its flush when it holds EngineLimits::sync_group_bytes bytes of files or
// its first file is sync_group_time old (on the engine's clock): the flush thread looks at the
// time itself, so a group is handed on also while the owner waits a long time for the chunks of a
// large file. At most one flush runs at a time; a group that is due by its bytes while the previous
// flush still runs makes the owner wait until the flush thread takes it (which bounds what is
// staged and not yet recorded to two groups). drain() flushes and records everything before it
// returns. A failed flush or record step is kept and returned once, by the next add, hand-on or
// drain; until then no further group is handed on. The owner is one thread; the flush thread sees
// only the flush and record callables and the group it took. When no flush thread can be had, the
// owner flushes and records each group itself as it hands it on (a group due by its age is then
// handed on between files only).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/async/thread_task.hpp"
#include "core/base/error.hpp"
#include "core/install/engine_env.hpp"
#include "core/records/manifest.hpp"

namespace quarvel::install {

// A file assembled and verified, waiting for its group's flush, move and record.
struct FinishedFile {
  const records::FileEntry* file = nullptr;
  std::string assembly;  // its name in the staging files folder; empty when already in place
  std::vector<records::HexDigest> last_uses;  // hashes whose staged chunks go once it is placed
  // Set by the flush: moved into place (or found there) and durable there, with the target's
  // last-write time.
  bool moved = false;
  std::uint64_t mtime = 0;
};

class SyncGroups {
 public:
  // Makes every file closed so far durable (one file system flush), then moves the group's files
  // into place in order, marking each moved one, up to the first failure, and makes the moves
  // durable; called on the flush thread.
  using Flush = std::function<Status(std::vector<FinishedFile>&)>;
  // Records the moved files of a flushed group, in order, durably; called on the flush thread
  // right after the flush, also after a failed one.
  using Record = std::function<Status(std::vector<FinishedFile>&)>;
  // Takes in a recorded group (its moved files are at their targets now); called on the owner's
  // thread, in order, from add, hand_on_when_due and drain.
  using Adopt = std::function<void(std::vector<FinishedFile>&)>;

  SyncGroups(const EngineLimits& limits, EngineNow now, Flush flush, Record record,
             Adopt adopt = {});
  // The limits are held by reference: a temporary would be gone before the first add.
  SyncGroups(EngineLimits&& limits, EngineNow now, Flush flush, Record record,
             Adopt adopt = {}) = delete;
  SyncGroups(const SyncGroups&) = delete;
  SyncGroups& operator=(const SyncGroups&) = delete;
  // Lets the running flush end and stops the flush thread; a group still open is left staged.
  ~SyncGroups();

  // Whether a file staged under this assembly name waits in a group (open, being flushed, or
  // recorded and not yet taken in): a second file of the same staged name must drain() first.
  bool holds(std::string_view assembly) const;
  // The file staged under this assembly name that waits in a group, or null: once its group's
  // flush has moved it, its bytes are at that file's target.
  const records::FileEntry* staged_file(std::string_view assembly) const;
  // Adds a finished file to the open group, and hands the group on when it is due. A kept
  // failure is returned (the file stays in the open group for a later drain).
  Status add(FinishedFile finished);
  // Takes in the groups recorded meanwhile, and hands the open group on when it is due by time
  // (called between files; the flush thread hands it on by time as well).
  Status hand_on_when_due();
  // Every group flushed, moved, recorded and taken in, in order, before it returns.
  Status drain();

 private:
  void run();
  // Flushes, moves and records the open group (on the flush thread, or on the owner's without
  // one). mutex_ held on entry and exit, let go meanwhile.
  void flush_open(std::unique_lock<std::mutex>& lock);
  // The open group handed on now; waits until the flush thread has taken it (true) or a kept
  // failure keeps it from doing so (false). Without a flush thread the group is flushed here.
  // mutex_ held.
  bool hand_on(std::unique_lock<std::mutex>& lock);
  // The kept failure, given once (the flush thread hands groups on again after it). mutex_ held.
  Status take_failure();
  void adopt_recorded();

  const EngineLimits& limits_;
  const EngineNow now_;
  Flush flush_;
  Record record_;
  Adopt adopt_;
  // The owner's: each staged name waiting in a group, with its file, until its group is taken in.
  std::unordered_map<std::string, const records::FileEntry*> names_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<FinishedFile> open_;
  std::uint64_t open_bytes_ = 0;
  EngineClock::time_point open_since_{};
  bool due_ = false;      // the open group is to be handed on now
  bool running_ = false;  // a group is being flushed and recorded
  bool blocked_ = false;  // a failure is kept: nothing more is handed on until it is given
  bool stop_ = false;
  Status failure_;
  std::deque<std::vector<FinishedFile>> recorded_;  // for the owner to take in, in order
  async::ThreadTask<void> thread_;  // last: started once everything above is there (or none)
};

}  // namespace quarvel::install
