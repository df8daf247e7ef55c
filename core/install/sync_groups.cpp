// Durable groups: collecting finished files, and on a flush thread of their own flushing, moving
// and recording one group while the next fills, in order; the owner takes in each recorded group.
#include "core/install/sync_groups.hpp"

#include <exception>
#include <utility>

namespace quarvel::install {
namespace {

// A callable's Status, with an exception that escapes it as its failure.
template <typename F>
Status guarded(F& step, std::vector<FinishedFile>& group, std::string_view what) {
  try {
    return step(group);
  } catch (...) {
    return fail(escaped_error(what, std::current_exception()));
  }
}

}  // namespace

SyncGroups::SyncGroups(const EngineLimits& limits, EngineNow now, Flush flush, Record record,
                       Adopt adopt)
    : limits_(limits),
      now_(now),
      flush_(std::move(flush)),
      record_(std::move(record)),
      adopt_(std::move(adopt)) {
  if (auto started = async::ThreadTask<void>::try_start([this] { run(); }, "flush thread"))
    thread_ = std::move(*started);
}

SyncGroups::~SyncGroups() {
  if (!thread_.valid())
    return;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  (void)thread_.wait();
}

bool SyncGroups::holds(std::string_view assembly) const {
  return staged_file(assembly) != nullptr;
}

const records::FileEntry* SyncGroups::staged_file(std::string_view assembly) const {
  if (assembly.empty())
    return nullptr;
  const auto found = names_.find(std::string(assembly));
  return found == names_.end() ? nullptr : found->second;
}

// The flush thread: waits for a group that is due (by the owner's word or by its age), then
// flushes, moves and records it outside the lock.
void SyncGroups::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (!stop_) {
      if (!open_.empty() && !blocked_) {
        if (due_)
          break;
        const auto age = now_() - open_since_;
        if (age >= limits_.sync_group_time)
          break;
        changed_.wait_for(lock, limits_.sync_group_time - age);
        continue;
      }
      changed_.wait(lock);
    }
    if (stop_)
      return;
    flush_open(lock);
  }
}

void SyncGroups::flush_open(std::unique_lock<std::mutex>& lock) {
  std::vector<FinishedFile> group = std::exchange(open_, {});
  open_bytes_ = 0;
  due_ = false;
  running_ = true;
  lock.unlock();
  changed_.notify_all();  // the owner may wait for the group to be taken
  const Status flushed = guarded(flush_, group, "flush task");
  const Status recorded = guarded(record_, group, "record task");
  lock.lock();
  running_ = false;
  if (const Status& failed = !flushed ? flushed : recorded; !failed) {
    if (failure_)
      failure_ = failed;
    blocked_ = true;
  }
  recorded_.push_back(std::move(group));
  changed_.notify_all();
}

Status SyncGroups::take_failure() {
  if (failure_)
    return {};
  blocked_ = false;
  changed_.notify_all();
  return std::exchange(failure_, {});
}

bool SyncGroups::hand_on(std::unique_lock<std::mutex>& lock) {
  if (!thread_.valid()) {
    if (blocked_)
      return false;
    flush_open(lock);
    return true;
  }
  due_ = true;
  changed_.notify_all();
  changed_.wait(lock, [this] { return !due_ || blocked_; });
  if (!due_)
    return true;
  due_ = false;  // the group waits for the next call (or its age) once the failure is given
  return false;
}

void SyncGroups::adopt_recorded() {
  std::deque<std::vector<FinishedFile>> groups;
  {
    std::lock_guard lock(mutex_);
    groups.swap(recorded_);
  }
  for (auto& group : groups) {
    if (adopt_)
      adopt_(group);
    for (const auto& finished : group) {
      if (!finished.assembly.empty())
        names_.erase(finished.assembly);
    }
  }
}

Status SyncGroups::add(FinishedFile finished) {
  adopt_recorded();
  const records::FileEntry* file = finished.file;
  std::string name = finished.assembly;
  std::unique_lock lock(mutex_);
  if (open_.empty())
    open_since_ = now_();
  open_bytes_ += file->size;
  open_.push_back(std::move(finished));
  if (!name.empty())
    names_.insert_or_assign(std::move(name), file);
  // A kept failure is this call's answer; the file stays in the open group, so a drain after the
  // failure still places it.
  if (auto failed = take_failure(); !failed)
    return failed;
  if (open_bytes_ >= limits_.sync_group_bytes) {
    // Not taken because an earlier group failed: that failure is this call's answer.
    if (!hand_on(lock))
      return take_failure();
  } else {
    changed_.notify_all();  // the flush thread times the open group from its first file
  }
  return {};
}

Status SyncGroups::hand_on_when_due() {
  adopt_recorded();
  std::unique_lock lock(mutex_);
  if (auto failed = take_failure(); !failed)
    return failed;
  if (open_.empty() || now_() - open_since_ < limits_.sync_group_time)
    return {};
  return hand_on(lock) ? Status{} : take_failure();
}

Status SyncGroups::drain() {
  adopt_recorded();
  {
    std::unique_lock lock(mutex_);
    if (auto failed = take_failure(); !failed)
      return failed;
    if (!open_.empty() && !thread_.valid())
      flush_open(lock);
    else if (!open_.empty())
      due_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return (open_.empty() && !running_) || blocked_; });
  }
  adopt_recorded();
  std::lock_guard lock(mutex_);
  return take_failure();
}

}  // namespace quarvel::install
