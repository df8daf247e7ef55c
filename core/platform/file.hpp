// The File handle: one open file, read and written by descriptor, and what fstat says of an entry.
//
// File (with Dir, dir.hpp) is the only place the launcher makes raw POSIX file calls: every other
// module opens, reads, writes, flushes and removes through these handles. Every failure is an
// Error from os_error: the message names the operation and the file, the cause is the OS text,
// os_code() is the errno value and the kind follows from it (ENOSPC and EDQUOT are disk_full,
// everything else io). Calls that refuse their input without an OS call say "invalid".
//
// A handle is used by one thread at a time; distinct handles are independent. Every call is
// blocking file work and belongs on a blocking thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/platform/fd.hpp"

namespace quarvel::platform {

enum class EntryType {
  file,    // a regular file
  folder,  // a folder
  link,    // a symbolic link (never followed by these handles unless asked)
  other,   // a FIFO, a socket or a device
};

// What the OS says of one entry, without following a link.
struct EntryInfo {
  EntryType type = EntryType::other;
  std::uint32_t mode = 0;  // the permission bits (07777)
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t links = 0;     // hard link count
  std::uint64_t mtime_ns = 0;  // last write, nanoseconds since 1970 (0 before 1970)
  // The entry is the root of a mount (a bind mount or another file system mounted there). Known
  // for entries seen through Dir::stat_entry and Dir::stat; false from File::stat.
  bool mount_root = false;

  // Same device and inode: the same file or folder, whatever its path.
  bool same_object(const EntryInfo& other) const {
    return device == other.device && inode == other.inode;
  }
};

enum class Access { read, write, read_write };
enum class Create {
  never,       // the file must exist (ENOENT otherwise)
  if_missing,  // O_CREAT
  exclusive,   // O_CREAT | O_EXCL: fails with EEXIST when the name is taken
};

struct OpenOptions {
  Access access = Access::read;
  Create create = Create::never;
  bool truncate = false;  // O_TRUNC
  bool append = false;    // O_APPEND: every write goes to the end
  // Follow a link in the last component. Off: a link there fails the open with ELOOP.
  bool follow_link = false;
  // Bits of a new file, less the umask (exact_mode: these bits exactly, whatever the umask).
  unsigned mode = 0644;
  bool exact_mode = false;  // applied to the opened file when it may have been created
  // Only a regular file: anything else that the open reached (a FIFO, a device, a folder opened
  // for reading) fails it, judged by fstat on the opened descriptor, so no rename between a check
  // and the open can slip another kind of entry in. With follow_link off this is how a file from
  // a folder the player controls is read or written: never through a link, never a non-file.
  bool regular_only = false;
};

class File {
 public:
  File() = default;

  // Opens path (relative to the working folder, or absolute) with options. The open never blocks:
  // a FIFO or a device in place of a file opens without waiting for a peer (O_NONBLOCK); callers
  // that need a regular file set regular_only (io "not a regular file", os_code() EINVAL).
  static Result<File> open(const std::filesystem::path& path, const OpenOptions& options = {});

  explicit operator bool() const { return static_cast<bool>(fd_); }
  // The path the file was opened by, for messages.
  const std::string& subject() const { return subject_; }

  Result<EntryInfo> stat() const;

  // One pread at offset into out: the count read, 0 at the end of the file.
  Result<std::size_t> read_at(std::uint64_t offset, std::span<char> out) const;
  // Exactly out.size() bytes at offset; a shorter file fails ("unexpected end of file").
  Status read_exact_at(std::uint64_t offset, std::span<char> out) const;
  // The whole content of a regular file of at most max_bytes from its start: anything else
  // fails (io "not a regular file"), a larger file too (too_large); never more than max_bytes + 1
  // bytes are read, so a file that grows meanwhile is caught and a huge one costs no memory.
  Result<std::string> read_all(std::uint64_t max_bytes) const;

  // Writes all of bytes at the current position (at the end with append), across short writes.
  Status write_all(std::string_view bytes);
  // Writes all of bytes at offset (pwrite), across short writes; the position does not move.
  Status write_all_at(std::uint64_t offset, std::string_view bytes);
  // One write call and its count, for a record that must reach the file in one piece or fail
  // (a short count is the caller's to judge).
  Result<std::size_t> write_once(std::string_view bytes);

  Status truncate(std::uint64_t size);
  // Sets the permission bits (07777) to mode exactly, whatever the umask.
  Status set_mode(unsigned mode);
  Status seek(std::uint64_t offset);
  // Starts sending length bytes at offset to the disk and returns without waiting for them, so
  // that a later flush waits only for what came after (sync_file_range's SYNC_FILE_RANGE_WRITE,
  // where there is one). Changes nothing about what is durable: a failure shows at the flush.
  void start_writeback(std::uint64_t offset, std::uint64_t length) const noexcept;
  // fdatasync: the content (and the size) reaches the disk.
  Status sync_data();
  // fsync: content and metadata.
  Status sync();
  // An exclusive advisory lock (flock), not waited for: false when another open file holds it.
  // Released when the last descriptor of this open file closes.
  Result<bool> try_lock_exclusive();

  // Closes now; a failure of close is reported (a delayed write error shows here).
  Status close();

 private:
  friend class Dir;
  File(UniqueFd fd, std::string subject) : fd_(std::move(fd)), subject_(std::move(subject)) {}
  // The handle of a finished open call (fd < 0: its errno is the failure); checks regular_only,
  // then sets exact_mode.
  static Result<File> from_open(int fd, std::string subject, const OpenOptions& options);

  UniqueFd fd_;
  std::string subject_;
};

namespace detail {
// The open(2) flags of options (with O_CLOEXEC, O_NOCTTY and O_NONBLOCK), shared by File::open
// and Dir::open_file.
int open_flags(const OpenOptions& options);
}  // namespace detail

}  // namespace quarvel::platform
