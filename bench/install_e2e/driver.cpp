// The install benchmark's driver: one install engine job run as a whole process, the way the
// launcher runs it, against the given content sources with the given pinned certificate.
//
//   bench_install_e2e --job install|update|noop|repair --root INSTALL_ROOT --data DATA_DIR
//                     --pin CERT_PEM --source BASE_URL [--source BASE_URL ...] [--timeout-s N]
//
// It runs on what the program sets up for itself (app/program/program_setup.hpp: the process
// settings, the program's runtime and the engine's limits, health table and clock), builds the
// Launcher's state with the product's clients and timings (over the given pin instead of the
// built-in one), sets installDir = INSTALL_ROOT and the channel "stable", and
// starts the page's own command body: start_update for install, update and noop (the job names
// only say what the folder is expected to hold), start_repair for repair. The task then does what
// it does for a player: the remote refresh against the sources (channel index race, release
// manifest), the install folder's lock, the repair scan for repair, and the install run. An event
// sink of its own counts what the task pushes to the page. After "task_done" it prints its
// figures as "key=value" lines on standard output:
//   ok, error, task_s (command to "task_done"), refresh_s, plan_in_run_s (refresh end to the first
//   "download" event: the lock, the staging folder, the plan, the free-space check), scan_s
//   (repair: refresh end to the install run's first "prepare" event), download_s and apply_s (the
//   phases as the page saw them), events, progress_events, events_per_s, event_bytes, the
//   "task_done" report's counts, the release's totals, for update the chunks that changed against
//   the installed build as it was before the task (copied aside first and read afterwards, so the
//   task's figures hold nothing of it; and the files, with their bytes, whose content it does not
//   hold), and for
//   noop the best of three direct plan_install calls, task_rss_kb: the process's peak resident
//   set from the command to "task_done" alone (the peak is reset just before the command, so what
//   the driver holds for its own figures afterwards does not count), and last the bytes the
//   process read through system calls (read_chars: sockets and files) and its minor page faults
//   (minor_faults).
// Exit 0 when the task succeeded (and a fresh install started from an empty folder), 1 otherwise,
// 2 for bad usage.
#include <fmt/format.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "app/page_codes/page_codes.hpp"
#include "app/program/program_setup.hpp"
#include "app/remote/refresh_remote.hpp"
#include "app/state/event_sink.hpp"
#include "app/state/launcher.hpp"
#include "app/tasks/update_tasks.hpp"
#include "core/async/runtime.hpp"
#include "core/install/engine_env.hpp"
#include "core/install/layout.hpp"
#include "core/install/local_index.hpp"
#include "core/install/plan.hpp"
#include "core/log/log.hpp"
#include "core/net/http_client.hpp"
#include "core/net/pinning.hpp"
#include "core/platform/files.hpp"
#include "core/records/manifest.hpp"
#include "core/text/sha256.hpp"

namespace {

using namespace quarvel;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kChannel = "stable";
constexpr std::uint64_t kPageBytes = 4096;
constexpr std::uint64_t kMaxPinBytes = 1024 * 1024;
constexpr int kDirectPlanRuns = 3;
// After "task_done" the runtime gets this long to end what it still runs before it is stopped.
constexpr auto kShutdownGrace = std::chrono::milliseconds(200);

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

struct Options {
  std::string job;
  std::filesystem::path root;
  std::filesystem::path data;
  std::filesystem::path pin;
  std::vector<std::string> sources;
  unsigned timeout_s = 3600;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    const std::string value = argv[i + 1];
    if (arg == "--job") {
      o.job = value;
    } else if (arg == "--root") {
      o.root = value;
    } else if (arg == "--data") {
      o.data = value;
    } else if (arg == "--pin") {
      o.pin = value;
    } else if (arg == "--source") {
      o.sources.push_back(value);
    } else if (arg == "--timeout-s") {
      o.timeout_s = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
    } else {
      return std::nullopt;
    }
  }
  const bool known_job =
      o.job == "install" || o.job == "update" || o.job == "noop" || o.job == "repair";
  if (argc % 2 == 0 || !known_job || o.root.empty() || o.data.empty() || o.pin.empty() ||
      o.sources.empty() || o.timeout_s == 0) {
    return std::nullopt;
  }
  return o;
}

