// The install folder's lock: one update or repair at a time per folder, across processes.
//
// An exclusive advisory lock (flock) on ".pmh/lock", held by the task from before its first write
// until its end, so a second launcher process (or a second task) refuses instead of writing into
// the same folder at once. The lock ends with the object, or with the process however it ends.
// Errors: "install folder {} is in use by another launcher" (busy), or the file system's.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "core/base/error.hpp"

namespace quarvel::platform {
class File;
}  // namespace quarvel::platform

namespace quarvel::install {

inline constexpr std::string_view lock_file_name = "lock";

class InstallLock {
 public:
  InstallLock();
  explicit InstallLock(platform::File file);
  InstallLock(InstallLock&& other) noexcept;
  InstallLock& operator=(InstallLock&& other) noexcept;
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;
  ~InstallLock();

  bool held() const { return file_ != nullptr; }

 private:
  std::unique_ptr<platform::File> file_;  // the open lock file; closing it releases the lock
};

// Creates ".pmh" when missing and takes the lock without waiting.
Result<InstallLock> lock_install_folder(const std::filesystem::path& install_dir);

}  // namespace quarvel::install
