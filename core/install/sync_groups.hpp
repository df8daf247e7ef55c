// The apply step's durable groups: finished files collected into groups; each group is made
// durable by one flush of the file system and then moved into place, both on a thread of its own
// while the next group is being assembled, and only then recorded on the owner's thread.
//
// Order, for every group: its files are closed before its flush starts; the flush moves a file
// only after the file system flush returned success, in order, stopping at the first failure; the
// record step (journal records, one journal flush) runs after the flush has ended, for the files
// it moved, and groups are recorded in the order they were formed. So a record is never written
// before its file's bytes are durable, and a kill leaves a group either staged whole or placed
// without (some) records, both of which the next run takes back without a fetch.
//
// A group is handed on to its flush when it holds EngineLimits::sync_group_bytes bytes of files or
// its first file is sync_group_time old (on the engine's clock); at most one flush runs at a time,
// so a group that is due while the previous flush still runs waits for it (the apply step blocks
// there, which bounds what is staged and not yet recorded to two groups). drain() records
// everything before it returns. A failed flush is returned after its moved files are recorded;
// so is a failed record step. Used from one thread (the owner's); the flush thread sees only the
// flush callable and the group it was handed.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/base/error.hpp"
#include "core/install/engine_env.hpp"
#include "core/records/manifest.hpp"

namespace quarvel::install {

// A file assembled and verified, waiting for its group's flush, move and record.
struct FinishedFile {
  const records::FileEntry* file = nullptr;
  std::string assembly;  // its name in the staging files folder; empty when already in place
  std::vector<records::HexDigest> last_uses;  // hashes whose staged chunks go once it is placed
  // Set by the flush: moved into place (or found there), with the target's last-write time.
  bool moved = false;
  std::uint64_t mtime = 0;
};

class SyncGroups {
 public:
  // Makes every file closed so far durable (one syncfs), then moves the group's files into place
  // in order, marking each moved one, up to the first failure; called on the flush thread.
  using Flush = std::function<Status(std::vector<FinishedFile>&)>;
  // Records the moved files of a flushed group, in order; called on the owner's thread, also
  // after a failed flush.
  using Record = std::function<Status(std::vector<FinishedFile>&)>;

  SyncGroups(const EngineLimits& limits, EngineNow now, Flush flush, Record record);
  SyncGroups(const SyncGroups&) = delete;
  SyncGroups& operator=(const SyncGroups&) = delete;
  // Waits for a running flush; nothing is recorded here.
  ~SyncGroups();

  // Whether a file staged under this assembly name waits in a group (being assembled or being
  // flushed): a second file of the same staged name must drain() first.
  bool holds(std::string_view assembly) const;
  // Adds a finished file to the open group, and hands the group on when it is due.
  Status add(FinishedFile finished);
  // Hands the open group on when it is due by time (called between files).
  Status hand_on_when_due();
  // Every group flushed, moved and recorded, in order, before it returns.
  Status drain();
  // Whether a flush is running.
  bool flushing() const { return running_.valid(); }
  // Waits for the running flush and records its group now (a file just moved is then known at its
  // target). A failure is kept and returned by the next add, hand-on or drain.
  void settle();

 private:
  Status hand_on();
  Status finish_running();

  const EngineLimits& limits_;
  const EngineNow now_;
  Flush flush_;
  Record record_;
  Status failure_;  // kept by settle()
  std::vector<FinishedFile> open_;
  std::unordered_set<std::string> open_names_;
  std::uint64_t open_bytes_ = 0;
  EngineClock::time_point open_since_{};
  std::vector<FinishedFile> flushing_;
  std::unordered_set<std::string> flushing_names_;
  std::future<Status> running_;  // last: joined before anything it could touch goes
};

}  // namespace quarvel::install
