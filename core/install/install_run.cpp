// The install run's steps: checks, plan, free space, downloads beside the apply step, deletions,
// index compaction, installed.json and the staging folder's removal.
#include "core/install/install_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/this_coro.hpp>
#include <future>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "core/async/async.hpp"
#include "core/install/apply_step.hpp"
#include "core/install/assembly.hpp"
#include "core/install/chunk_board.hpp"
#include "core/install/chunk_fetch.hpp"
#include "core/install/dispatch.hpp"
#include "core/install/layout.hpp"
#include "core/install/local_index.hpp"
#include "core/install/placed_check.hpp"
#include "core/install/plan.hpp"
#include "core/install/source_monitor.hpp"
#include "core/install/tree_removal.hpp"
#include "core/net/source_health.hpp"
#include "core/platform/dir.hpp"
#include "core/platform/files.hpp"
#include "core/platform/process.hpp"
#include "core/records/manifest_check.hpp"
#include "core/text/safe_path.hpp"

namespace quarvel::install {
namespace {

// Removes the game file at a manifest path without following a link on the way: each folder is
// opened below the last one by descriptor (O_NOFOLLOW), and the file is removed there (a link at
// the end is removed itself, never what it points at). False when anything fails.
bool remove_game_file(const std::filesystem::path& install_dir, std::string_view manifest_path) {
  if (!text::is_safe_manifest_path(manifest_path))
    return false;
  const std::size_t slash = manifest_path.rfind('/');
  const std::string_view folder =
      slash == std::string_view::npos ? std::string_view() : manifest_path.substr(0, slash);
  const std::string_view name =
      slash == std::string_view::npos ? manifest_path : manifest_path.substr(slash + 1);
  auto root = platform::Dir::open(install_dir, true);
  if (!root)
    return false;
  auto dir = root->walk(folder);
  return dir && dir->remove_file(name);
}

// Removes the staging area through descriptors (a failure only leaves it behind).
void remove_staging(const std::filesystem::path& install_dir) {
  auto meta = platform::Dir::open(install_dir / meta_folder_name);
  if (meta)
    (void)remove_tree(*meta, staging_folder_name);  // left behind, the next run reuses or clears it
}

// A stage's failure named by its subject. A cancel is the player's, not the subject's: it stays
// as it is.
Error with_subject(Error error, std::string_view subject) {
  if (error.kind() == ErrorKind::cancelled)
    return error;
  return std::move(error).wrap(std::string(subject));
}

// What the download loop and its chunk tasks share (all on the serial runtime, apart from the
// wake-up): the tasks not yet ended, the first failure, and the wake-up given whenever a request
// slot is freed or a task ends.
struct Downloads {
  std::size_t running = 0;
  std::optional<Error> first_error;
  std::shared_ptr<async::Notice> wake = std::make_shared<async::Notice>();
};

// The first file to write that needs the chunk. Looked up only for a failed download, so the run
// holds no table of chunk to file.
std::string_view first_file_needing(const records::Manifest& manifest,
                                    const std::vector<std::size_t>& files_to_write,
                                    const records::HexDigest& hash) {
  for (const std::size_t i : files_to_write) {
    for (const auto& chunk : manifest.files[i].chunks) {
      if (chunk.h == hash)
        return manifest.files[i].path;
    }
  }
  return {};
}

// One download, its failure named by the first file that needs its chunk; its end is recorded in
// the shared state and wakes the loop. An exception that escapes it is its failure
// ("download task: {}"), so that it stops the dispatch at once. manifest and files_to_write
// outlive every download: the run awaits them all.
asio::awaitable<Status> download_for(asio::awaitable<Status> download,
                                     const records::Manifest& manifest,
                                     const std::vector<std::size_t>& files_to_write,
                                     records::HexDigest hash,
                                     std::shared_ptr<Downloads> downloads) {
  // The end is told however the task ends, so the loop never waits for a task that is gone.
  struct EndTold {
    Downloads& downloads;
    ~EndTold() {
      --downloads.running;
      downloads.wake->notify();
    }
  } told{*downloads};
  Status done;
  try {
    done = co_await std::move(download);
    if (!done) {
      const std::string_view file = first_file_needing(manifest, files_to_write, hash);
      done = fail(with_subject(std::move(done.error()), fmt::format("download {}", file)));
    }
  } catch (...) {
    done = fail(escaped_error("download task", std::current_exception()));
  }
  if (!done && !downloads->first_error)
    downloads->first_error = done.error();
  co_return done;
}

// One flush of the file system holding the install folder: the last group's moves, the
// removals of stale files (this run's and those of an earlier run that never reached the disk)
// and every folder made for the release.
Status flush_install_folder(const std::filesystem::path& dir) {
  auto root = platform::Dir::open(dir, true);
  if (!root)
    return fail(std::move(root.error()).wrap("flush {}", dir.string()));
  if (auto s = root->sync_file_system(); !s)
    return fail(std::move(s.error()).wrap("flush {}", dir.string()));
  return {};
}

// The last step's two files: the compacted index and installed.json are written and flushed side by
// side (a large release's texts take about as long as their flushes), then put in place in the
// run's order, the index first: a failure of the compaction leaves installed.json as it was.
Status write_index_and_release(const std::filesystem::path& dir, const LocalIndex& index,
                               const records::Manifest& manifest) {
  const std::filesystem::path release_file = installed_manifest_path(dir);
  auto text = records::ManifestText::of(manifest);
  if (!text)
    return fail(std::move(text.error()).wrap("write {}", release_file.string()));
  auto prepare_release = [&]() -> Result<platform::AtomicFile> {
    auto file = platform::AtomicFile::create(release_file);
    if (!file)
      return file;
    Status written;
    text->write([&](std::string_view piece) {
      if (written)
        written = file->write(piece);
      return static_cast<bool>(written);
    });
    if (written)
      written = file->flush();
    if (!written)
      return fail(std::move(written.error()));
    return file;
  };
  // Without a thread of its own the release's file is prepared after the index's.
  std::future<Result<platform::AtomicFile>> beside;
  try {
    beside = std::async(std::launch::async, prepare_release);
  } catch (const std::system_error&) {
  }
  auto snapshot = SnapshotWriter::open(dir, index);
  Status flushed = snapshot ? snapshot->flush() : fail(std::move(snapshot.error()));
  std::optional<Result<platform::AtomicFile>> release;
  if (beside.valid())
    release.emplace(beside.get());
  if (!flushed)
    return flushed;
  if (auto s = std::move(*snapshot).commit(); !s)
    return s;
  if (!release)
    release.emplace(prepare_release());
  if (!*release)
    return fail(std::move(release->error()));
  return std::move(**release).commit();
}

}  // namespace

Result<std::uint64_t> disk_free_space(const std::filesystem::path& install_dir) {
  return platform::free_space(install_dir);
}

asio::awaitable<Result<TaskStats>> run_install(InstallContextPtr context,
                                               records::SharedManifest target, ProgressSink sink,
                                               EngineEnv env) {
  // The release is shared, never copied: the apply step's inputs hold it (with the apply thread,
  // which may outlive a dropped run) and every step reads it there.
  auto apply_inputs = std::make_shared<ApplyInputs>();
  apply_inputs->manifest = std::move(target);
  const records::Manifest& manifest = *apply_inputs->manifest;
  const EngineLimits& limits = env.limits;
  const std::filesystem::path& dir = context->install_dir;
  const TaskControlPtr& control = context->control;
  auto executor = co_await asio::this_coro::executor;

  if (auto product = records::check_product(manifest); !product)
    co_return fail(std::move(product.error()));
  if (auto s = create_real_folders(dir, std::filesystem::path(meta_folder_name) /
                                            staging_folder_name / staged_chunks_folder_name);
      !s) {
    co_return fail(std::move(s.error()));
  }
  if (context->sources.empty())
    co_return fail(ErrorKind::invalid, "no build host");

  TaskProgress prepare;
  prepare.kind = std::string(phase_prepare);
  prepare.total_files = manifest.files.size();
  prepare.paused = control->paused();
  sink(prepare);

  auto plan_work = [dir, &manifest, &limits] {
    std::pair<InstallPlan, PlanReading> out;
    out.first = plan_install_reading(dir, manifest, out.second, limits);
    drop_placed_chunks(dir, manifest, limits, out.first, out.second.index);
    recheck_part_chunks(dir, manifest, limits.max_chunk_bytes, out.first);
    // The release's text and what reading it took are gone by now, as is the plan's own work.
    platform::return_free_memory();
    return out;
  };
  auto planned = co_await async::on_pool(env.blocking, std::move(plan_work), "plan task", *control);
  if (!planned)
    co_return fail(with_subject(std::move(planned.error()), fmt::format("plan {}", dir.string())));
  InstallPlan plan = std::move(planned->first);
  // What the plan read goes on to the apply step, which starts from it, or, with nothing to place
  // (then nothing appends to the journal before the last step), to the last step; the installed
  // paths the target drops go to the last step either way, as installed.json is its own to change.
  std::vector<std::string> dropped = std::move(planned->second.dropped);
  std::optional<PlanReading> unchanged;
  std::optional<PlanReading> for_apply;
  if (plan.files_to_write.empty())
    unchanged.emplace(std::move(planned->second));
  else
    for_apply.emplace(std::move(planned->second));

  std::uint64_t largest = 0;
  std::uint64_t apply_total = 0;
  for (const std::size_t i : plan.files_to_write) {
    largest = std::max(largest, manifest.files[i].size);
    apply_total += manifest.files[i].size;
  }
  if (auto free = disk_free_space(dir)) {
    if (!fits_free_space(largest, plan.raw_bytes, limits.free_space_margin, *free))
      co_return fail(ErrorKind::disk_full, "disk-full");
  }

  // The apply step starts at once and takes chunks from the board as they arrive.
  auto board = std::make_shared<ChunkBoard>(limits);
  // The apply step's write buffer is part of what the run holds in memory.
  BudgetLease apply_buffer = board->budget()->hold(limits.apply_write_buffer);
  Counter apply_bytes = new_counter();
  Counter apply_files = new_counter();
  apply_inputs->context = context;
  apply_inputs->files_to_write = plan.files_to_write;
  // Every listed hash, whatever put it on the list (the plan, a ".part"'s holes, a file in place
  // that failed its hash): the apply step waits for these and never fetches them itself.
  apply_inputs->download_set.reserve(plan.chunks_to_download.size());
  for (const auto& chunk : plan.chunks_to_download)
    apply_inputs->download_set.insert(chunk.h);
  apply_inputs->board = board;
  apply_inputs->apply_bytes = apply_bytes;
  apply_inputs->apply_files = apply_files;
  apply_inputs->runtime = executor;
  apply_inputs->env = env;
  auto apply = async::ThreadTask<ApplyResult>::start(
      [inputs = apply_inputs, read = std::move(for_apply)]() mutable {
        return apply_staged(*inputs, std::move(read));
      },
      "apply task");

  Counter download_bytes = new_counter();
  Counter download_chunks = new_counter();
  TickerHandle download_ticker = start_progress_ticker(
      executor, control, std::string(phase_download), plan.bytes, plan.chunks_to_download.size(),
      download_bytes, download_chunks, sink, limits, env.now);
  SourceStatsList stats = new_source_stats(context->sources.size(), limits);
  MonitorHandle monitor = start_source_monitor(executor, context->sources, control, stats,
                                               download_ticker.stop_flag(), *env.health, limits);

  const auto cooling = [&sources = context->sources, &health = *env.health](std::size_t i) {
    return health.cooling(sources[i]);
  };
  // The chunk queue: the plan's download list in its order, taken from the front.
  const std::vector<records::Chunk>& queue = plan.chunks_to_download;
  std::size_t queued = 0;
  // The loop starts a chunk whenever a source has a free request slot (a request whose body is in
  // frees it, before its decode and hand-over) and wakes when a slot is freed or a task ends.
  async::JoinSet<void> joined;
  auto downloads = std::make_shared<Downloads>();
  for (;;) {
    while (!downloads->first_error && queued < queue.size() && !apply.finished()) {
      const auto source = choose_source(*stats, cooling);
      if (!source)
        break;
      (*stats)[*source].in_flight.fetch_add(1);
      ++downloads->running;
      const records::Chunk& chunk = queue[queued++];
      joined.spawn(executor,
                   download_for(chunk_task(context, chunk, download_bytes, stats, board,
                                           download_chunks, *source, env, downloads->wake),
                                manifest, plan.files_to_write, chunk.h, downloads),
                   "download task");
    }
    if (downloads->running == 0)
      break;
    co_await downloads->wake->wait();
  }
  // Every task has ended; a failure to join is recorded like any other.
  while (auto ended = co_await joined.next()) {
    if (!*ended && !downloads->first_error)
      downloads->first_error = std::move(ended->error());
  }
  std::optional<Error> first_error = std::move(downloads->first_error);

  board_finish(*board, first_error.has_value());
  co_await download_ticker.stop();
  co_await monitor.stop();

  if (first_error) {
    // The download's failure is the run's: the board told the apply step to stop, so its end
    // (a stop or a failure the download caused) adds nothing.
    (void)co_await apply.join();
    co_return fail(std::move(*first_error));
  }

  TickerHandle apply_ticker = start_progress_ticker(
      executor, control, std::string(phase_apply), apply_total, plan.files_to_write.size(),
      apply_bytes, apply_files, sink, limits, env.now);
  auto applied = co_await apply.join();
  co_await apply_ticker.stop();
  if (!applied)
    co_return fail(with_subject(std::move(applied.error()), fmt::format("apply {}", dir.string())));

  TaskStats stats_out;
  stats_out.files_written = applied->files_written;
  stats_out.chunks_reused = applied->chunks_reused;
  stats_out.chunks_downloaded = plan.chunks_to_download.size();
  stats_out.bytes_downloaded = plan.bytes;
  // What the downloads and the apply step shared is done with: its memory (the board with the
  // budget's idle rooms, the download list and set) goes before the last step reads the index.
  plan = InstallPlan();
  apply_inputs->download_set = decltype(apply_inputs->download_set)();
  apply_inputs->files_to_write = std::vector<std::size_t>();
  apply_inputs->board.reset();
  board.reset();
  apply_buffer.reset();

  // The rest is blocking file work; it runs on the pool.
  auto finish_work = [dir, &manifest, &stats_out, &unchanged, &dropped]() -> Status {
    // The downloads' buffers and sets went with the apply step.
    platform::return_free_memory();
    LocalIndex index = unchanged ? std::move(unchanged->index) : load_index(dir);
    unchanged.reset();
    for (const auto& path : stale_files(std::move(dropped), manifest, index)) {
      if (remove_game_file(dir, path))
        ++stats_out.files_deleted;
    }
    drop_unlisted_entries(index, manifest);
    // What the new records name is in place, and what they leave out is gone, durably, before
    // either record is committed (a power cut after the commit must not bring a removed file of
    // the old release back beside an installed.json that no longer lists it).
    if (auto s = flush_install_folder(dir); !s)
      return s;
    if (auto s = write_index_and_release(dir, index, manifest); !s)
      return s;
    index = LocalIndex();
    remove_staging(dir);
    platform::return_free_memory();
    return {};
  };
  // Not cancelled in the queue: once every file is applied, installed.json records them.
  auto finished = co_await async::on_pool(env.blocking, std::move(finish_work), "finish task");
  if (!finished)
    co_return fail(std::move(finished.error()));
  co_return stats_out;
}

}  // namespace quarvel::install
