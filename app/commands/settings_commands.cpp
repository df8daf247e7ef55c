// set_settings, set_channel and mark_news_read.
#include "app/commands/settings_commands.hpp"

#include <algorithm>
#include <cstdint>

#include "app/commands/command_constants.hpp"
#include "app/page_codes/page_codes.hpp"
#include "app/state/settings.hpp"
#include "app/state/task.hpp"
#include "core/text/utf8.hpp"

namespace quarvel::commands {

namespace {

// Changes the settings in memory under their lock, then saves them once the lock is let go; the
// result of the save is not passed on. A patch is taken member by member, and one with the wrong
// type or an unlisted value is skipped while the others still apply. A channel change is taken or
// refused whole.
bool one_of(const nlohmann::json& value, std::span<const std::string_view> allowed) {
  return value.is_string() &&
         std::ranges::find(allowed, value.get_ref<const std::string&>()) != allowed.end();
}

// The member's value when the patch holds it.
const nlohmann::json* member(const nlohmann::json& patch, const char* key) {
  auto it = patch.find(key);
  return it == patch.end() ? nullptr : &*it;
}

}  // namespace

void set_settings(state::Launcher& launcher, const nlohmann::json& patch) {
  // Carries the new limit out of the locked block. It stays empty when the patch has no valid
  // limitMBps, and the running rate limit is then left alone.
  std::optional<std::uint64_t> limit;
  if (patch.is_object() && !patch.empty()) {
    launcher.settings.with([&](state::Settings& s) {
      // Only a whole number the reader kept as unsigned: no negative, fraction or exponent.
      if (auto v = member(patch, "limitMBps"); v && v->is_number_unsigned()) {
        s.limit_mbps = v->get<std::uint64_t>();
        limit = s.limit_mbps;
      }
      if (auto v = member(patch, "motion"); v && v->is_boolean())
        s.motion = v->get<bool>();
      if (auto v = member(patch, "autoCloseOnLaunch"); v && v->is_boolean())
        s.auto_close_on_launch = v->get<bool>();
      if (auto v = member(patch, "graphicsMode"); v && one_of(*v, graphics_modes)) {
        s.graphics_mode = v->get<std::string>();
        // Cleared by a listed mode even when it equals the stored one.
        s.crash_fallback = false;
      }
      if (auto v = member(patch, "crashReports"); v && v->is_boolean())
        s.crash_reports = v->get<bool>();
      if (auto v = member(patch, "route"); v && one_of(*v, routes)) {
        s.route = v->get<std::string>();
        // Set by a listed route, whichever one it is.
        s.relay_suggested = true;
      }
      if (auto v = member(patch, "language"); v && one_of(*v, languages))
        s.language = v->get<std::string>();
    });
  }
  // The settings lock is released before the run-state lock is taken.
  if (limit)
    state::apply_rate_limit(launcher, *limit);
  (void)state::save_settings(launcher.data_dir, launcher.settings);
}

Status set_channel(state::Launcher& launcher, std::string_view channel) {
  if (std::ranges::find(channels, channel) == channels.end())
    return fail(page_codes::refusal(page_codes::bad_channel));
  // The active task stays locked through both the check and the store, so it cannot be replaced
  // between them.
  auto free = launcher.active_task.with([&](const install::TaskControlPtr& active) {
    auto checked = state::check_run_state(launcher, active);
    if (checked)
      launcher.settings.with([&](state::Settings& s) { s.channel = std::string(channel); });
    return checked;
  });
  if (!free)
    return free;
  (void)state::save_settings(launcher.data_dir, launcher.settings);
  return {};
}

void mark_news_read(state::Launcher& launcher, std::string_view id) {
  const std::string_view trimmed = text::trim_white_space(id);
  // The length is counted after trimming, in bytes and not characters.
  if (trimmed.empty() || trimmed.size() > max_news_id_bytes)
    return;
  const bool added = launcher.settings.with([&](state::Settings& s) {
    auto& ids = s.read_news_ids;
    if (std::ranges::find(ids, trimmed) != ids.end())
      return false;
    ids.emplace_back(trimmed);
    // The newest ids sit at the back, so the surplus goes from the front: with 100 kept, a 101st
    // id removes the first.
    if (ids.size() > read_news_ids_kept)
      ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(read_news_ids_kept));
    return true;
  });
  // An id already listed changes nothing, so the file is not written again.
  if (added)
    (void)state::save_settings(launcher.data_dir, launcher.settings);
}

}  // namespace quarvel::commands