// Counts what the task pushes to the page, notes when the progress phase changes, and keeps the
// "task_done" payload. Called from the engine's threads; one short lock per event.
class CountingSink final : public state::EventSink {
 public:
  struct Change {
    Clock::time_point at;
    std::string kind;
  };

  void push(std::string_view name, std::string payload_json) override {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    ++events_;
    bytes_ += payload_json.size();
    if (name == state::event_progress) {
      ++progress_;
      const std::string_view kind = kind_of(payload_json);
      if (changes_.empty() || changes_.back().kind != kind)
        changes_.push_back(Change{now, std::string(kind)});
    } else if (name == state::event_task_done) {
      done_ = std::move(payload_json);
      done_at_ = now;
      done_cv_.notify_all();
    }
  }

  // The "task_done" payload, or none when it did not come in time.
  std::optional<std::string> wait_done(Clock::duration bound) {
    std::unique_lock lock(mutex_);
    done_cv_.wait_for(lock, bound, [&] { return done_.has_value(); });
    return done_;
  }

  std::uint64_t events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::uint64_t progress_events() const {
    std::lock_guard lock(mutex_);
    return progress_;
  }
  std::uint64_t bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  std::vector<Change> changes() const {
    std::lock_guard lock(mutex_);
    return changes_;
  }
  Clock::time_point done_at() const {
    std::lock_guard lock(mutex_);
    return done_at_;
  }

 private:
  static std::string_view kind_of(std::string_view payload) {
    constexpr std::string_view key = "\"kind\":\"";
    const std::size_t at = payload.find(key);
    if (at == std::string_view::npos)
      return {};
    const std::size_t start = at + key.size();
    const std::size_t end = payload.find('"', start);
    return payload.substr(start, end == std::string_view::npos ? 0 : end - start);
  }

  mutable std::mutex mutex_;
  std::condition_variable done_cv_;
  std::uint64_t events_ = 0;
  std::uint64_t progress_ = 0;
  std::uint64_t bytes_ = 0;
  std::vector<Change> changes_;
  std::optional<std::string> done_;
  Clock::time_point done_at_{};
};

struct RefreshTimes {
  std::mutex mutex;
  std::optional<Clock::time_point> start;  // guarded by mutex
  std::optional<Clock::time_point> end;    // guarded by mutex

  void mark(std::optional<Clock::time_point> RefreshTimes::*which) {
    std::lock_guard lock(mutex);
    this->*which = Clock::now();
  }
};

// A refresh with its start and end noted.
asio::awaitable<void> timed(asio::awaitable<void> refresh, std::shared_ptr<RefreshTimes> times) {
  times->mark(&RefreshTimes::start);
  co_await std::move(refresh);
  times->mark(&RefreshTimes::end);
}

// The real remote refresh, timed. Not a coroutine: GCC 12 miscompiles the refresh's default
// options argument made inside a coroutine.
asio::awaitable<void> timed_refresh(state::LauncherPtr launcher,
                                    std::shared_ptr<RefreshTimes> times) {
  return timed(remote::refresh_remote(std::move(launcher)), std::move(times));
}

// The first phase change to kind at or after from.
std::optional<Clock::time_point> first_change(const std::vector<CountingSink::Change>& changes,
                                              std::string_view kind, Clock::time_point from) {
  for (const auto& c : changes) {
    if (c.kind == kind && c.at >= from)
      return c.at;
  }
  return std::nullopt;
}

// How long the page saw the phase kind: from its first event to the next phase's first event
// (or "task_done").
std::optional<double> phase_seconds(const std::vector<CountingSink::Change>& changes,
                                    std::string_view kind, Clock::time_point done_at) {
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (changes[i].kind != kind)
      continue;
    const auto end = i + 1 < changes.size() ? changes[i + 1].at : done_at;
    return seconds(end - changes[i].at);
  }
  return std::nullopt;
}

// What the update's figures need of the installed build (read from a copy of its file once the
// task is done): each chunk's hash and a digest per file (path and content), sorted for look-ups.
struct InstalledSummary {
  std::string version;
  std::vector<text::Sha256Digest> chunks;
  std::vector<text::Sha256Digest> files;
};

text::Sha256Digest digest_of(std::string_view a, std::string_view b = {}) {
  text::Sha256 d;
  d.update(a);
  d.update("\0", 1);
  d.update(b);
  return d.finish();
}

