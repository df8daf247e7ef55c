// Pause and resume of a real install run, many times and at varied points (before the first
// request, after the first bytes, while downloads wait for room in the byte budget, while every
// request slot is taken, during the rate limiter's sleeps and the pause between two rounds):
// every run still ends by itself with the release in place, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/install/install_run.hpp"
#include "tests/core/install/release_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace quarvel::install {
namespace {

using namespace std::chrono_literals;
using testing::Fault;
using testing::ReleaseFiles;
using testing::Source;

// How long one run may take before it counts as hung: far beyond what a run of these releases
// needs on a loaded machine under a sanitizer (a few seconds), so only a run that waits for
// something that never comes reaches it.
constexpr auto run_bound = 120s;
// After the bound the run is cancelled; a run that does not end then either is stuck in a wait
// that even a cancel does not reach.
constexpr auto cancel_bound = 30s;
// The pauser's cycles per run at most (each a run spell and a pause).
constexpr int max_cycles = 60;
// The cycles whose pause is longer than the test client's read deadline (1.5 s).
constexpr int long_pause_cycles[] = {3};

// Many small files and one file of several chunks.
ReleaseFiles mixed_release(std::size_t big_bytes, std::uint32_t seed) {
  ReleaseFiles files;
  files["game.bin"] = testing::noise_bytes(big_bytes, seed);
  for (int i = 0; i < 24; ++i) {
    files["data/part" + std::to_string(i) + ".pak"] =
        testing::release_bytes(1024 + static_cast<std::size_t>(i) * 1500, seed + 10 + i);
  }
  files["readme.txt"] = "paused and resumed\n";
  return files;
}

// Chunk files answered after a short delay, so requests stay open and every slot is taken while
// the pauser runs.
nlohmann::json slow_heads(nlohmann::json script, int delay_ms) {
  for (auto& [path, route] : script["routes"].items()) {
    if (!testing::chunk_hash_of(path).empty())
      route["head_delay_ms"] = delay_ms;
  }
  return script;
}

// The release's download, seen from outside: the last progress record's bytes.
struct Seen {
  std::atomic<std::uint64_t> done_bytes{0};
  std::atomic<bool> download{false};
};

// Pauses and resumes the task from its own thread (as the page's commands do, from another
// thread than the engine's) until told to stop: the first pause right after the first bytes
// arrive, then spells of running and pausing of varied lengths from a seeded sequence, among them
// a pause and resume back to back and pauses longer than the client's read deadline. Leaves the
// task running.
class Pauser {
 public:
  Pauser(TaskControlPtr control, const Seen& seen, std::uint32_t seed)
      : thread_([this, control = std::move(control), &seen, seed] {
          std::mt19937 random(seed);
          // After the first bytes (bounded: a run that never gets there is paused anyway).
          for (int i = 0; i < 2000 && !stop_.load() && seen.done_bytes.load() == 0; ++i)
            std::this_thread::sleep_for(1ms);
          for (int cycle = 0; cycle < max_cycles && !stop_.load(); ++cycle) {
            control->pause();
            ++pauses_;
            if (random() % 16 == 0) {
              control->resume();  // back to back
              continue;
            }
            const bool long_pause =
                std::ranges::find(long_pause_cycles, cycle) != std::end(long_pause_cycles);
            sleep_unless_stopped(long_pause ? 1700ms : std::chrono::milliseconds(random() % 40));
            control->resume();
            sleep_unless_stopped(std::chrono::milliseconds(5 + random() % 40));
          }
          control->resume();
        }) {}
  ~Pauser() { stop(); }
  Pauser(const Pauser&) = delete;
  Pauser& operator=(const Pauser&) = delete;

  // Ends the pausing with the task running; the number of pauses made.
  int stop() {
    stop_.store(true);
    if (thread_.joinable())
      thread_.join();
    return pauses_;
  }

 private:
  void sleep_unless_stopped(std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (!stop_.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(d, 5ms));
  }

  std::atomic<bool> stop_{false};
  int pauses_ = 0;
  std::thread thread_;
};

struct Case {
  const char* name;
  std::uint64_t chunk_bytes;
  std::size_t big_bytes;
  // The run's byte budget and the board's memory: small, so that downloads wait for room and
  // chunks go to the file being assembled or to the staging area.
  std::uint64_t budget;
  std::uint64_t board;
  std::uint64_t rate_limit;  // bytes per second, 0 for none
  int head_delay_ms;
  // A source that corrupts every chunk listed first: each chunk's try there fails its check after
  // its body is in, and the try at the good source takes the request slot again.
  bool corrupt_first;
  // The only source answers 503 until its first request, then serves: every chunk in flight
  // fails its first round and is paused between rounds.
  bool fails_first_round;
};

// A case by its name in failure messages.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class PauseResumeTest : public ::testing::TestWithParam<Case> {
 protected:
  testing::TempFolder temp_;
  std::filesystem::path root_ = temp_ / "content";
  std::filesystem::path install_ = temp_ / "install" / "stable";
  testing::EngineRuntime runtime_;
};

