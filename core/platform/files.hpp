// File and folder operations the launcher needs of the OS: the one atomic write, owner-only
// creation, link-safe predicates, last-write times and free space.
//
// Thread-safe; every function is blocking file work and belongs on a blocking thread, not on the
// async runtime or the UI thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace quarvel::platform {

struct AtomicWriteOptions {
  // Create the temporary file owner-only (0600) and keep that mode on the target.
  bool owner_only = false;
  // fsync the folder after the rename, so the new file survives a power loss.
  bool sync_folder = true;
  // fsync the temporary file before the rename. Off only for a file whose content is checked
  // whenever it is read (a torn file after a power loss is then refused, not trusted).
  bool sync_data = true;
  // With sync_data, every run of this many bytes is sent on to the disk as soon as it is written
  // (without waiting for it), so that the flush before the rename waits only for the rest: for a
  // large file written over a while. 0: all of it at the flush.
  std::uint64_t writeback_bytes = 0;
};

// The one atomic write: a new temporary file in the target's folder, created exclusively, written,
// flushed, then renamed over the target. The target is never deleted first, so a crash leaves the
// old or the new file and never a shortened one. The temporary file is removed on failure. Unless
// owner_only is set, an existing target's permission bits are kept; a new file gets 0644 less the
// umask. Errors are io (or disk_full) and name the target.
//
// The temporary file is ".{name}.tmp.{pid}.{n}" beside the target, n from one process-wide counter
// (name is "state" when the target's name is not UTF-8 or very long); a name left by another
// process is passed over, up to 32 times ("failed to allocate temp file"). The target's folder
// must exist: its creation, and its mode, are the caller's. A path without a folder writes in ".".
// A target that is a link is replaced by the new file; the linked file is left as it was.
Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                         const AtomicWriteOptions& options = {});

// The same for a text made in pieces, so that it is never held whole: produce calls put with each
// piece in order; put returns false once a write has failed (produce should stop then; what it
// puts after that is dropped).
using PieceSink = std::function<bool(std::string_view)>;
using PieceProducer = std::function<void(const PieceSink& put)>;
Status write_file_atomic(const std::filesystem::path& target, const PieceProducer& produce,
                         const AtomicWriteOptions& options = {});

// The same atomic write for a writer that makes its text over a while and decides at the end
// whether it is to stand: create makes the temporary file (as write_file_atomic does), write
// appends to it, commit flushes it and renames it over the target. Dropped without a commit (or
// after a failed one), the temporary file is removed and the target stays as it was. Errors are
// write_file_atomic's; after a failed write every later write and the commit give that error
// again. One owner thread at a time.
class AtomicFile {
 public:
  static Result<AtomicFile> create(const std::filesystem::path& target,
                                   const AtomicWriteOptions& options = {});
  AtomicFile(AtomicFile&&) noexcept;
  AtomicFile& operator=(AtomicFile&&) noexcept;
  ~AtomicFile();

  Status write(std::string_view bytes);
  // Makes what was written durable now (with sync_data), so that commit has only the rename left:
  // for a caller that flushes several files side by side and puts them in place in its own order.
  Status flush();
  Status commit() &&;

 private:
  struct State;
  explicit AtomicFile(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// How many temporary names one atomic write tries before it gives up ("failed to allocate temp
// file"); a name left by another process is passed over.
inline constexpr int atomic_write_temp_tries = 32;

// The next temporary name write_file_atomic would try for a target named target_name (from the
// same process-wide counter), for a writer that works in a folder it holds open (Dir).
std::string next_atomic_write_temp_name(std::string_view target_name);

// Whether name is one of the temporary names write_file_atomic gives a target named target_name:
// ".{target_name}.tmp.{pid}.{n}", both numbers decimal digits. For the owner of a folder that
// clears what killed writes left behind.
bool is_atomic_write_temp_name(std::string_view name, std::string_view target_name);

// Creates folder and its missing parents; the last one (when created here) is owner-only (0700).
// An existing folder's mode is tightened to 0700. Everything is done by descriptor: each missing
// folder is made by mkdirat in its opened parent and opened without following a link, and the mode
// is set by fchmod on the folder opened O_NOFOLLOW | O_DIRECTORY. A link in the folder's own place
// is refused (io, os_code() ELOOP, "a link in the folder's place is not followed") and nothing it
// leads to changes; links among the existing parents are followed, as the user may keep one of
// them elsewhere. Missing parents get 0777 less the umask. The root folder is refused.
Status create_owner_only_folder(const std::filesystem::path& folder);

// Writes bytes to a new file that must not exist yet (O_EXCL, never through a link), with exactly
// the given mode (the umask does not apply). Fails with io and errno EEXIST in its cause when the
// name is taken; after a later failure the new file is removed again. Not flushed to the disk.
Status create_file_exclusive(const std::filesystem::path& file, std::string_view bytes,
                             unsigned mode);

// The whole content of a regular file (follows links), bounded by max_bytes: a larger file fails
// with too_large, and no more than max_bytes are ever held (a file that grows while it is read is
// caught too). Anything but a regular file (a folder, a FIFO, a device) fails with io without
// blocking. Errors name the file.
Result<std::string> read_file(const std::filesystem::path& file, std::uint64_t max_bytes);

// lstat-based predicates that never follow a link and never open the path (so a FIFO never blocks):
// a real file is a regular file that is not a link; a real folder is a folder that is not a link.
bool is_real_file(const std::filesystem::path& path);
bool is_real_folder(const std::filesystem::path& path);

// Last-write time as nanoseconds since 1970-01-01 UTC, truncated to a multiple of 100 (the file
// index's time rule); 0 for a time before 1970. Follows links. None when the file cannot be
// stat'ed.
std::optional<std::uint64_t> last_write_time_ns(const std::filesystem::path& file);
// Whether the path is a regular file (links followed), its size and its last-write time under the
// same rule, from one stat. None when the path cannot be stat'ed.
struct FileTimes {
  bool regular = false;
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
};
std::optional<FileTimes> file_times(const std::filesystem::path& file);

// file_times for many files, folder by folder: a folder is opened once (links followed, as a stat
// of the whole path follows them; no right to read it needed) and kept while the names asked for
// lie in it, and each name is stat'ed there. One path walk per folder instead of one per file.
// Not thread-safe; one per walk.
class FolderTimes {
 public:
  FolderTimes();
  ~FolderTimes();
  FolderTimes(const FolderTimes&) = delete;
  FolderTimes& operator=(const FolderTimes&) = delete;

  // The file name in folder (a path text); none when either cannot be stat'ed.
  std::optional<FileTimes> get(std::string_view folder, std::string_view name);

 private:
  std::string folder_;
  int fd_ = -1;
  bool tried_ = false;
};
// A time in nanoseconds since 1970 under the same rule (truncated to a multiple of 100), for
// times read through the File and Dir handles.
std::uint64_t index_time_ns(std::uint64_t ns);

// Free bytes available to this user on the volume holding path (statvfs).
Result<std::uint64_t> free_space(const std::filesystem::path& path);

// The names of a folder's entries (without "." and ".."), in the order the OS lists them. Follows
// a link to the folder. Errors name the folder.
Result<std::vector<std::string>> list_folder(const std::filesystem::path& folder);

// The target a link names, as stored in the link (not resolved). Fails when path is no link.
Result<std::filesystem::path> read_link(const std::filesystem::path& path);

// fsync of a folder, for renames and creations that must survive a power loss. A file system that
// cannot sync folders (EINVAL) counts as success.
Status sync_folder(const std::filesystem::path& folder);

}  // namespace quarvel::platform
