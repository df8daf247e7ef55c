// Durable groups: collecting finished files, flushing one group on its own thread while the next
// fills, and placing each group after its flush, in order.
#include "core/install/sync_groups.hpp"

#include <utility>

namespace quarvel::install {

SyncGroups::SyncGroups(const EngineLimits& limits, EngineNow now, Flush flush, Place place)
    : limits_(limits), now_(now), flush_(std::move(flush)), place_(std::move(place)) {}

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
  if (open_.empty() || now_() - open_since_ < limits_.sync_group_time)
    return {};
  return hand_on();
}

// The previous group placed (after its flush), then the open group's flush started. Its files
// are all closed: the flush covers every byte they hold.
Status SyncGroups::hand_on() {
  if (auto s = finish_running(); !s)
    return s;
  if (open_.empty())
    return {};
  flushing_ = std::exchange(open_, {});
  flushing_names_ = std::exchange(open_names_, {});
  open_bytes_ = 0;
  running_ = std::async(std::launch::async, [flush = flush_] { return flush(); });
  return {};
}

// Waits for the running flush and places its group; a failed flush leaves the group staged.
Status SyncGroups::finish_running() {
  if (!running_.valid())
    return {};
  Status flushed = running_.get();
  std::vector<FinishedFile> group = std::exchange(flushing_, {});
  flushing_names_.clear();
  if (!flushed)
    return flushed;
  return place_(group);
}

Status SyncGroups::drain() {
  if (auto s = hand_on(); !s)
    return s;
  return finish_running();
}

}  // namespace quarvel::install
