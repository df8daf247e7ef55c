// The apply step's durable groups: finished files collected into groups, each group made durable
// by one flush of the file system and only then handed back to be moved into place and recorded,
// the flush of one group running on a thread of its own while the next group is being assembled.
//
// Order, for every group: its files are closed before its flush starts; its place step (moves,
// journal records, one journal flush) runs only after that flush has returned success, on the
// apply step's own thread, and groups are placed in the order they were formed. So a record is
// never written before its file's bytes are durable, and a kill leaves a group either staged whole
// or placed without (some) records, both of which the next run takes back without a fetch.
//
// A group is handed on to its flush when it holds EngineLimits::sync_group_bytes bytes of files or
// its first file is sync_group_time old (on the engine's clock); at most one flush runs at a time,
// so a group that is due while the previous flush still runs waits for it (the apply step blocks
// there, which bounds what is staged and not yet durable to two groups). drain() places
// everything before it returns. A failed flush leaves its group staged and is returned; so is a
// failed place step. Used from one thread (the apply step's); the flush thread sees only the
// flush callable.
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
  std::vector<std::string> last_uses;  // hashes whose staged chunk files go once it is placed
};

class SyncGroups {
 public:
  // Makes every file closed so far durable (one syncfs); called on the flush thread.
  using Flush = std::function<Status()>;
  // Moves one durable group into place and records it, in order; called on the owner's thread.
  using Place = std::function<Status(std::vector<FinishedFile>&)>;

  SyncGroups(const EngineLimits& limits, EngineNow now, Flush flush, Place place);
  SyncGroups(const SyncGroups&) = delete;
  SyncGroups& operator=(const SyncGroups&) = delete;
  // Waits for a running flush; its group stays staged (nothing is placed here).
  ~SyncGroups();

  // Whether a file staged under this assembly name waits in a group (being assembled or being
  // flushed): a second file of the same staged name must drain() first.
  bool holds(std::string_view assembly) const;
  // Adds a finished file to the open group, and hands the group on when it is due.
  Status add(FinishedFile finished);
  // Hands the open group on when it is due by time (called between files).
  Status hand_on_when_due();
  // Every group flushed and placed, in order, before it returns.
  Status drain();

 private:
  Status hand_on();
  Status finish_running();

  const EngineLimits& limits_;
  const EngineNow now_;
  Flush flush_;
  Place place_;
  std::vector<FinishedFile> open_;
  std::unordered_set<std::string> open_names_;
  std::uint64_t open_bytes_ = 0;
  EngineClock::time_point open_since_{};
  std::vector<FinishedFile> flushing_;
  std::unordered_set<std::string> flushing_names_;
  std::future<Status> running_;  // last: joined before anything it could touch goes
};

}  // namespace quarvel::install
