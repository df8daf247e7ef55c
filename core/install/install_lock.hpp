// The install folder's lock: one update or repair at a time per folder, across processes.
//
// An exclusive advisory lock (flock) on ".pmh/lock", held by the task from before its first write
// until its end, so a second launcher process (or a second task) refuses instead of writing into
// the same folder at once. The lock ends with the object, or with the process however it ends.
// Errors: "install folder {} is in use by another launcher" (busy), or the file system's.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/base/error.hpp"

namespace quarvel::install {

inline constexpr std::string_view lock_file_name = "lock";

class InstallLock {
 public:
  InstallLock() = default;
  explicit InstallLock(int fd) : fd_(fd) {}
  InstallLock(InstallLock&& other) noexcept;
  InstallLock& operator=(InstallLock&& other) noexcept;
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;
  ~InstallLock();

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Creates ".pmh" when missing and takes the lock without waiting.
Result<InstallLock> lock_install_folder(const std::filesystem::path& install_dir);

}  // namespace quarvel::install
