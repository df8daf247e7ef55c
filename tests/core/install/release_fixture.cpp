// Release folders, packing, the sources' scripts, tree comparison and the engine runtime.
#include "tests/core/install/release_fixture.hpp"

#include <fmt/format.h>
#include <sys/mount.h>

#include <algorithm>
#include <stdexcept>

#include "core/async/join.hpp"
#include "core/install/install_run.hpp"
#include "core/net/pinning.hpp"

namespace quarvel::testing {

// Turns a map of files into a release folder, a packed content root, a JSON script of routes and a
// running test service, then reads an installed tree back and compares it with the release. The
// order matters: the script lists the files present when it is built, so packing comes before the
// Source, and files packed later answer 404 until set builds a new script. A failed packing or
// client set-up is thrown, while an engine run's result is returned for the test to judge.
// write_release empties its folder first, so no file of an earlier release lingers.
void write_release(const std::filesystem::path& folder, const ReleaseFiles& files) {
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  for (const auto& [path, content] : files) {
    const auto file = folder / path;
    std::filesystem::create_directories(file.parent_path());
    write_text(file, content);
  }
}

std::string release_bytes(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    // Unsigned arithmetic wraps, so a seed gives the same bytes on each run. A new letter comes
    // when the top four bits are 0 to 3, 4 cases in 16; otherwise the previous byte repeats. With
    // seed 0 the first x is 1103527590, whose top bits are 4, so the string starts with 'q'.
    x = x * 1103515245u + 12345u;
    // Runs of repeated letters with random breaks: compressible, never all the same.
    out[i] = (x >> 28) < 4 ? static_cast<char>('a' + (x >> 16) % 26) : (i ? out[i - 1] : 'q');
  }
  return out;
}

std::string noise_bytes(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  // The + 1 keeps seed 0 from giving a zero state, which the shifts and xors below could never
  // leave: all the bytes would be 0.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<char>(x >> 56);
  }
  return out;
}

Packed pack(const std::filesystem::path& folder, const std::filesystem::path& root,
            std::string version, std::uint64_t chunk_size) {
  packer::PackOptions options;
  options.input = folder;
  options.output = root;
  options.version = std::move(version);
  options.created = "2026-12-01T00:00:00Z";
  options.chunk_size = chunk_size;
  options.level = 1;
  auto packed = packer::pack_release(options);
  if (!packed)
    throw std::runtime_error("pack: " + packed.error().full_text());
  return Packed{root, std::move(*packed)};
}

nlohmann::json content_script(const std::filesystem::path& root, Fault fault, int stall_ms) {
  nlohmann::json routes = nlohmann::json::object();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file())
      continue;
    const std::string relative = entry.path().lexically_relative(root).generic_string();
    // Faults apply to chunk files alone; the other files under root are served intact, so a test's
    // failures come from chunk downloads.
    const bool chunk = relative.starts_with("chunks/");
    nlohmann::json r = {
        {"body_file", entry.path().string()},
        {"range", true},
        {"headers", {{"ETag", fmt::format("\"{}\"", entry.path().filename().string())}}}};
    if (chunk && fault == Fault::corrupt) {
      std::string bytes = read_text(entry.path());
      // Xor with a non-zero value is sure to change the byte, and the length stays the same, so
      // only a check of the content can notice. A 5-byte chunk is changed at index 2.
      bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
      std::string hex;
      for (const unsigned char c : bytes)
        hex += fmt::format("{:02x}", c);
      // Assigning a new object drops the range flag and the ETag, as the 503 branch also does; the
      // stall branch adds to r and keeps both.
      r = {{"body_hex", hex}};
    } else if (chunk && fault == Fault::stall) {
      r["stall_after"] = std::filesystem::file_size(entry.path()) / 2;
      r["stall_ms"] = stall_ms;
      r["piece_size"] = 1024;
    } else if (chunk && fault == Fault::status) {
      r = {{"status", 503}, {"body", "unavailable"}};
    }
    routes[std::string(content_prefix) + "/" + relative] = std::move(r);
  }
  return {{"routes", std::move(routes)}, {"default", {{"status", 404}, {"body", "not found"}}}};
}

Source::Source(const std::filesystem::path& root, Fault fault)
    : service_(TestService::Options{.alpn = "http/1.1", .script = content_script(root, fault)}) {}

std::string Source::refusing_base() {
  // The one closed port of the test process: bound, never listening and kept open, so no service
  // started meanwhile can take it over.
  return fmt::format("https://127.0.0.1:{}{}", closed_port(), content_prefix);
}

std::string Source::base() const {
  return service_.url(content_prefix);
}

std::string chunk_hash_of(std::string_view path) {
  const std::string prefix = std::string(content_prefix) + "/chunks/";
  if (!path.starts_with(prefix) || !path.ends_with(".zst"))
    return {};
  const std::size_t slash = path.rfind('/');
  // The prefix check guarantees a slash, and ".zst" holds none, so the length cannot go below
  // zero. For "/quarvel/chunks/ab/cd12.zst" the slash is at 18 of 27 characters: 27 - 18 - 1 - 4
  // leaves the 4 of "cd12".
  return std::string(path.substr(slash + 1, path.size() - slash - 1 - 4));
}

std::vector<std::string> Source::chunk_requests() const {
  std::vector<std::string> out;
  for (const auto& r : service_.requests()) {
    if (auto h = chunk_hash_of(r.path); !h.empty())
      out.push_back(std::move(h));
  }
  return out;
}

