// Reused chunks read and checked ahead of the apply step, on the blocking pool.
#include "core/install/reuse_ahead.hpp"

#include <algorithm>
#include <utility>

#include "core/async/on_pool.hpp"
#include "core/install/apply_step.hpp"
#include "core/platform/file.hpp"
#include "core/platform/files.hpp"
#include "core/platform/process.hpp"

namespace quarvel::install {
namespace {

// Read bytes that hold their share of the budget until the last reference goes.
struct HeldBytes {
  SharedBytes bytes;
  BudgetLease lease;
};

}  // namespace

std::optional<std::string> read_chunk_at(const std::filesystem::path& file, std::uint64_t offset,
                                         const records::Chunk& chunk) {
  auto opened = platform::File::open(file);
  if (!opened)
    return std::nullopt;
  std::string bytes;
  platform::size_for_overwrite(bytes, static_cast<std::size_t>(chunk.s));
  if (!opened->read_exact_at(offset, bytes))
    return std::nullopt;
  if (records::HexDigest::of(bytes) != chunk.h)
    return std::nullopt;
  return bytes;
}

std::optional<ReusedBytes> read_reused(const ReuseRead& read, const EngineLimits& limits) {
  if (read.chunk.s > limits.max_chunk_bytes)
    return std::nullopt;
  if (!read.staged.empty()) {
    if (auto staged = load_chunk_bytes(nullptr, read.staged, read.chunk, limits))
      return ReusedBytes{std::move(staged), false};
  }
  for (const ReusePlace& place : read.places) {
    if (auto bytes = read_chunk_at(place.file, place.offset, read.chunk))
      return ReusedBytes{std::make_shared<const std::string>(std::move(*bytes)), true};
  }
  return std::nullopt;
}

ReuseAhead::ReuseAhead(async::PoolExecutor pool, ByteBudgetPtr budget, const EngineLimits& limits)
    : pool_(std::move(pool)), budget_(std::move(budget)), limits_(limits) {}

ReuseAhead::~ReuseAhead() {
  std::unique_lock lock(mutex_);
  for (auto& entry : entries_)
    entry.dropped = true;
  changed_.wait(lock, [this] { return running_ == 0; });
}

void ReuseAhead::add(std::size_t key, ReuseRead read) {
  std::lock_guard lock(mutex_);
  Entry& entry = entries_.emplace_back();
  entry.key = key;
  entry.read = std::move(read);
  start_locked();
}

void ReuseAhead::start_locked() {
  for (Entry& entry : entries_) {
    if (running_ >= limits_.apply_read_ahead_jobs)
      return;
    if (entry.state != State::queued || entry.dropped)
      continue;
    const std::uint64_t size = entry.read.chunk.s;
    // Far enough ahead: the rest waits for a take. The first read ahead always may go.
    if (ahead_ > 0 && (ahead_ > limits_.apply_read_ahead_bytes ||
                       size > limits_.apply_read_ahead_bytes - ahead_)) {
      return;
    }
    auto lease = budget_->try_hold(size);
    if (!lease)
      return;  // the budget's room goes to the downloads first; a later take tries again
    entry.lease = std::move(*lease);
    entry.state = State::running;
    ahead_ += size;
    ++running_;
    async::post_work(pool_, [this, &entry] { run(entry); });
  }
}

void ReuseAhead::run(Entry& entry) {
  // Outside the lock: the entry's read is this job's alone until it is marked done.
  std::optional<ReusedBytes> result;
  try {
    result = read_reused(entry.read, limits_);
  } catch (...) {
    result.reset();  // out of memory: the apply step gets the chunk itself
  }
  std::lock_guard lock(mutex_);
  if (result && result->bytes) {
    // The bytes hold the read's share of the budget from now on.
    auto held =
        std::make_shared<HeldBytes>(HeldBytes{std::move(result->bytes), std::move(entry.lease)});
    result->bytes = SharedBytes(held, held->bytes.get());
  }
  entry.result = std::move(result);
  entry.lease.reset();
  entry.state = State::done;
  --running_;
  if (entry.dropped) {
    ahead_ -= std::min<std::uint64_t>(ahead_, entry.read.chunk.s);
    entry.result.reset();
  }
  start_locked();
  // Under the lock: once it is let go, the owner may end this object.
  changed_.notify_all();
}

std::optional<ReusedBytes> ReuseAhead::take(std::size_t key) {
  std::unique_lock lock(mutex_);
  // Entries before key were not wanted after all (placed by a download, say).
  while (!entries_.empty() && entries_.front().key < key) {
    Entry& front = entries_.front();
    if (front.state == State::running) {
      front.dropped = true;
      changed_.wait(lock, [&] { return front.state == State::done; });
      entries_.pop_front();
      continue;
    }
    if (front.state == State::done)
      ahead_ -= std::min<std::uint64_t>(ahead_, front.read.chunk.s);
    entries_.pop_front();
  }
  if (entries_.empty() || entries_.front().key != key)
    return std::nullopt;
  Entry& entry = entries_.front();
  if (entry.state == State::queued) {
    entries_.pop_front();
    start_locked();
    return std::nullopt;
  }
  changed_.wait(lock, [&] { return entry.state == State::done; });
  std::optional<ReusedBytes> out = std::move(entry.result);
  ahead_ -= std::min<std::uint64_t>(ahead_, entry.read.chunk.s);
  entries_.pop_front();
  start_locked();
  return out;
}

}  // namespace quarvel::install
