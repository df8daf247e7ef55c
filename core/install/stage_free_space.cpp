// The free-space stage: room on the install folder's volume for the largest file to write, the raw
// bytes to download and the margin.
#include <fmt/format.h>

#include "core/install/dispatch.hpp"
#include "core/install/install_run.hpp"

namespace quarvel::install {

asio::awaitable<Status> free_space_stage(InstallRunPtr run) {
  // A volume that cannot say is not checked.
  if (auto free = disk_free_space(run->dir())) {
    const std::uint64_t margin = run->limits().free_space_margin;
    if (!fits_free_space(run->largest_file, run->plan.raw_bytes, margin, *free)) {
      // The message stays the page's code; the cause names the folder and the figures.
      co_return fail(Error("disk-full", ErrorKind::disk_full)
                         .caused_by(fmt::format("{} bytes free in {}, needed: largest file {} + "
                                                "download {} + margin {}",
                                                *free, run->dir().string(), run->largest_file,
                                                run->plan.raw_bytes, margin)));
    }
  }
  co_return Status{};
}

}  // namespace quarvel::install
