// The chunk board's operations and its waiting protocol.
#include "core/install/chunk_board.hpp"

#include <utility>

#include "core/async/task_token.hpp"

namespace quarvel::install {

ChunkBoard::ChunkBoard(const EngineLimits& limits, ChunkSet listed)
    : memory_cap_(limits.board_memory_cap),
      budget_(make_budget(limits.memory_budget)),
      listed_(std::move(listed)),
      listed_ready_(listed_.size(), 0) {}

bool ChunkBoard::ready(const HexDigest& hash, std::size_t at) const {
  return at < listed_ready_.size() ? listed_ready_[at] != 0 : other_ready_.contains(hash);
}

void ChunkBoard::set_ready(const HexDigest& hash, std::size_t at) {
  if (at < listed_ready_.size())
    listed_ready_[at] = 1;
  else
    other_ready_.insert(hash);
}

std::uint64_t ChunkBoard::held_bytes() const {
  std::lock_guard lock(mutex_);
  return held_;
}

bool ChunkBoard::is_ready(const HexDigest& hash) const {
  const std::size_t at = listed_.index_of(hash);
  std::lock_guard lock(mutex_);
  return ready(hash, at);
}

bool board_offer(ChunkBoard& board, const HexDigest& hash, SharedBytes bytes) noexcept {
  const std::uint64_t length = bytes ? bytes->size() : 0;
  const std::size_t at = board.listed_.index_of(hash);
  {
    std::lock_guard lock(board.mutex_);
    if (board.copies_.contains(hash))
      return true;
    if (length > board.memory_cap_ - board.held_)
      return false;  // the caller's own reference stays; ours goes with this scope
    board.held_ += length;
    board.set_ready(hash, at);
    board.copies_.emplace(hash, std::move(bytes));
  }
  board.changed_.notify_all();
  return true;
}

void board_mark_ready(ChunkBoard& board, const HexDigest& hash) noexcept {
  const std::size_t at = board.listed_.index_of(hash);
  {
    std::lock_guard lock(board.mutex_);
    board.set_ready(hash, at);
  }
  board.changed_.notify_all();
}

SharedBytes board_take(const ChunkBoard& board, const HexDigest& hash) noexcept {
  std::lock_guard lock(board.mutex_);
  const auto found = board.copies_.find(hash);
  return found == board.copies_.end() ? nullptr : found->second;
}

void board_release(ChunkBoard& board, const HexDigest& hash) noexcept {
  SharedBytes dropped;  // freed after the lock is let go
  std::lock_guard lock(board.mutex_);
  const auto found = board.copies_.find(hash);
  if (found == board.copies_.end())
    return;
  board.held_ -= found->second ? found->second->size() : 0;
  dropped = std::move(found->second);
  board.copies_.erase(found);
}

void board_finish(ChunkBoard& board, bool failed) noexcept {
  {
    std::lock_guard lock(board.mutex_);
    board.finished_ = true;
    board.failed_ = board.failed_ || failed;
  }
  board.changed_.notify_all();
}

Result<bool> board_wait(ChunkBoard& board, const HexDigest& hash, const TaskControl& control) {
  // A cancel wakes the board's waiters itself. The watch takes the board's lock before it wakes
  // them, so a waiter that found no cancel under the lock is already waiting when it comes. It
  // starts and ends outside the board's lock (the token's lock comes first).
  const auto watch = control.on_change([&board] {
    { std::lock_guard lock(board.mutex_); }
    board.changed_.notify_all();
  });
  const std::size_t at = board.listed_.index_of(hash);
  std::unique_lock lock(board.mutex_);
  for (;;) {
    if (board.failed_)
      return fail(ErrorKind::network, "download failed");
    if (board.ready(hash, at))
      return true;
    if (board.finished_)
      return false;
    if (control.cancelled())
      return fail(async::cancelled_error());
    board.changed_.wait(lock);
  }
}

}  // namespace quarvel::install
