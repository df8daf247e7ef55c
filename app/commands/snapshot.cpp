// The state snapshot, in its fixed order of steps.
#include "app/commands/snapshot.hpp"

#include <utility>

#include "app/state/route.hpp"
#include "app/system/diagnostics.hpp"
#include "core/async/on_pool.hpp"
#include "core/base/constants.hpp"
#include "core/env/env.hpp"
#include "core/install/layout.hpp"
#include "core/platform/files.hpp"
#include "core/records/live.hpp"
#include "core/text/utf8.hpp"

namespace quarvel::commands {
namespace {

// Gathers the launcher's parts into locals one at a time, then puts them together as one JSON
// object. The settings copy taken first steers the rest: its channel picks the manifest, the
// install context and the two error flags, so these agree on the channel even if the player
// switches it meanwhile. The plan runs on the pool in the middle, so parts read after it, such as
// news, session and task, can be newer than the copies made before it. A failed plan ends the
// snapshot with its error.
constexpr std::string_view channel_stable = "stable";
constexpr std::string_view channel_playtest = "playtest";

json::Sorted settings_json(const state::Settings& s) {
  return {{"autoCloseOnLaunch", s.auto_close_on_launch},
          {"crashReports", s.crash_reports},
          {"graphicsMode", s.graphics_mode},
          {"installDir", text::to_utf8_lossy(s.install_dir)},
          {"language", s.language},
          {"limitMBps", s.limit_mbps},
          {"motion", s.motion},
          {"readNewsIds", s.read_news_ids},
          {"route", s.route}};
}

// Null both when the index lacks the channel and when the channel has no build for this platform;
// the platformMissing flag helps tell the two apart.
json::Sorted channel_json(const state::ChannelBuilds& index, std::string_view channel,
                          std::string_view platform) {
  const auto c = index.find(std::string(channel));
  if (c == index.end())
    return nullptr;
  const auto p = c->second.find(std::string(platform));
  if (p == c->second.end())
    return nullptr;
  return {{"size", p->second.size}, {"version", p->second.version}};
}

// An empty url is left out instead of being sent as empty text, so a reader has to test whether
// the key is there.
json::Sorted notes_json(const records::Notes& notes) {
  json::Sorted out = {{"items", notes.items}, {"version", notes.version}};
  if (!notes.url.empty())
    out["url"] = notes.url;
  return out;
}

// Stands in when no manifest is held for the channel, since no plan job runs then.
json::Sorted default_plan_json() {
  return {{"bytes", 0}, {"files", 0}, {"kind", install::plan_kind_none}, {"totalFiles", 0}};
}

}  // namespace

// The arguments are taken by value because the coroutine is suspended while the plan runs, and
// they must still be there when it resumes.
asio::awaitable<Result<json::Sorted>> state_snapshot(state::LauncherPtr launcher,
                                                     std::optional<std::uint64_t> news_rev,
                                                     SnapshotEnv env) {
  const std::string_view platform = env::platform_name();
  // 1-4: the copies the derived values are made from.
  const state::Settings settings = launcher->settings.get();
  const state::ChannelBuilds index = launcher->channel_index.get();
  // Only the current channel's manifest is used, and only its shared pointer is taken: a large
  // build's manifest lists every file and is never copied here.
  const records::SharedManifest held =
      launcher->manifests.with([&](const std::map<std::string, records::SharedManifest>& m) {
        const auto it = m.find(settings.channel);
        // A channel without a manifest gives an empty pointer, which leads to the default plan and
        // empty notes below.
        return it == m.end() ? records::SharedManifest() : it->second;
      });
  const state::ServerStatus server = launcher->server_status.get();

  // 5
  json::Sorted channels = {{"playtest", channel_json(index, channel_playtest, platform)},
                           {"stable", channel_json(index, channel_stable, platform)}};

  // 6: a control of its own, never the active task's.
  const auto context = state::install_context(*launcher, settings.channel,
                                              std::make_shared<install::TaskControl>(0));
  // Stays null when no installed manifest can be read from the folder.
  json::Sorted installed(nullptr);
  if (const auto m = install::read_installed_manifest(context->install_dir))
    installed = {{"channel", m->channel}, {"version", m->version}};

  // 7: the plan on the pool; nothing is held while it runs.
  json::Sorted plan = default_plan_json();
  json::Sorted notes = notes_json({});
  const bool manifest_held = held != nullptr;
  if (held) {
    notes = notes_json(held->notes);
    // The job holds its own copies of the function and the folder and a share of the manifest. It
    // therefore reads nothing from the launcher on the pool thread, and the manifest stays alive
    // even if the launcher replaces its own pointer.
    auto job = [plan_fn = env.plan, dir = context->install_dir, held] {
      return plan_fn(dir, *held);
    };
    auto computed = co_await async::on_pool(env.pool, std::move(job), "install plan");
    if (!computed)
      co_return fail(std::move(computed).error());
    plan = json::to_sorted(*computed);
  }

  // 8
  const auto free = platform::free_space(state::existing_ancestor(settings.install_dir));
  // A failed query is shown as 0 free bytes and does not fail the snapshot.
  const std::uint64_t free_bytes = free ? *free : 0;

  // 9
  json::Sorted diagnostics = system::diagnostics_json(*launcher);

  // 10
  std::uint64_t stored_rev = 0;
  std::optional<json::Sorted> news;
  // The revision and the items are read under one lock, so they belong together. With revision 7
  // stored, a page that sends 7 gets no items, while one that sends 6 or nothing gets them all.
  launcher->news_feed.with([&](const state::NewsFeed& feed) {
    stored_rev = feed.rev;
    if (!news_rev || *news_rev != feed.rev)
      news = json::Sorted(feed.items);
  });

  // 11
  json::Sorted account = launcher->session.with([](const std::optional<state::Session>& s) {
    return s ? json::Sorted{{"name", s->name}} : json::Sorted(nullptr);
  });

  // 12, 13
  bool manifest_error = false;
  bool platform_missing = false;
  // At most one flag is set. A build listed for this platform without a held manifest gives
  // manifestError; builds listed for other platforms alone give platformMissing. A channel that is
  // absent from the index, or has no builds, sets neither.
  if (const auto c = index.find(settings.channel); c != index.end()) {
    const bool has_platform = c->second.contains(std::string(platform));
    manifest_error = has_platform && !manifest_held;
    platform_missing = !c->second.empty() && !has_platform;
  }

  // 14
  json::Sorted legacy = launcher->legacy_cleanup.with([](const state::LegacyCleanupStatus& l) {
    return json::Sorted{
        {"freedBytes", l.freed_bytes}, {"noticePending", l.notice_pending}, {"state", l.state}};
  });

  // 15
  json::Sorted task =
      launcher->task_progress.with([](const std::optional<install::TaskProgress>& p) {
        return p ? json::to_sorted(*p) : json::Sorted(nullptr);
      });

  // 16
  const bool running = launcher->game_running.load();

  // 17
  json::Sorted live = launcher->live_feed.with(
      [](const records::LiveFeed& feed) { return records::live_feed_json(feed); });

  // 18
  json::Sorted out = json::Sorted::object();
  out["account"] = std::move(account);
  out["channel"] = settings.channel;
  out["channels"] = std::move(channels);
  out["disk"] = {{"freeBytes", free_bytes}};
  // A key missing from the diagnostics becomes null here, so the page still finds the member.
  out["graphics"] = diagnostics.value("graphics", json::Sorted(nullptr));
  out["installed"] = std::move(installed);
  out["lastExit"] = diagnostics.value("lastExit", json::Sorted(nullptr));
  out["launcherUpdatedTo"] = launcher->launcher_updated_to
                                 ? json::Sorted(*launcher->launcher_updated_to)
                                 : json::Sorted(nullptr);
  out["launcherVersion"] = constants::version;
  out["legacyCleanup"] = std::move(legacy);
  out["live"] = std::move(live);
  out["manifestError"] = manifest_error;
  if (news)
    out["news"] = std::move(*news);
  // Sent even when the items are left out, so the page can pass it back on its next call.
  out["newsRev"] = stored_rev;
  out["notes"] = std::move(notes);
  out["plan"] = std::move(plan);
  out["platform"] = platform;
  out["platformMissing"] = platform_missing;
  out["running"] = running;
  out["server"] = {
      {"online", server.online},
      {"pingMs", server.ping_ms ? json::Sorted(*server.ping_ms) : json::Sorted(nullptr)}};
  out["settings"] = settings_json(settings);
  out["system"] = diagnostics.value("system", json::Sorted(nullptr));
  out["task"] = std::move(task);
  co_return out;
}

}  // namespace quarvel::commands