bool holds(const std::vector<text::Sha256Digest>& sorted, const text::Sha256Digest& d) {
  return std::binary_search(sorted.begin(), sorted.end(), d);
}

std::optional<InstalledSummary> summarize_installed(const std::filesystem::path& copy) {
  const auto m = records::load_manifest_file(copy);
  if (!m)
    return std::nullopt;
  InstalledSummary out{m->version, {}, {}};
  for (const auto& file : m->files) {
    out.files.push_back(digest_of(file.path, file.sha256.hex()));
    for (const auto& chunk : file.chunks)
      out.chunks.push_back(chunk.h.bytes());
  }
  for (auto* v : {&out.chunks, &out.files}) {
    std::sort(v->begin(), v->end());
    v->erase(std::unique(v->begin(), v->end()), v->end());
  }
  return out;
}

struct ChunkTotals {
  std::uint64_t chunks = 0;
  std::uint64_t stored = 0;
  std::uint64_t raw = 0;
};

// The distinct chunks of target that the installed build does not hold (all of them when nothing
// is installed).
ChunkTotals chunks_not_in(const records::Manifest& target,
                          const std::optional<InstalledSummary>& installed) {
  ChunkTotals out;
  std::unordered_set<records::HexDigest, text::HexDigestHash> seen;
  for (const auto& file : target.files) {
    for (const auto& chunk : file.chunks) {
      if ((installed && holds(installed->chunks, chunk.h.bytes())) ||
          !seen.insert(chunk.h).second) {
        continue;
      }
      ++out.chunks;
      out.stored += chunk.z;
      out.raw += chunk.s;
    }
  }
  return out;
}

struct FileTotals {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  // Each file in whole pages of the page cache: the least a run writing them dirties.
  std::uint64_t page_bytes = 0;
  // Of files whose digest the apply step makes from their bytes in order, on its one thread (every
  // file but one of a single chunk that is the whole file): a floor on the run at one core's
  // SHA-256 rate.
  std::uint64_t digested_bytes = 0;
};

// The files of target that the installed build does not hold with the same content (every file
// when nothing is installed): what the run has to write.
FileTotals files_not_in(const records::Manifest& target,
                        const std::optional<InstalledSummary>& installed) {
  FileTotals out;
  for (const auto& file : target.files) {
    if (installed && holds(installed->files, digest_of(file.path, file.sha256.hex())))
      continue;
    ++out.files;
    out.bytes += file.size;
    out.page_bytes += (file.size + kPageBytes - 1) / kPageBytes * kPageBytes;
    if (!(file.chunks.size() == 1 && file.chunks[0].h == file.sha256))
      out.digested_bytes += file.size;
  }
  return out;
}

// Starts the process's peak resident set over from what it holds now (Linux: "5" to clear_refs).
void restart_peak_rss() {
  malloc_trim(0);
  std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr)
    return;
  std::fputs("5", f);
  std::fclose(f);
}

