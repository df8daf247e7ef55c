// The downloaded package on its way to replacing the program file.
//
// The package is written into a new temporary file beside the program file (same folder, so the
// final rename is atomic), created exclusively and owner-only (0600). Installing gives it the
// program file's permission bits, flushes it, renames it over the program file and flushes the
// folder. The program file itself is never opened, so a running program (ETXTBSY) is no obstacle
// and a failure at any step leaves it untouched, same content and same inode. The temporary file
// is removed whenever it is not installed. Blocking file work: for a blocking thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/base/error.hpp"
#include "core/platform/dir.hpp"
#include "core/platform/file.hpp"

namespace quarvel::update {

// Fails (invalid) unless target is a regular file and not a link.
Status check_install_target(const std::filesystem::path& target);

class PackageFile {
 public:
  // A new temporary file ".{name}.update.{pid}.{n}" beside target. Errors are io or disk_full.
  static Result<PackageFile> create_beside(const std::filesystem::path& target);

  PackageFile(PackageFile&& other) noexcept;
  PackageFile& operator=(PackageFile&&) = delete;
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;
  // Removes the temporary file unless it was installed.
  ~PackageFile();

  Status write(std::string_view bytes);
  // Replaces target by the file as described above; afterwards the temporary name is gone.
  Status install_over(const std::filesystem::path& target);

  const std::filesystem::path& path() const { return path_; }

 private:
  PackageFile(std::filesystem::path path, platform::Dir folder, platform::File file)
      : path_(std::move(path)), folder_(std::move(folder)), file_(std::move(file)) {}
  void discard();

  std::filesystem::path path_;
  platform::Dir folder_;  // the folder that holds it
  platform::File file_;
  bool done_ = false;  // installed or removed
};

}  // namespace quarvel::update
