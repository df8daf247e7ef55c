// A child process that runs one install run, for the kill-and-resume tests:
//   install_child INSTALL_DIR MANIFEST_FILE RATE_LIMIT SOURCE...
// QUARVEL_TEST_SYNC_GROUP_BYTES, when set, bounds the apply step's durable groups to that many
// bytes, so a kill can land inside many groups of one run. QUARVEL_TEST_BOARD_BYTES, when set, is
// the board's memory cap, so most chunks of a large file are placed in it directly.
// QUARVEL_TEST_MEMORY_BUDGET, when set, is the run's byte budget (what it may hold in memory), and
// QUARVEL_TEST_WRITE_BUFFER the apply step's write buffer (held from that budget).
// QUARVEL_TEST_STATS_FILE, when set, receives the run's TaskStats on success: "filesWritten
// chunksDownloaded bytesDownloaded chunksReused filesDeleted" as five numbers on one line.
// Exit 0 when the run succeeded, 1 with the error on standard error otherwise, 2 for bad usage.
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/async/async.hpp"
#include "core/install/install_run.hpp"
#include "core/install/stale_temporaries.hpp"
#include "core/records/manifest.hpp"
#include "tests/core/install/release_fixture.hpp"

int main(int argc, char** argv) {
  using namespace quarvel;
  if (argc < 5) {
    fmt::print(stderr, "usage: install_child INSTALL_DIR MANIFEST_FILE RATE_LIMIT SOURCE...\n");
    return 2;
  }
  auto manifest = records::load_manifest_file(argv[2]);
  if (!manifest) {
    fmt::print(stderr, "install_child: {}\n", manifest.error().full_text());
    return 2;
  }
  std::vector<std::string> sources(argv + 4, argv + argc);
  auto control = std::make_shared<install::TaskControl>(std::strtoull(argv[3], nullptr, 10));
  quarvel::testing::EngineRuntime runtime;
  // Children run beside whole suites. A deadline that passed only because the machine was loaded
  // would send a second request for a chunk, which the tests that start them count as a fault.
  net::Timings timings = quarvel::testing::test_timings(120'000);
  timings.answer_deadline = std::chrono::seconds(30);
  timings.read_deadline = std::chrono::seconds(30);
  auto context = quarvel::testing::make_context(argv[1], std::move(sources),
                                                quarvel::testing::test_client(timings), control);
  install::EngineLimits limits = quarvel::testing::test_limits();
  if (const char* group = std::getenv("QUARVEL_TEST_SYNC_GROUP_BYTES"))
    limits.sync_group_bytes = std::strtoull(group, nullptr, 10);
  if (const char* board = std::getenv("QUARVEL_TEST_BOARD_BYTES"))
    limits.board_memory_cap = std::strtoull(board, nullptr, 10);
  if (const char* inline_bytes = std::getenv("QUARVEL_TEST_INLINE_DECODE_BYTES"))
    limits.inline_decode_bytes = std::strtoull(inline_bytes, nullptr, 10);
  if (const char* budget = std::getenv("QUARVEL_TEST_MEMORY_BUDGET"))
    limits.memory_budget = std::strtoull(budget, nullptr, 10);
  if (const char* buffer = std::getenv("QUARVEL_TEST_WRITE_BUFFER"))
    limits.apply_write_buffer = std::strtoull(buffer, nullptr, 10);
  // As the task that takes the folder does before its run: what killed atomic writes left goes.
  (void)install::remove_stale_temporaries(argv[1]);
  auto stats = quarvel::testing::run_install_now(runtime, context, *manifest, {}, limits);
  if (!stats) {
    fmt::print(stderr, "install_child: {}\n", stats.error().full_text());
    return 1;
  }
  if (const char* file = std::getenv("QUARVEL_TEST_STATS_FILE")) {
    quarvel::testing::write_text(
        file, fmt::format("{} {} {} {} {}\n", stats->files_written, stats->chunks_downloaded,
                          stats->bytes_downloaded, stats->chunks_reused, stats->files_deleted));
  }
  return 0;
}
