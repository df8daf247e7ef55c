// The install run: one install folder brought to the state one release manifest describes, as a
// table of stages over one run state.
//
// InstallRun owns everything one run holds: its inputs (the context, the release, the progress
// sink, the engine's environment and the serial executor), what the stages make and hand on (the
// plan and what planning read, the chunk board with the run's byte budget, the download set, the
// four counters, the per-source statistics, the apply step's thread) and the figures that become
// the run's TaskStats. Every stage is one function of one shape, run in the order of the table
// below; a stage's failure ends the run with that error. What a stage made only for itself or for
// the stages before the next one is released at the end of the stage that used it last, so the
// run holds at each moment only what is still to be used.
//
//   stage       file                  what it does                              releases at its end
//   plan        stage_plan.cpp        product check, staging folder, source     the plan's work
//                                     list, the "prepare" record, the plan on   (kept: the plan,
//                                     the blocking pool, the chunks the folder  what it read)
//                                     already holds in place or in a ".part"
//   free space  stage_free_space.cpp  room for the largest file, the raw bytes  -
//                                     to download and the margin
//   downloads   stage_downloads.cpp   the board, the apply step on a thread of  the download list,
//                                     its own, the "download" ticker, the       the statistics
//                                     source monitor and the chunk downloads
//                                     (spread over the sources by their free
//                                     slots) until every download has ended
//   apply       stage_apply.cpp       the "apply" ticker until the apply step   the board, its
//                                     has ended, its figures                    budget, the
//                                                                               download set
//   finish      stage_finish.cpp      stale files removed, one flush of the     the index, what
//                                     install folder's file system, the index   planning read
//                                     compacted and installed.json written
//                                     (atomic writes), the staging area removed
//
// The first download error stops dispatching; the downloads stage then ends only after every
// download and the apply step have ended. A failed run leaves the staging area, the journal and
// the old installed.json for the next run, so the previous installation stays whole and playable.
//
// Threads: the stages and the chunk downloads run on the serial runtime; the apply step reads the
// run state from its own thread. What the apply step reads (context, release, env, executor, the
// plan's files to write, the download set, the board, the counters) is set before it starts and
// not changed until it has ended; the counters and the statistics are atomics. The run state is
// shared (InstallRunPtr): each chunk download and the apply thread hold it, so it outlives a run
// dropped while they still run. Writes no log line of its own. Errors: "this build is not
// QUARVEL" (wrong_product), "no build host" (invalid), "plan task: {}", "disk-full" (disk_full,
// the free and needed bytes and the folder below it), the first download error, the apply step's
// error, the index's or installed.json's write error.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/executors.hpp"
#include "core/async/notice.hpp"
#include "core/async/thread_task.hpp"
#include "core/base/error.hpp"
#include "core/install/apply_step.hpp"
#include "core/install/byte_budget.hpp"
#include "core/install/chunk_board.hpp"
#include "core/install/engine_env.hpp"
#include "core/install/install_context.hpp"
#include "core/install/plan.hpp"
#include "core/install/progress.hpp"
#include "core/install/progress_ticker.hpp"
#include "core/install/source_monitor.hpp"
#include "core/records/manifest.hpp"

namespace quarvel::install {

// The run's four counters (the tickers read them): download bytes and chunks, grown by the chunk
// downloads; apply bytes and files, grown by the apply step.
struct RunCounters {
  Counter download_bytes = new_counter();
  Counter download_chunks = new_counter();
  Counter apply_bytes = new_counter();
  Counter apply_files = new_counter();
};

struct InstallRun {
  // --- Given by run_install (or a test), fixed for the whole run.
  InstallContextPtr context;
  records::SharedManifest manifest;  // never null; read, never changed
  ProgressSink sink;
  EngineEnv env;
  async::SerialExecutor executor;

  // --- Made by the plan stage.
  InstallPlan plan;
  // What planning read, for the apply step (which starts from it) or, when there is nothing to
  // write, for the finish stage.
  std::optional<PlanReading> reading;
  // The installed paths the release drops, for the finish stage.
  std::vector<std::string> dropped;
  std::uint64_t largest_file = 0;  // of the files to write
  std::uint64_t apply_total = 0;   // bytes of the files to write

  // --- Made by the downloads stage; read by the apply step until it has ended.
  // The board holds the download set (ChunkBoard::listed): every listed hash, whatever put it on
  // the list.
  ChunkBoardPtr board;
  BudgetLease apply_buffer;  // the apply step's write buffer, inside the budget
  RunCounters counters;
  SourceStatsList stats;
  // Given whenever a request slot is freed or a download ends.
  std::shared_ptr<async::Notice> downloads_wake = std::make_shared<async::Notice>();
  std::optional<async::ThreadTask<ApplyResult>> apply;

  // --- The figures of the run (TaskStats), filled in by the stages.
  TaskStats figures;

  const records::Manifest& release() const { return *manifest; }
  const std::filesystem::path& dir() const { return context->install_dir; }
  TaskControl& control() const { return *context->control; }
  const EngineLimits& limits() const { return env.limits; }
  TickerEnv ticker_env() const { return {executor, context->control, sink, env.limits, env.now}; }
};

using InstallRunPtr = std::shared_ptr<InstallRun>;

// A run state with its inputs and nothing made yet.
InstallRunPtr make_install_run(InstallContextPtr context, records::SharedManifest manifest,
                               ProgressSink sink, EngineEnv env, async::SerialExecutor executor);

// The shape of every stage: it reads and fills the run state, and fails the run with its error.
using InstallStage = asio::awaitable<Status> (*)(InstallRunPtr run);

asio::awaitable<Status> plan_stage(InstallRunPtr run);
asio::awaitable<Status> free_space_stage(InstallRunPtr run);
asio::awaitable<Status> downloads_stage(InstallRunPtr run);
asio::awaitable<Status> apply_stage(InstallRunPtr run);
asio::awaitable<Status> finish_stage(InstallRunPtr run);

struct InstallStageEntry {
  std::string_view name;
  InstallStage run;
};

// The stages in the order they run.
inline constexpr std::array<InstallStageEntry, 5> install_stages{{
    {"plan", &plan_stage},
    {"free space", &free_space_stage},
    {"downloads", &downloads_stage},
    {"apply", &apply_stage},
    {"finish", &finish_stage},
}};

// A stage's failure named by its subject ("plan {folder}", "download {file}", ...). A cancel is the
// player's, not the subject's: it stays as it is.
Error with_subject(Error error, std::string_view subject);

// Free bytes this user may use on the volume holding the install folder.
Result<std::uint64_t> disk_free_space(const std::filesystem::path& install_dir);

// Runs every stage over a new run state on the awaiting coroutine's serial executor. manifest is
// the release to install, never null; it is read, never changed, and held until the run (and its
// apply thread) has ended.
asio::awaitable<Result<TaskStats>> run_install(InstallContextPtr context,
                                               records::SharedManifest manifest, ProgressSink sink,
                                               EngineEnv env);

}  // namespace quarvel::install
