// The apply step's writer thread: large pieces written in order behind it.
#include "core/install/write_behind.hpp"

#include <utility>

#include "core/platform/file.hpp"

namespace quarvel::install {

// Hands pieces from the owner to a writer thread through a queue under mutex_; changed_ serves
// both sides, telling the owner of room or idleness and the thread of work or stop. write puts a
// piece in, run takes it out and writes it unlocked, and drain waits until none is queued or being
// written. A failed Status stays in failure_ until write or drain hands it back.
WriteBehind::WriteBehind(const EngineLimits& limits) : bound_(limits.apply_write_behind_bytes) {
  if (auto started = async::ThreadTask<void>::try_start([this] { run(); }, "write thread"))
    thread_ = std::move(*started);
}

WriteBehind::~WriteBehind() {
  if (!thread_.valid())
    return;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return queue_.empty() && !writing_; });
    stop_ = true;
  }
  changed_.notify_all();
  (void)thread_.wait();
}

Status WriteBehind::write_piece(const Piece& piece) {
  if (auto s = piece.file->write_all_at(piece.offset, *piece.bytes); !s)
    return s;
  piece.file->start_writeback(piece.offset, piece.bytes->size());
  return {};
}

Status WriteBehind::write(platform::File& file, std::uint64_t offset, SharedBytes bytes) {
  Piece piece{&file, offset, std::move(bytes)};
  if (!thread_.valid())
    return write_piece(piece);
  const std::uint64_t size = piece.bytes->size();
  std::unique_lock lock(mutex_);
  // A failure ends the wait too, and queued_ == 0 lets an oversized piece in: with a bound of 8, a
  // piece of 20 waits for zero.
  changed_.wait(lock, [&] { return !failure_ || queued_ == 0 || queued_ + size <= bound_; });
  if (!failure_)
    return std::exchange(failure_, {});
  queued_ += size;
  queue_.push_back(std::move(piece));
  changed_.notify_all();
  return {};
}

Status WriteBehind::drain() {
  if (!thread_.valid())
    return {};
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return queue_.empty() && !writing_; });
  return std::exchange(failure_, {});
}

void WriteBehind::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (queue_.empty())
      return;  // stopped with nothing left
    Piece piece = std::move(queue_.front());
    queue_.pop_front();
    writing_ = true;
    lock.unlock();
    Status written = write_piece(piece);
    const std::uint64_t size = piece.bytes->size();
    piece.bytes.reset();  // its memory goes before the next piece is taken
    lock.lock();
    writing_ = false;
    // Taken off only after the write, so bound_ also covers the piece in hand.
    queued_ -= size;
    if (!written && failure_) {
      failure_ = std::move(written);
      // What follows the failure would only fail too, or leave a file the step abandons.
      for (const Piece& dropped : queue_)
        queued_ -= dropped.bytes->size();
      queue_.clear();
    }
    changed_.notify_all();
  }
}

}  // namespace quarvel::install
