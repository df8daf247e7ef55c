// Releases for the install engine's tests: release folders of real files, packed with the
// release packer, served by the TLS test service with faults per source, and an engine runtime
// (async runtime threads and a blocking pool) to run the install run on.
#pragma once

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/install/chunk_board.hpp"
#include "core/install/engine_env.hpp"
#include "core/install/install_context.hpp"
#include "core/install/progress.hpp"
#include "core/install/progress_ticker.hpp"
#include "core/install/source_monitor.hpp"
#include "core/net/http_client.hpp"
#include "core/records/manifest.hpp"
#include "tests/support/test_service.hpp"
#include "tools/packer/pack.hpp"

namespace quarvel::install {
struct InstallRun;
}

namespace quarvel::testing {

// Path to content; written under a folder as real files.
using ReleaseFiles = std::map<std::string, std::string>;
void write_release(const std::filesystem::path& folder, const ReleaseFiles& files);

// Deterministic bytes that compress a little (so stored and raw sizes differ).
std::string release_bytes(std::size_t size, std::uint32_t seed);
// Bytes that do not compress (stored size about the raw size).
std::string noise_bytes(std::size_t size, std::uint32_t seed);

struct Packed {
  std::filesystem::path root;  // the content root: "{source}" of every test source
  packer::PackResult result;
};
// Packs folder into root (chunks shared between versions packed into the same root).
Packed pack(const std::filesystem::path& folder, const std::filesystem::path& root,
            std::string version, std::uint64_t chunk_size);

// The base path every test source serves the content root under.
inline constexpr std::string_view content_prefix = "/quarvel";

enum class Fault {
  none,     // every file as it is, with range requests honoured
  corrupt,  // chunk files with one byte changed
  stall,    // chunk files stop for stall_ms after half their bytes
  status,   // chunk files answer 503
};

// The test service's script serving root under content_prefix, chunk files with the fault.
nlohmann::json content_script(const std::filesystem::path& root, Fault fault, int stall_ms = 4000);

// One content source: a test service with its script (none: an address that refuses).
class Source {
 public:
  explicit Source(const std::filesystem::path& root, Fault fault = Fault::none);
  // An address nobody listens on: every connection is refused.
  static std::string refusing_base();

  std::string base() const;  // "https://127.0.0.1:{port}/quarvel"
  void set(const std::filesystem::path& root, Fault fault) {
    service_.set_script(content_script(root, fault));
  }
  // Chunk hashes requested so far (with repeats).
  std::vector<std::string> chunk_requests() const;
  TestService& service() { return service_; }

 private:
  TestService service_;
};

// The hash in a chunk path "/quarvel/chunks/ab/{hash}.zst"; empty for other paths.
std::string chunk_hash_of(std::string_view path);

// The install folder's files, without ".pmh", equal to the release folder's, byte for byte.
::testing::AssertionResult same_tree(const std::filesystem::path& release,
                                     const std::filesystem::path& installed);

// Client timings for tests: deadlines short enough for tests, long enough for a loaded machine
// (answer 3 s, read 1.5 s), and a total time-out of total_ms.
net::Timings test_timings(int total_ms = 8000);
net::HttpClient test_client(const net::Timings& timings = test_timings());

// Engine limits for tests: short steps everywhere.
install::EngineLimits test_limits();

// The runtime for engine tests, built by the program's own factory: one serial thread and a
// blocking pool of two.
class EngineRuntime {
 public:
  EngineRuntime() : runtime_(async::Runtime::start({.pool_threads = 2})) {}
  async::SerialExecutor executor() { return runtime_->executor(); }
  install::EngineEnv env(const install::EngineLimits& limits = test_limits()) {
    // The process-wide health table, which the tests look at through net::source_cooling.
    return install::EngineEnv{runtime_->pool(), limits, &net::SourceHealth::global()};
  }

 private:
  std::unique_ptr<async::Runtime> runtime_;
};

// A small file system of the test's own (tmpfs of the given size), for full-disk tests. Needs the
// right to mount (root); available() is false elsewhere and the test skips.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(std::uint64_t bytes);
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool available() const { return mounted_; }
  const std::filesystem::path& path() const { return folder_.path(); }

 private:
  TempFolder folder_;
  bool mounted_ = false;
};

// Records every progress record given to it.
class ProgressLog {
 public:
  install::ProgressSink sink();
  std::vector<install::TaskProgress> records() const;
  bool saw(std::string_view kind) const;

 private:
  mutable std::mutex mutex_;
  std::vector<install::TaskProgress> records_;
};

install::InstallContextPtr make_context(const std::filesystem::path& dir,
                                        std::vector<std::string> sources,
                                        const net::HttpClient& client,
                                        install::TaskControlPtr control = nullptr);

// Runs the install run to its end from the test thread.
Result<install::TaskStats> run_install_now(EngineRuntime& runtime,
                                           const install::InstallContextPtr& context,
                                           const records::Manifest& manifest,
                                           install::ProgressSink sink = {},
                                           const install::EngineLimits& limits = test_limits());

// A run state for chunk downloads alone: an empty release, no progress sink, the board and the
// statistics given.
std::shared_ptr<install::InstallRun> download_run(EngineRuntime& runtime,
                                                  install::InstallContextPtr context,
                                                  install::EngineEnv env,
                                                  install::ChunkBoardPtr board,
                                                  install::SourceStatsList stats);

}  // namespace quarvel::testing
