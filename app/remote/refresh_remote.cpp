// One remote refresh pass: reachability, channel index, manifests, then the feeds.
#include "app/remote/refresh_remote.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "app/remote/abandoned.hpp"
#include "app/state/route.hpp"
#include "core/content/channel_race.hpp"
#include "core/content/manifest_fetch.hpp"
#include "core/env/env.hpp"
#include "core/log/log.hpp"
#include "core/net/tcp_ping.hpp"

namespace quarvel::remote {

asio::awaitable<void> refresh_remote(state::LauncherPtr launcher, RefreshOptions options) {
  const std::string base =
      state::is_relay_route(*launcher) ? launcher->endpoints.relay_api : launcher->endpoints.api;
  const auto ping = co_await net::tcp_ping(base, options.timings.ping_limit);

  const net::HttpClient client = launcher->service_client;
  const std::vector<std::string> sources = launcher->endpoints.cdn;
  auto race = co_await content::fetch_channel_index(client, sources, *options.health,
                                                    options.timings.content);

  if (co_await abandoned())
    co_return;
  launcher->server_status.set(state::ServerStatus{ping.has_value() && race.has_value(), ping});
  if (!race)
    co_return;

  const std::size_t winner = race->source;
  const std::string_view platform = env::platform_name();
  for (const auto& [channel, platforms] : race->index.channels) {
    const auto entry = platforms.find(std::string(platform));
    if (entry == platforms.end())
      continue;
    const bool unchanged =
        launcher->manifests.with([&](const std::map<std::string, records::SharedManifest>& m) {
          const auto held = m.find(channel);
          return held != m.end() && held->second->version == entry->second.version;
        });
    if (unchanged)
      continue;

    auto manifest = co_await content::fetch_manifest(
        client, sources, winner, channel, entry->second.manifest_sha256, *options.health);
    // An abandoned pass keeps what it stored so far and stores nothing the abandonment cut short.
    if (!manifest && manifest.error().kind() == ErrorKind::cancelled)
      co_return;
    if (manifest) {
      // The release it replaces is let go after the lock: a task may still hold it, and when it
      // is the last holder its file list is freed without the lock held.
      records::SharedManifest replaced = records::share_manifest(std::move(*manifest));
      launcher->manifests.with([&](std::map<std::string, records::SharedManifest>& m) {
        std::swap(m[channel], replaced);
      });
      launcher->channel_errors.with(
          [&](std::map<std::string, std::string>& errors) { errors.erase(channel); });
    } else {
      const std::string text = manifest.error().full_text();
      log::log_line(fmt::format("launcher: manifest {}: {}", channel, text));
      launcher->channel_errors.with([&](std::map<std::string, std::string>& errors) {
        errors.insert_or_assign(channel, text);
      });
    }
  }

  launcher->channel_index.set(std::move(race->index.channels));
  co_await refresh_feeds(launcher, client, sources, winner, std::move(options));
}

}  // namespace quarvel::remote
