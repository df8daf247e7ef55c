// EntryInfo from the POSIX stat records, shared by the File and Dir handles (internal).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>

#include "core/platform/file.hpp"

namespace quarvel::platform::detail {

// Converts the two kernel records, stat and statx, into the same EntryInfo, so entries read
// through either can be compared. Both overloads share the type and time helpers and leave
// mount_root at false for the caller to set.
inline EntryType entry_type(unsigned mode) {
  if (S_ISREG(mode))
    return EntryType::file;
  if (S_ISDIR(mode))
    return EntryType::folder;
  if (S_ISLNK(mode))
    return EntryType::link;
  return EntryType::other;
}

inline std::uint64_t time_ns(std::int64_t seconds, std::uint32_t nanoseconds) {
  // A negative count would wrap to a huge value in the unsigned cast.
  if (seconds < 0)
    return 0;
  // 2 seconds and 5 nanoseconds give 2000000005.
  return static_cast<std::uint64_t>(seconds) * 1'000'000'000U + nanoseconds;
}

inline EntryInfo entry_info(const struct stat& st) {
  EntryInfo info;
  info.type = entry_type(st.st_mode);
  info.mode = st.st_mode & 07777;
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.device = st.st_dev;
  info.inode = st.st_ino;
  info.links = st.st_nlink;
  info.mtime_ns = time_ns(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
  return info;
}

inline EntryInfo entry_info(const struct statx& sx) {
  EntryInfo info;
  info.type = entry_type(sx.stx_mode);
  info.mode = sx.stx_mode & 07777;
  info.size = sx.stx_size;
  // statx splits the device number; packing it again matches st_dev, which same_object relies on.
  info.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  info.inode = sx.stx_ino;
  info.links = sx.stx_nlink;
  info.mtime_ns = time_ns(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  return info;
}

}  // namespace quarvel::platform::detail
