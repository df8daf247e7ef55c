// The Dir handle: one open folder, and every operation on the names inside it by descriptor.
//
// A walk that must not be led astray by links holds a Dir and works on single names in it: the
// entry a name means is looked up in this folder, whatever happens to the folder's path meanwhile.
// Names given to the calls below are one component each: not empty, no '/', no NUL, not "." nor
// ".." (refused as invalid without an OS call). A link is never followed unless a call says so.
// Errors are as in file.hpp (os_error with the errno value in os_code()).
//
// A handle is used by one thread at a time. Every call is blocking file work.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/platform/fd.hpp"
#include "core/platform/file.hpp"

namespace quarvel::platform {

class Dir {
 public:
  Dir() = default;

  // Opens the folder at path (O_DIRECTORY). The folders on the way are resolved as usual; with
  // follow_link false a link as the last component fails with ELOOP (whatever the kernel says),
  // and anything else but a folder fails with ENOTDIR.
  static Result<Dir> open(const std::filesystem::path& path, bool follow_link = false);

  explicit operator bool() const { return static_cast<bool>(fd_); }
  // The folder's path for messages (as opened, joined with the names walked through).
  const std::string& subject() const { return subject_; }

  // The folder itself (fstat), with mount_root set when it is the root of a mount.
  Result<EntryInfo> stat() const;
  // The entry name (fstatat, never following a link), none when there is no such entry (ENOENT).
  Result<std::optional<EntryInfo>> stat_entry(std::string_view name) const;

  // The sub-folder name, opened O_DIRECTORY | O_NOFOLLOW: a link fails with ELOOP, a file with
  // ENOTDIR. The result holds the folder that was there at the open, whatever is renamed later.
  Result<Dir> open_dir(std::string_view name) const;
  // The folder at relative, walked one component at a time from here, each opened as open_dir
  // does ("/" separates; empty and "." components are skipped; ".." and absolute paths are
  // refused as invalid). An empty relative gives a second handle on this folder.
  Result<Dir> walk(std::string_view relative) const;
  // The file name in this folder (as File::open; follow_link false refuses a link with ELOOP).
  Result<File> open_file(std::string_view name, const OpenOptions& options = {}) const;

  // The names in the folder, without "." and "..", sorted bytewise. A fresh listing each call.
  Result<std::vector<std::string>> list() const;

  // unlinkat(name): a file, a link (itself, never its target) or any other non-folder entry.
  // A folder fails with EISDIR.
  Status remove_file(std::string_view name) const;
  // unlinkat(name, AT_REMOVEDIR): an empty folder. A link or file fails with ENOTDIR, a folder
  // with entries with ENOTEMPTY (or EEXIST).
  Status remove_folder(std::string_view name) const;
  // renameat(name -> to/to_name): replaces a file at the target, as rename(2) does.
  Status rename(std::string_view name, const Dir& to, std::string_view to_name) const;
  // mkdirat(name, mode less the umask); EEXIST when the name is taken by anything.
  Status make_folder(std::string_view name, unsigned mode = 0777) const;
  // The sub-folder name, created first when missing; an existing link or file there fails as
  // open_dir does, so the result is always a real folder.
  Result<Dir> make_or_open_folder(std::string_view name, unsigned mode = 0777) const;

  // Sets the folder's own permission bits (07777) to mode exactly, whatever the umask: fchmod on
  // this handle, so it changes the folder that was opened, never what a path names meanwhile.
  Status set_mode(unsigned mode) const;

  // Replaces the file name in this folder by bytes in one step, by descriptor: a new temporary file
  // beside it (write_file_atomic's names, created exclusively, never through a link) with exactly
  // mode, written, flushed, then renamed over name. A link at name is replaced itself, never
  // written through. The temporary file is removed on failure. The folder is not flushed.
  Status replace_file(std::string_view name, std::string_view bytes, unsigned mode) const;

  // fsync of the folder, so renames and creations in it survive a power loss. A file system that
  // cannot sync folders (EINVAL) counts as success.
  Status sync() const;
  // syncfs of the file system holding the folder: every file written on it reaches the disk, in
  // one call for any number of files.
  Status sync_file_system() const;

 private:
  friend class FileBatch;  // opens the names of its items in their folders
  Dir(UniqueFd fd, std::string subject) : fd_(std::move(fd)), subject_(std::move(subject)) {}
  std::string subject_of(std::string_view name) const;

  UniqueFd fd_;
  std::string subject_;
};

// Whether name is one path component the handles accept (see above).
bool is_single_name(std::string_view name);

}  // namespace quarvel::platform
