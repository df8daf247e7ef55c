// The free-space stage: room on the install folder's volume for the largest file to write, the raw
// bytes to download and the margin.
#include "core/install/dispatch.hpp"
#include "core/install/install_run.hpp"

namespace quarvel::install {

asio::awaitable<Status> free_space_stage(InstallRunPtr run) {
  // A volume that cannot say is not checked.
  if (auto free = disk_free_space(run->dir())) {
    if (!fits_free_space(run->largest_file, run->plan.raw_bytes, run->limits().free_space_margin,
                         *free)) {
      co_return fail(ErrorKind::disk_full, "disk-full");
    }
  }
  co_return Status{};
}

}  // namespace quarvel::install