namespace {

std::map<std::string, std::string> tree_files(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  // A root that does not exist counts as an empty tree, so same_tree reports a missing file
  // instead of the iterator throwing.
  if (!std::filesystem::exists(root))
    return out;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const std::string relative = it->path().lexically_relative(root).generic_string();
    // Only the entry directly under root matches: a nested "data/.pmh" has a longer relative path
    // and is compared like the rest.
    if (relative == ".pmh") {
      it.disable_recursion_pending();
      continue;
    }
    // Folders get no entry, so an empty folder present on one side only makes no difference.
    if (it->is_regular_file())
      out[relative] = read_text(it->path());
  }
  return out;
}

}  // namespace

::testing::AssertionResult same_tree(const std::filesystem::path& release,
                                     const std::filesystem::path& installed) {
  const auto want = tree_files(release);
  const auto have = tree_files(installed);
  for (const auto& [path, bytes] : want) {
    const auto found = have.find(path);
    if (found == have.end())
      return ::testing::AssertionFailure() << "missing " << path;
    if (found->second != bytes)
      return ::testing::AssertionFailure() << "different bytes in " << path;
  }
  // The first pass has shown that each release file is there with equal bytes, so only surplus
  // paths are left to find.
  for (const auto& [path, bytes] : have) {
    if (!want.contains(path))
      return ::testing::AssertionFailure() << "extra file " << path;
  }
  return ::testing::AssertionSuccess();
}

net::Timings test_timings(int total_ms) {
  net::Timings t;
  // The handshake with the test service counts here: on a loaded machine it passed 1 s.
  t.connect_timeout = std::chrono::milliseconds(5000);
  t.total_timeout = std::chrono::milliseconds(total_ms);
  t.answer_deadline = std::chrono::milliseconds(3000);
  // Shorter than the 4000 ms a stalled chunk pauses by default, so the deadline can pass before
  // the source goes on sending.
  t.read_deadline = std::chrono::milliseconds(1500);
  t.default_backoff_base = std::chrono::milliseconds(10);
  t.source_cooldown = std::chrono::seconds(60);
  return t;
}

net::HttpClient test_client(const net::Timings& timings) {
  auto tls = net::build_tls_config();
  if (!tls)
    throw std::runtime_error("tls: " + tls.error().full_text());
  auto client = net::download_client(std::move(*tls), timings);
  if (!client)
    throw std::runtime_error("client: " + client.error().full_text());
  return std::move(*client);
}

install::EngineLimits test_limits() {
  install::EngineLimits l;
  l.round_pause_step = std::chrono::milliseconds(50);
  l.tick_interval = std::chrono::milliseconds(20);
  l.monitor_interval = std::chrono::milliseconds(100);
  l.known_manifest_refresh_budget = std::chrono::milliseconds(300);
  return l;
}

SmallFileSystem::SmallFileSystem(std::uint64_t bytes) {
  const std::string options = fmt::format("size={},mode=0755", bytes);
  mounted_ =
      ::mount("tmpfs", folder_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

SmallFileSystem::~SmallFileSystem() {
  // The destructor's body runs before folder_ is destroyed, so the mount is gone before the folder
  // is cleaned up. MNT_DETACH detaches it even while files in it are open.
  if (mounted_)
    ::umount2(folder_.path().c_str(), MNT_DETACH);
}

install::ProgressSink ProgressLog::sink() {
  // The sink keeps a pointer to this log, so the log must outlive each copy of it. The lock lets a
  // test read while a run records.
  return [this](const install::TaskProgress& p) {
    std::lock_guard lock(mutex_);
    records_.push_back(p);
  };
}

std::vector<install::TaskProgress> ProgressLog::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

bool ProgressLog::saw(std::string_view kind) const {
  std::lock_guard lock(mutex_);
  return std::any_of(records_.begin(), records_.end(),
                     [&](const auto& r) { return r.kind == kind; });
}

install::InstallContextPtr make_context(const std::filesystem::path& dir,
                                        std::vector<std::string> sources,
                                        const net::HttpClient& client,
                                        install::TaskControlPtr control) {
  if (!control)
    control = std::make_shared<install::TaskControl>();
  return std::make_shared<const install::InstallContext>(
      install::InstallContext{dir, std::move(sources), client, std::move(control)});
}

Result<install::TaskStats> run_install_now(EngineRuntime& runtime,
                                           const install::InstallContextPtr& context,
                                           const records::Manifest& manifest,
                                           install::ProgressSink sink,
                                           const install::EngineLimits& limits) {
  // The default argument is an empty sink; a callable that drops its records takes its place
  // before the run gets it.
  if (!sink)
    sink = [](const install::TaskProgress&) {};
  return async::run_to_end<install::TaskStats>(
      runtime.executor(),
      install::run_install(context, records::share_manifest(manifest), std::move(sink),
                           runtime.env(limits)),
      "install run");
}

std::shared_ptr<install::InstallRun> download_run(EngineRuntime& runtime,
                                                  install::InstallContextPtr context,
                                                  install::EngineEnv env,
                                                  install::ChunkBoardPtr board,
                                                  install::SourceStatsList stats) {
  auto run =
      install::make_install_run(std::move(context), records::share_manifest(records::Manifest{}),
                                {}, std::move(env), runtime.executor());
  // make_install_run is given neither of these, so they are put in before the caller can start a
  // download on the run.
  run->board = std::move(board);
  run->stats = std::move(stats);
  return run;
}

}  // namespace quarvel::testing