// The process's peak resident set in KiB since the last restart_peak_rss (VmHWM), 0 if unknown.
std::uint64_t peak_rss_kb() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr)
    return 0;
  char line[256];
  std::uint64_t kb = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::string_view(line).starts_with("VmHWM:")) {
      kb = std::strtoull(line + 6, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return kb;
}

void print_value(std::string_view key, double value) {
  fmt::print("{}={:.6f}\n", key, value);
}

int run(const Options& o) {
  auto pem = platform::read_file(o.pin, kMaxPinBytes);
  if (!pem) {
    fmt::print(stderr, "driver: pin: {}\n", pem.error().full_text());
    return 2;
  }
  auto tls = net::build_tls_config(*pem);
  if (!tls) {
    fmt::print(stderr, "driver: pin: {}\n", tls.error().full_text());
    return 2;
  }
  const net::Timings timings{};  // the product's
  auto content_client = net::download_client(*tls, timings);
  auto service_client = net::api_client(*tls, timings);
  if (!content_client || !service_client) {
    fmt::print(stderr, "driver: client: {}\n",
               (!content_client ? content_client.error() : service_client.error()).full_text());
    return 2;
  }

  const std::filesystem::path install_dir = o.root / kChannel;
  // The installed build before an update, for its figures: read after the task, so that nothing
  // of it is held while the task's memory is measured. A second name for its file (the task
  // replaces installed.json by a rename, so the old file stays whole under it), not a copy: the
  // copy's bytes would count in the task's bytes written. A copy only where no link can be made.
  const std::filesystem::path installed_before = o.data / "installed-before.json";
  std::filesystem::remove(installed_before);
  if (o.job == "update") {
    std::filesystem::create_directories(o.data);
    std::error_code ec;
    std::filesystem::create_hard_link(install::installed_manifest_path(install_dir),
                                      installed_before, ec);
    if (ec)
      std::filesystem::copy_file(install::installed_manifest_path(install_dir), installed_before,
                                 ec);
  }
  const bool fresh = !std::filesystem::exists(install_dir);
  if (o.job == "install" && !fresh) {
    fmt::print(stderr, "driver: a fresh install needs a missing install folder: {}\n",
               install_dir.string());
    return 1;
  }

  std::filesystem::create_directories(o.data);
  log::open_launcher_log(o.data / "launcher.log");

  // The API base only serves the reachability check here: the first source's host.
  net::Endpoints endpoints{o.sources.front(), o.sources, "", "127.0.0.1"};
  auto launcher = std::make_shared<state::Launcher>(
      std::move(endpoints), o.data, std::nullopt, std::move(*service_client),
      std::make_shared<std::atomic<std::uint64_t>>(0), std::move(*content_client));
  launcher->settings.with([&](state::Settings& s) {
    s.install_dir = o.root.string();
    s.channel = std::string(kChannel);
  });

  // The program's runtime, from the one factory; never destroyed, as in the program.
  async::Runtime& runtime = *async::Runtime::start().release();

  auto sink = std::make_shared<CountingSink>();
  auto refresh_times = std::make_shared<RefreshTimes>();
  tasks::TaskEnv env{
      launcher, sink, runtime.executor(), program::program_engine_env(runtime),
      [refresh_times](state::LauncherPtr l) { return timed_refresh(std::move(l), refresh_times); }};

  restart_peak_rss();
  const auto start = Clock::now();
  const Status started = o.job == "repair" ? tasks::start_repair(env) : tasks::start_update(env);
  std::optional<std::string> done;
  if (!started) {
    fmt::print(stderr, "driver: the task was refused: {}\n", started.error().full_text());
  } else {
    done = sink->wait_done(std::chrono::seconds(o.timeout_s));
    if (!done)
      fmt::print(stderr, "driver: no task_done within {} s\n", o.timeout_s);
  }
  const auto done_at = done ? sink->done_at() : Clock::now();
  const std::uint64_t task_rss_kb = peak_rss_kb();
  const std::optional<InstalledSummary> installed =
      o.job == "update" ? summarize_installed(installed_before) : std::nullopt;
  std::filesystem::remove(installed_before);

  // The manifest the task ran with, for the totals and the direct plan.
  const records::SharedManifest target =
      launcher->manifests.with([](const std::map<std::string, records::SharedManifest>& m) {
        const auto found = m.find(std::string(kChannel));
        return found == m.end() ? records::SharedManifest() : found->second;
      });

  std::optional<double> direct_plan;
  std::string direct_plan_kind;
  if (o.job == "noop" && target) {
    for (int i = 0; i < kDirectPlanRuns; ++i) {
      const auto t0 = Clock::now();
      const install::InstallPlan plan = install::plan_install(install_dir, *target);
      const double s = seconds(Clock::now() - t0);
      direct_plan = direct_plan ? std::min(*direct_plan, s) : s;
      direct_plan_kind = plan.kind;
    }
  }

  std::this_thread::sleep_for(kShutdownGrace);
  // Like the program, the runtime is never torn down: stopped, it leaves the process to end.
  runtime.stop();

  bool ok = false;
  nlohmann::json payload;
  if (done) {
    payload = nlohmann::json::parse(*done, nullptr, false);
    ok = payload.is_object() && payload.contains("report");
  }
  fmt::print("job={}\nok={}\n", o.job, ok ? 1 : 0);
  if (!ok) {
    std::string error = "no task_done";
    if (!started)
      error = page_codes::page_code(started.error());
    else if (payload.is_object() && payload.contains("error"))
      error = payload["error"].get<std::string>();
    else if (payload.is_object() && payload.contains("cancelled"))
      error = "cancelled";
    fmt::print("error={}\n", error);
  }

  const double task_s = seconds(done_at - start);
  print_value("task_s", task_s);
  std::optional<Clock::time_point> refresh_end;
  {
    std::lock_guard lock(refresh_times->mutex);
    if (refresh_times->start && refresh_times->end)
      print_value("refresh_s", seconds(*refresh_times->end - *refresh_times->start));
    refresh_end = refresh_times->end;
  }
  const auto changes = sink->changes();
  if (refresh_end) {
    if (const auto at = first_change(changes, install::phase_download, *refresh_end);
        at && o.job != "repair") {
      print_value("plan_in_run_s", seconds(*at - *refresh_end));
    }
    if (const auto at = first_change(changes, install::phase_prepare, *refresh_end);
        at && o.job == "repair") {
      print_value("scan_s", seconds(*at - *refresh_end));
    }
  }
  for (const std::string_view kind : {install::phase_download, install::phase_apply}) {
    if (const auto s = phase_seconds(changes, kind, done_at))
      print_value(fmt::format("{}_s", kind), *s);
  }
  fmt::print("events={}\nprogress_events={}\nevent_bytes={}\n", sink->events(),
             sink->progress_events(), sink->bytes());
  if (task_rss_kb > 0)
    fmt::print("task_rss_kb={}\n", task_rss_kb);
  print_value("events_per_s", task_s > 0 ? static_cast<double>(sink->events()) / task_s : 0.0);

  if (ok) {
    const auto& report = payload["report"];
    for (const char* key :
         {"filesWritten", "chunksDownloaded", "bytesDownloaded", "chunksReused", "filesDeleted"}) {
      fmt::print("{}={}\n", key, report.value(key, std::uint64_t{0}));
    }
    if (payload.contains("repaired"))
      fmt::print("repaired={}\n", payload["repaired"].get<std::uint64_t>());
  }
  if (target) {
    std::uint64_t bytes = 0;
    for (const auto& f : target->files)
      bytes += f.size;
    const ChunkTotals all = chunks_not_in(*target, std::nullopt);
    fmt::print(
        "version={}\nrelease_files={}\nrelease_bytes={}\nrelease_chunks={}\n"
        "release_stored_bytes={}\n",
        target->version, target->files.size(), bytes, all.chunks, all.stored);
    if (o.job == "update" || o.job == "install") {
      const ChunkTotals changed = chunks_not_in(*target, installed);
      const FileTotals changed_files = files_not_in(*target, installed);
      fmt::print(
          "installed_version={}\nchanged_chunks={}\nchanged_stored_bytes={}\n"
          "changed_raw_bytes={}\nchanged_files={}\nchanged_file_bytes={}\n"
          "changed_file_page_bytes={}\nchanged_digested_bytes={}\n",
          installed ? installed->version : std::string("none"), changed.chunks, changed.stored,
          changed.raw, changed_files.files, changed_files.bytes, changed_files.page_bytes,
          changed_files.digested_bytes);
    }
    // The two records the finish writes whole, whatever changed.
    std::error_code index_error, release_error;
    const auto index_size =
        std::filesystem::file_size(install::index_snapshot_path(install_dir), index_error);
    const auto release_size =
        std::filesystem::file_size(install::installed_manifest_path(install_dir), release_error);
    if (!index_error && !release_error)
      fmt::print("record_bytes={}\n", index_size + release_size);
  }
  if (direct_plan) {
    print_value("plan_direct_s", *direct_plan);
    fmt::print("plan_kind={}\n", direct_plan_kind);
  }
  // What the process read through system calls (the sockets' bytes and any file read back, page
  // cache or not) and the page faults its fresh memory cost.
  {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
      if (key == "rchar:")
        fmt::print("read_chars={}\n", value);
    }
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) == 0)
      fmt::print("minor_faults={}\n", usage.ru_minflt);
  }
  log::flush_log();
  return ok ? 0 : 1;
}

constexpr std::string_view kUsage =
    "usage: bench_install_e2e --job install|update|noop|repair --root INSTALL_ROOT --data DIR\n"
    "                         --pin CERT_PEM --source BASE_URL [--source BASE_URL ...]\n"
    "                         [--timeout-s N]\n";

}  // namespace

int main(int argc, char** argv) {
  quarvel::program::apply_process_settings();
  const auto options = parse(argc, argv);
  if (!options) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  return run(*options);
}
