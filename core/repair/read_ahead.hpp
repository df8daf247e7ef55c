// The read-ahead of one scan thread: a reader thread of its own that reads a large file's pieces
// into the parts of the scan thread's buffer while the scan thread hashes the parts before them
// (internal to the scan).
//
// One owner thread (the scan thread) calls every member; the reader thread is started with the
// object (through core/async) and joined by its destructor. Part p % parts holds piece p of the
// current file; a part belongs to the reader until its piece is published and to the owner until it
// is handed back, so the bytes are read once into place and hashed there. A full ring makes the
// reader wait until half of it is free again, and an owner waits only when the reader is behind:
// each side wakes the other only when that one waits. The file's handle must stay open until
// finish() returns.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "core/async/thread_task.hpp"
#include "core/repair/file_pieces.hpp"

namespace quarvel::repair {

class ReadAhead {
 public:
  // Starts the reader thread; started() is false when none could be had (the object is then of no
  // use). buffer is split into parts equal parts (at least 2); it must outlive the object.
  ReadAhead(std::span<char> buffer, std::size_t parts);
  bool started() const { return thread_.valid(); }
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  std::size_t part_bytes() const { return part_bytes_; }

  // Begins reading f from its start; pieces are numbered from 0 for each file.
  void start(const CheckedFile& f);
  // Waits for piece p of the current file and gives it with its bytes.
  Piece wait_for_piece(std::uint64_t p, const char*& bytes);
  // Hands the part of piece p back to the reader.
  void done_with(std::uint64_t p);
  // Ends the current file: returns once the reader no longer touches it (at once after its last
  // piece; otherwise the reader stops after the read it is in).
  void finish();

 private:
  void run();
  char* part(std::uint64_t p) const { return memory_ + (p % parts_) * part_bytes_; }

  const std::size_t parts_;
  const std::size_t part_bytes_;
  char* const memory_;
  std::vector<Piece> pieces_;  // guarded by mutex_

  std::mutex mutex_;
  std::condition_variable reader_wake_;
  std::condition_variable owner_wake_;
  // Guarded by mutex_:
  const CheckedFile* file_ = nullptr;  // the current file while busy_
  bool busy_ = false;                  // the reader is on file_ (until its last piece)
  bool abandon_ = false;               // the owner ends the file early
  bool stop_ = false;
  bool reader_waiting_ = false;
  bool owner_waiting_ = false;
  std::uint64_t produced_ = 0;
  std::uint64_t consumed_ = 0;

  async::ThreadTask<void> thread_;  // last: started once every member above is set
};

}  // namespace quarvel::repair
