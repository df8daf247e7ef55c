// Durable groups: collecting finished files, flushing and moving one group on its own thread while
// the next fills, and recording each group after its flush, in order.
#include "core/install/sync_groups.hpp"

#include <utility>

namespace quarvel::install {

SyncGroups::SyncGroups(const EngineLimits& limits, EngineNow now, Flush flush, Record record)
    : limits_(limits), now_(now), flush_(std::move(flush)), record_(std::move(record)) {}

SyncGroups::~SyncGroups() {
  if (running_.valid())
    running_.wait();
}

bool SyncGroups::holds(std::string_view assembly) const {
  if (assembly.empty())
    return false;
  const std::string name(assembly);
  return open_names_.contains(name) || flushing_names_.contains(name);
}

Status SyncGroups::add(FinishedFile finished) {
  if (!failure_)
    return std::exchange(failure_, {});
  if (open_.empty())
    open_since_ = now_();
  open_bytes_ += finished.file->size;
  if (!finished.assembly.empty())
    open_names_.insert(finished.assembly);
  open_.push_back(std::move(finished));
  if (open_bytes_ >= limits_.sync_group_bytes)
    return hand_on();
  return hand_on_when_due();
}

Status SyncGroups::hand_on_when_due() {
  if (!failure_)
    return std::exchange(failure_, {});
  if (open_.empty() || now_() - open_since_ < limits_.sync_group_time)
    return {};
  return hand_on();
}

// The previous group recorded (after its flush), then the open group's flush started. Its files
// are all closed: the flush covers every byte they hold.
Status SyncGroups::hand_on() {
  if (auto s = finish_running(); !s)
    return s;
  if (open_.empty())
    return {};
  flushing_ = std::exchange(open_, {});
  flushing_names_ = std::exchange(open_names_, {});
  open_bytes_ = 0;
  // Only the flush thread touches flushing_ until the flush is awaited.
  running_ = std::async(std::launch::async, [this] { return flush_(flushing_); });
  return {};
}

// Waits for the running flush and records the files it moved; the flush's failure comes first.
Status SyncGroups::finish_running() {
  if (!running_.valid())
    return {};
  Status flushed = running_.get();
  std::vector<FinishedFile> group = std::exchange(flushing_, {});
  flushing_names_.clear();
  Status recorded = record_(group);
  if (!flushed)
    return flushed;
  return recorded;
}

void SyncGroups::settle() {
  if (auto s = finish_running(); !s && failure_)
    failure_ = std::move(s);
}

Status SyncGroups::drain() {
  if (!failure_)
    return std::exchange(failure_, {});
  if (auto s = hand_on(); !s)
    return s;
  return finish_running();
}

}  // namespace quarvel::install
