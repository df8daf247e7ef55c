// FileBatch: many small files opened and read whole at once through one kernel submission ring
// (io_uring), a few system calls for the whole batch and one look (fstat) per file instead of four
// system calls per file.
//
// Part of the platform layer beside File and Dir: the only other place that opens and reads files
// by descriptor. A batch is used by one thread at a time; every call is blocking file work. Where
// the kernel gives no ring (too old, refused by a sandbox, out of locked memory), the build has no
// ring library or runs under ThreadSanitizer, create gives none and callers read file by file with
// File.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/platform/dir.hpp"
#include "core/platform/file.hpp"

namespace quarvel::platform {

class FileBatch {
 public:
  // One file of a batch: what the caller fills in, then what read_all found.
  struct Item {
    const char* path = nullptr;   // NUL-terminated; absolute or relative to folder
    const Dir* folder = nullptr;  // the folder a relative path is opened in; none: the working one
    std::uint64_t size = 0;       // the length the file must have
    std::span<char> into;         // room for size + 1 bytes: one more tells a file that grew

    enum class Found {
      not_opened,   // the open failed
      other,        // opened, but no regular file of that size (or its metadata failed): not read
      read_failed,  // the read failed
      read,         // read: length bytes from the start, the file's metadata in info
    };
    Found found = Found::not_opened;
    EntryInfo info;
    std::size_t length = 0;
  };

  // A ring for batches of up to files files; none when the kernel or the build gives none.
  static std::optional<FileBatch> create(std::size_t files);
  ~FileBatch();
  FileBatch(FileBatch&&) noexcept;
  FileBatch& operator=(FileBatch&&) noexcept;

  std::size_t capacity() const { return capacity_; }

  // For each item (at most capacity()): opens its path (following links, never waiting on a
  // FIFO), looks at the file through the open handle (on this thread), and reads it from its start
  // in one read of size + 1 bytes when it is a regular file of that size. Every handle is closed
  // before it returns. Items that fail at one step are left at that step's state. False when the
  // ring itself failed (a submission the kernel refused): the items tell nothing then, and the
  // batch takes no more work (every later call is false too). Nothing throws.
  [[nodiscard]] bool read_all(std::span<Item> items);

 private:
  struct Ring;
  FileBatch(std::unique_ptr<Ring> ring, std::size_t capacity);
  std::unique_ptr<Ring> ring_;
  std::size_t capacity_ = 0;
};

}  // namespace quarvel::platform
