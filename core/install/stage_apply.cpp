// The apply stage: the "apply" ticker while the apply step, running since the downloads stage,
// comes to its end, and its figures.
#include <fmt/format.h>

#include "core/install/install_run.hpp"

namespace quarvel::install {

asio::awaitable<Status> apply_stage(InstallRunPtr run) {
  // The apply step has been running since the downloads stage: its counters hold what it did
  // meanwhile.
  TickerHandle ticker = start_progress_ticker(
      run->ticker_env(),
      {std::string(phase_apply), run->apply_total, run->plan.files_to_write.size(),
       run->counters.apply_bytes, run->counters.apply_files});
  auto applied = co_await run->apply->join();
  co_await ticker.stop();
  run->apply.reset();
  // What the downloads and the apply step shared is done with: its memory (the board with the
  // budget's idle rooms and the download set, the list of files) goes before the finish reads the
  // index.
  run->plan.files_to_write = std::vector<std::size_t>();
  run->board.reset();
  run->apply_buffer.reset();
  if (!applied) {
    co_return fail(
        with_subject(std::move(applied.error()), fmt::format("apply {}", run->dir().string())));
  }
  run->figures.files_written = applied->files_written;
  run->figures.chunks_reused = applied->chunks_reused;
  co_return Status{};
}

}  // namespace quarvel::install
