// The read-ahead thread of one scan thread and its hand-offs, on one lock and two wake-ups.
#include "core/repair/read_ahead.hpp"

#include <algorithm>

namespace quarvel::repair {

// The part count is held between 2 and the buffer's byte count: 1 asked becomes 2, and 8 asked of
// a 3-byte buffer becomes 3 parts of one byte. Bytes left over by the division stay unused.
ReadAhead::ReadAhead(std::span<char> buffer, std::size_t parts)
    : parts_(std::clamp<std::size_t>(parts, 2, std::max<std::size_t>(buffer.size(), 2))),
      part_bytes_(buffer.size() / parts_),
      memory_(buffer.data()),
      pieces_(parts_) {
  if (auto started = async::ThreadTask<void>::try_start([this] { run(); }, "read-ahead"))
    thread_ = std::move(*started);
}

ReadAhead::~ReadAhead() {
  if (!thread_.valid())
    return;
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  reader_wake_.notify_one();
  (void)thread_.wait();
}

// Call it only after finish() has ended the file before, as the counters restart at 0. The reader
// keeps a pointer to f, not a copy.
void ReadAhead::start(const CheckedFile& f) {
  {
    const std::lock_guard lock(mutex_);
    file_ = &f;
    busy_ = true;
    abandon_ = false;
    produced_ = 0;
    consumed_ = 0;
  }
  reader_wake_.notify_one();
}

// Ask for no piece past one whose end is not "more": the reader publishes nothing after it, so the
// wait would not return. The bytes stay in place until done_with(p).
Piece ReadAhead::wait_for_piece(std::uint64_t p, const char*& bytes) {
  std::unique_lock lock(mutex_);
  if (produced_ <= p) {
    owner_waiting_ = true;
    owner_wake_.wait(lock, [&] { return produced_ > p; });
    owner_waiting_ = false;
  }
  bytes = part(p);
  return pieces_[p % parts_];
}

void ReadAhead::done_with(std::uint64_t p) {
  bool wake = false;
  {
    const std::lock_guard lock(mutex_);
    consumed_ = p + 1;
    // With 8 parts all full, the wake comes when the fourth is handed back.
    wake = reader_waiting_ && produced_ - consumed_ <= parts_ / 2;
  }
  if (wake)
    reader_wake_.notify_one();
}

void ReadAhead::finish() {
  std::unique_lock lock(mutex_);
  if (busy_) {
    abandon_ = true;
    reader_wake_.notify_one();
    owner_waiting_ = true;
    owner_wake_.wait(lock, [&] { return !busy_; });
    owner_waiting_ = false;
  }
  file_ = nullptr;
}

void ReadAhead::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    reader_wake_.wait(lock, [&] { return stop_ || busy_; });
    if (stop_)
      return;
    const CheckedFile& f = *file_;
    std::uint64_t offset = 0;
    while (!abandon_) {
      // A full ring: wait until half of it is free, so the owner wakes this thread once per half.
      if (produced_ - consumed_ >= parts_) {
        reader_waiting_ = true;
        reader_wake_.wait(lock,
                          [&] { return stop_ || abandon_ || produced_ - consumed_ <= parts_ / 2; });
        reader_waiting_ = false;
      }
      if (stop_ || abandon_)
        break;
      char* into = part(produced_);
      // Unlocked during the read, so the owner can take and return other parts meanwhile.
      lock.unlock();
      Piece piece;
      try {
        piece = read_piece(f, offset, std::span<char>(into, part_bytes_));
      } catch (...) {
        piece = {0, PieceEnd::failed};  // no memory for the error text: the file fails
      }
      lock.lock();
      // Advances by what was read, so a short read leaves no gap.
      offset += piece.length;
      pieces_[produced_ % parts_] = piece;
      ++produced_;
      if (owner_waiting_)
        owner_wake_.notify_one();
      if (piece.end != PieceEnd::more)
        break;
    }
    // Cleared only after the last use of f, since finish() then lets the owner close it.
    busy_ = false;
    if (owner_waiting_)
      owner_wake_.notify_one();
    if (stop_)
      return;
  }
}

}  // namespace quarvel::repair