// Runs the install on the runtime and waits for it within the bound; a run past it is cancelled
// and reported as hung (the bound is the failure, not a speed).
std::optional<Result<TaskStats>> run_within_bound(testing::EngineRuntime& runtime,
                                                  const InstallContextPtr& context,
                                                  const records::Manifest& manifest,
                                                  ProgressSink sink, const EngineLimits& limits) {
  auto promise = std::make_shared<std::promise<Result<TaskStats>>>();
  auto future = promise->get_future();
  asio::co_spawn(
      runtime.executor().get(),
      run_install(context, records::share_manifest(manifest), std::move(sink), runtime.env(limits)),
      [promise](std::exception_ptr e, Result<TaskStats> result) {
        if (e)
          result = fail(escaped_error("install run", e));
        promise->set_value(std::move(result));
      });
  if (future.wait_for(run_bound) == std::future_status::ready)
    return future.get();
  context->control->cancel();
  if (future.wait_for(cancel_bound) != std::future_status::ready) {
    // Nothing can end the run: the test cannot clean up after it.
    ADD_FAILURE() << "the run outlived its bound and a cancel";
    std::abort();
  }
  (void)future.get();
  return std::nullopt;
}

TEST_P(PauseResumeTest, EveryRunEndsWithTheReleaseInPlace) {
  const Case& c = GetParam();
  testing::write_release(temp_ / "v1", mixed_release(c.big_bytes, 3));
  const auto v1 = testing::pack(temp_ / "v1", root_, "1.0.0", c.chunk_bytes);
  ASSERT_GT(v1.result.chunks, 12u) << "enough chunks to fill the request slots";

  auto limits = testing::test_limits();
  limits.memory_budget = c.budget;
  limits.board_memory_cap = c.board;
  if (c.fails_first_round)
    limits.round_pause_step = 1000ms;  // pauses fall inside; the source is mended by then
  // Each seed is another sequence of pause points.
  for (const std::uint32_t seed : {1u, 2u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    testing::LogCapture log;
    std::filesystem::remove_all(install_);
    Source good(root_);
    good.service().set_script(
        slow_heads(testing::content_script(root_, Fault::none), c.head_delay_ms));
    std::optional<Source> corrupt;
    std::vector<std::string> bases;
    if (c.corrupt_first) {
      corrupt.emplace(root_, Fault::corrupt);
      bases.push_back(corrupt->base());
    }
    bases.push_back(good.base());
    std::thread mender;
    if (c.fails_first_round) {
      good.service().set_script(testing::content_script(root_, Fault::status));
      mender = std::thread([&] {
        (void)good.service().wait_for_requests(1);
        good.service().set_script(
            slow_heads(testing::content_script(root_, Fault::none), c.head_delay_ms));
      });
    }

    auto control = std::make_shared<TaskControl>(c.rate_limit);
    auto context = testing::make_context(install_, bases, testing::test_client(), control);
    Seen seen;
    ProgressSink sink = [&seen](const TaskProgress& p) {
      if (p.kind == "download") {
        seen.download.store(true);
        seen.done_bytes.store(p.done_bytes);
      }
    };
    std::optional<Result<TaskStats>> stats;
    int pauses = 0;
    {
      Pauser pauser(control, seen, seed);
      stats = run_within_bound(runtime_, context, v1.result.manifest, sink, limits);
      pauses = pauser.stop();
    }
    if (mender.joinable())
      mender.join();
    ASSERT_TRUE(stats.has_value()) << "the run hung; " << pauses << " pauses; "
                                   << seen.done_bytes.load() << " bytes downloaded; service:\n"
                                   << good.service().output();
    ASSERT_TRUE(*stats) << stats->error().full_text();
    EXPECT_GT(pauses, 0);
    EXPECT_TRUE(seen.download.load());
    EXPECT_TRUE(testing::same_tree(temp_ / "v1", install_));
    // A pause is the task's own: no try fails for it, whenever it comes.
    EXPECT_EQ(log.text().find("): cancelled"), std::string::npos) << log.text();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Points, PauseResumeTest,
    ::testing::Values(
        // Chunks of 16 KiB with room for about two reservations: most downloads wait for room
        // while they hold their source's slot.
        Case{"SmallChunksSmallBudget", 16 * 1024, 400 * 1024, 80 * 1024, 32 * 1024, 0, 20, false,
             false},
        // Chunks of 256 KiB, room for one at a time, a rate limit: pauses land in the limiter's
        // sleeps and in transfers cut and continued with range requests.
        Case{"LargeChunksRateLimit", 256 * 1024, 3 * 1024 * 1024, 640 * 1024, 256 * 1024,
             8 * 1024 * 1024, 0, false, false},
        Case{"CorruptSourceFirst", 32 * 1024, 600 * 1024, 256 * 1024, 64 * 1024, 0, 10, true,
             false},
        // The player's session: chunks of 4 MiB, the product's budget and board, a rate limit.
        Case{"SessionShape", 4 * 1024 * 1024, 12 * 1024 * 1024, EngineLimits{}.memory_budget,
             EngineLimits{}.board_memory_cap, 8 * 1024 * 1024, 0, false, false},
        Case{"FirstRoundFails", 32 * 1024, 600 * 1024, 256 * 1024, 64 * 1024, 0, 10, false, true}),
    [](const auto& point) { return std::string(point.param.name); });

}  // namespace
}  // namespace quarvel::install
