// The install folder's lock: an exclusive lock on ".pmh/lock", through the platform's File handle,
// never opened through a link.
#include <utility>

#include "core/install/install_lock.hpp"
#include "core/install/layout.hpp"
#include "core/platform/file.hpp"

namespace quarvel::install {

InstallLock::InstallLock() = default;

InstallLock::InstallLock(platform::File file)
    : file_(std::make_unique<platform::File>(std::move(file))) {}

InstallLock::InstallLock(InstallLock&& other) noexcept = default;

InstallLock& InstallLock::operator=(InstallLock&& other) noexcept = default;

// Closing the last descriptor of the lock file releases the lock.
InstallLock::~InstallLock() = default;

Result<InstallLock> lock_install_folder(const std::filesystem::path& install_dir) {
  if (auto s = create_meta_dir(install_dir); !s)
    return fail(std::move(s.error()));
  const std::filesystem::path path = meta_dir(install_dir) / lock_file_name;
  auto file = platform::File::open(
      path, {.access = platform::Access::read_write, .create = platform::Create::if_missing});
  if (!file)
    return fail(std::move(file.error()));
  auto locked = file->try_lock_exclusive();
  if (!locked)
    return fail(std::move(locked.error()));
  if (!*locked) {
    return fail(ErrorKind::busy, "install folder {} is in use by another launcher",
                install_dir.string());
  }
  return InstallLock(std::move(*file));
}

}  // namespace quarvel::install
