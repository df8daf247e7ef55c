// The plan stage: the checks before anything is read, the "prepare" record, and the plan on the
// blocking pool with the chunks the folder already holds taken off the download list.
#include <fmt/format.h>

#include <algorithm>

#include "core/async/on_pool.hpp"
#include "core/install/assembly.hpp"
#include "core/install/install_run.hpp"
#include "core/install/layout.hpp"
#include "core/install/placed_check.hpp"
#include "core/platform/process.hpp"
#include "core/records/manifest_check.hpp"

namespace quarvel::install {

asio::awaitable<Status> plan_stage(InstallRunPtr run) {
  const records::Manifest& manifest = run->release();
  if (auto product = records::check_product(manifest); !product)
    co_return fail(std::move(product.error()));
  if (auto s = create_real_folders(run->dir(), std::filesystem::path(meta_folder_name) /
                                                   staging_folder_name / staged_chunks_folder_name);
      !s) {
    co_return fail(std::move(s.error()));
  }
  if (run->context->sources.empty())
    co_return fail(ErrorKind::invalid, "no build host");

  TaskProgress prepare;
  prepare.kind = std::string(phase_prepare);
  prepare.total_files = manifest.files.size();
  prepare.paused = run->control().paused();
  run->sink(prepare);

  auto plan_work = [dir = run->dir(), manifest = run->manifest, limits = run->limits()] {
    std::pair<InstallPlan, PlanReading> out;
    out.first = plan_install_reading(dir, *manifest, out.second, limits);
    drop_placed_chunks(dir, *manifest, limits, out.first, out.second.index);
    recheck_part_chunks(dir, *manifest, limits.max_chunk_bytes, out.first);
    // The release's text and what reading it took are gone by now, as is the plan's own work.
    platform::return_free_memory();
    return out;
  };
  auto planned =
      co_await async::on_pool(run->env.blocking, std::move(plan_work), "plan task", run->control());
  if (!planned) {
    co_return fail(
        with_subject(std::move(planned.error()), fmt::format("plan {}", run->dir().string())));
  }
  run->plan = std::move(planned->first);
  // The installed paths the release drops go to the finish stage either way, as installed.json is
  // its own to change; the rest of what planning read goes on to the apply step, which starts from
  // it, or, with nothing to place (then nothing appends to the journal before the finish), to the
  // finish stage.
  run->dropped = std::move(planned->second.dropped);
  run->reading.emplace(std::move(planned->second));

  for (const std::size_t i : run->plan.files_to_write) {
    run->largest_file = std::max(run->largest_file, manifest.files[i].size);
    run->apply_total += manifest.files[i].size;
  }
  run->figures.chunks_downloaded = run->plan.chunks_to_download.size();
  run->figures.bytes_downloaded = run->plan.bytes;
  co_return Status{};
}

}  // namespace quarvel::install
