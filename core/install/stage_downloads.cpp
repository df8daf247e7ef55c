// The downloads stage: the board, the apply step started beside the downloads, the "download"
// ticker and the source monitor, and the chunk downloads spread over the sources by their free
// request slots until every one has ended.
#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "core/async/join.hpp"
#include "core/install/apply_step.hpp"
#include "core/install/chunk_fetch.hpp"
#include "core/install/dispatch.hpp"
#include "core/install/install_run.hpp"

namespace quarvel::install {
namespace {

// What the download loop and its chunk downloads share (all on the serial runtime): the
// downloads not yet ended and the first failure.
struct Downloads {
  std::size_t running = 0;
  std::optional<Error> first_error;
};

// The first file to write that needs the chunk. Looked up only for a failed download, so the run
// holds no table of chunk to file.
std::string_view first_file_needing(const InstallRun& run, const records::HexDigest& hash) {
  for (const std::size_t i : run.plan.files_to_write) {
    for (const auto& chunk : run.release().files[i].chunks) {
      if (chunk.h == hash)
        return run.release().files[i].path;
    }
  }
  return {};
}

// One download, its failure named by the first file that needs its chunk; its end is recorded in
// the shared state and wakes the loop. An exception that escapes it is its failure ("download
// task: {}"), so that it stops the dispatch at once.
asio::awaitable<Status> download_for(InstallRunPtr run, records::Chunk chunk, std::size_t source,
                                     std::shared_ptr<Downloads> downloads) {
  // The end is told however the download ends, so the loop never waits for one that is gone.
  struct EndTold {
    Downloads& downloads;
    async::Notice& wake;
    ~EndTold() {
      --downloads.running;
      wake.notify();
    }
  } told{*downloads, *run->downloads_wake};
  Status done;
  try {
    auto download = chunk_task(run, chunk, source);
    done = co_await std::move(download);
    if (!done) {
      const std::string_view file = first_file_needing(*run, chunk.h);
      done = fail(with_subject(std::move(done.error()), fmt::format("download {}", file)));
    }
  } catch (...) {
    done = fail(escaped_error("download task", std::current_exception()));
  }
  if (!done && !downloads->first_error)
    downloads->first_error = done.error();
  co_return done;
}

// The apply step on a thread of its own, with what planning read when there are files to write.
Status start_apply(const InstallRunPtr& run) {
  std::optional<PlanReading> read;
  if (!run->plan.files_to_write.empty())
    read = std::exchange(run->reading, std::nullopt);
  auto started = async::ThreadTask<ApplyResult>::try_start(
      [run, read = std::move(read)]() mutable { return apply_staged(*run, std::move(read)); },
      "apply task");
  if (!started)
    return fail(std::move(started.error()));
  run->apply.emplace(std::move(*started));
  return {};
}

}  // namespace

asio::awaitable<Status> downloads_stage(InstallRunPtr run) {
  const EngineLimits& limits = run->limits();
  run->board = std::make_shared<ChunkBoard>(limits, ChunkSet(run->plan.chunks_to_download));
  run->apply_buffer = run->board->budget()->hold(limits.apply_write_buffer);
  // The apply step starts at once and takes chunks from the board as they arrive.
  if (auto s = start_apply(run); !s)
    co_return s;

  TickerHandle ticker = start_progress_ticker(
      run->ticker_env(),
      {std::string(phase_download), run->plan.bytes, run->plan.chunks_to_download.size(),
       run->counters.download_bytes, run->counters.download_chunks, /*rate_limited=*/true});
  run->stats = new_source_stats(run->context->sources.size(), limits);
  MonitorHandle monitor =
      start_source_monitor(run->executor, run->context->sources, run->context->control, run->stats,
                           ticker.stop_flag(), *run->env.health, limits);

  const auto cooling = [&sources = run->context->sources, &health = *run->env.health](
                           std::size_t i) { return health.cooling(sources[i]); };
  // The chunk queue: the plan's download list in its order, taken from the front. The loop starts
  // a chunk whenever a source has a free request slot (a request whose body is in frees it, before
  // its decode and hand-over) and wakes when a slot is freed or a download ends.
  const std::vector<records::Chunk>& queue = run->plan.chunks_to_download;
  std::size_t queued = 0;
  async::JoinSet<void> joined;
  auto downloads = std::make_shared<Downloads>();
  // An end that failed (a failure to join included) is the run's first error unless one came
  // before it.
  const auto record = [&downloads](Status ended) {
    if (!ended && !downloads->first_error)
      downloads->first_error = std::move(ended.error());
  };
  for (;;) {
    while (!downloads->first_error && queued < queue.size() && !run->apply->finished()) {
      const auto source = choose_source(*run->stats, cooling);
      if (!source)
        break;
      (*run->stats)[*source].in_flight.fetch_add(1);
      ++downloads->running;
      joined.spawn(run->executor, download_for(run, queue[queued++], *source, downloads),
                   "download task");
    }
    if (downloads->running == 0)
      break;
    co_await run->downloads_wake->wait();
    // The ends so far are taken at once: a release of many small files has one per chunk.
    while (auto ended = joined.try_next())
      record(std::move(*ended));
  }
  // Every download has ended.
  while (auto ended = co_await joined.next())
    record(std::move(*ended));

  board_finish(*run->board, downloads->first_error.has_value());
  co_await ticker.stop();
  co_await monitor.stop();
  // The list and the statistics are done with; the set stays for the apply step.
  run->plan.chunks_to_download = std::vector<records::Chunk>();
  run->stats.reset();

  if (downloads->first_error) {
    // The download's failure is the run's: the board told the apply step to stop, so its end (a
    // stop or a failure the download caused) adds nothing.
    (void)co_await run->apply->join();
    co_return fail(std::move(*downloads->first_error));
  }
  co_return Status{};
}

}  // namespace quarvel::install
