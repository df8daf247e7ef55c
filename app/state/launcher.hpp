// The one shared state object of the native side, and its construction at start-up.
//
// build_launcher creates the data folder (owner-only), opens launcher.log, loads settings.json
// (stamping the version), carries over the earlier launcher's settings once, loads session.json,
// reads the endpoints, builds the two HTTP clients and takes a pending squad join code from the
// start-up arguments. The Launcher then lives in one std::shared_ptr for the whole run; it is
// never copied or replaced.
//
// Parts set by construction are const and read without a lock (only the word in rate_limit
// changes, atomically). Every changing part has its own lock (Guarded), held only to copy a value
// in or out, never across a request, a sleep or a wait. Where two are held together, active_task
// is taken first (then settings or task_progress); session and settings are never held together.
// game_running is atomic, claimed by compare-and-exchange.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/state/session.hpp"
#include "app/state/settings.hpp"
#include "core/base/error.hpp"
#include "core/base/guarded.hpp"
#include "core/install/progress.hpp"
#include "core/install/task_control.hpp"
#include "core/json/writer.hpp"
#include "core/net/endpoints.hpp"
#include "core/net/http_client.hpp"
#include "core/records/channel_index.hpp"
#include "core/records/live.hpp"
#include "core/records/manifest.hpp"
#include "core/records/system_info.hpp"

namespace quarvel::state {

struct ServerStatus {
  bool online = false;
  std::optional<std::uint32_t> ping_ms;
  bool operator==(const ServerStatus&) const = default;
};

// The news revision and the news objects for the page.
struct NewsFeed {
  std::uint64_t rev = 0;
  std::vector<json::Sorted> items;
};

// A news picture embedded as a data URL, with the monotonic time it was fetched.
struct CachedImage {
  std::chrono::steady_clock::time_point fetched;
  std::string data_url;
};

struct LegacyCleanupStatus {
  std::string state = "idle";  // "idle", "running", "done" or "blocked"
  std::uint64_t freed_bytes = 0;
  bool notice_pending = false;
  bool operator==(const LegacyCleanupStatus&) const = default;
};

using ChannelBuilds = std::map<std::string, std::map<std::string, records::ChannelEntry>>;

struct Launcher {
  // Fixed at construction.
  const net::Endpoints endpoints;
  const std::filesystem::path data_dir;
  const std::optional<std::string> launcher_updated_to;
  const net::HttpClient service_client;
  // Settings.limitMBps in bytes per second (rate_limit_bytes); the value each new TaskControl
  // starts with.
  const std::shared_ptr<std::atomic<std::uint64_t>> rate_limit;
  const net::HttpClient content_client;

  // Each behind its own lock.
  Guarded<Settings> settings;
  Guarded<std::optional<Session>> session;
  Guarded<ChannelBuilds> channel_index;
  // Each channel's accepted release, shared and never changed: readers copy the pointer, not the
  // release, and a refresh replaces it.
  Guarded<std::map<std::string, records::SharedManifest>> manifests;
  Guarded<ServerStatus> server_status;
  Guarded<NewsFeed> news_feed;
  Guarded<std::map<std::string, CachedImage>> image_cache;
  Guarded<records::LiveFeed> live_feed;
  Guarded<std::map<std::string, std::string>> channel_errors;
  Guarded<install::TaskControlPtr> active_task;  // null while no task runs
  Guarded<std::optional<install::TaskProgress>> task_progress;
  Guarded<std::optional<records::SystemInfo>> system_info;
  Guarded<std::optional<json::Sorted>> last_exit;
  Guarded<std::optional<std::string>> join_code;
  Guarded<LegacyCleanupStatus> legacy_cleanup;

  // Held around each change of the task's progress, pause or end together with its push, so the
  // page is told them in the order they were made. It guards no value: it is taken before any
  // Guarded lock, and the pushes are made with only this one held.
  std::mutex task_events;

  std::atomic<bool> game_running{false};
};

using LauncherPtr = std::shared_ptr<Launcher>;

// limitMBps in bytes per second, saturating: a value of 2^44 MiB/s or more gives the largest
// 64-bit rate (never 0, which means no limit, and never a wrapped small limit).
std::uint64_t rate_limit_bytes(std::uint64_t limit_mbps);

// What build_launcher needs from outside, so tests can run it on their own folders and clients.
struct LauncherInputs {
  // The program's start-up arguments, its own path first.
  std::vector<std::string> arguments;
  // Pins and timings for the two clients: the built-in pins and the product's timings unless a
  // test hands its own.
  std::optional<net::TlsConfig> tls;
  net::Timings timings;
};

// Builds the Launcher. Fails only when the data folder cannot be created or one of the two HTTP
// clients cannot be built; every other failure falls back and start-up goes on.
Result<LauncherPtr> build_launcher(LauncherInputs inputs);

}  // namespace quarvel::state
