// build_launcher: the start-up construction of the shared state, in its fixed order.
#include "app/state/launcher.hpp"

#include <sys/stat.h>

#include "app/state/state_constants.hpp"
#include "core/base/constants.hpp"
#include "core/env/env.hpp"
#include "core/launch/join_link.hpp"
#include "core/log/log.hpp"
#include "core/platform/files.hpp"
#include "core/platform/folders.hpp"
#include "core/text/utf8.hpp"
#include "legacy/migration_record.hpp"
#include "legacy/settings_migration.hpp"

namespace quarvel::state {
namespace {

constexpr std::string_view log_file_name = "launcher.log";

std::filesystem::path data_folder() {
  const auto roaming = platform::roaming_app_data_folder();
  return roaming.value_or(std::filesystem::path(".")) / constants::data_folder_name;
}

void apply_prefs(Settings& settings, const legacy::LegacyPrefs& prefs) {
  if (prefs.language)
    settings.language = *prefs.language;
  if (prefs.motion)
    settings.motion = *prefs.motion;
  if (prefs.limit_mbps)
    settings.limit_mbps = *prefs.limit_mbps;
  if (prefs.auto_close_on_launch)
    settings.auto_close_on_launch = *prefs.auto_close_on_launch;
  if (prefs.graphics_mode)
    settings.graphics_mode = *prefs.graphics_mode;
  if (prefs.crash_reports)
    settings.crash_reports = *prefs.crash_reports;
  if (prefs.route)
    settings.route = *prefs.route;
}

std::optional<Session> load_session_file(const std::filesystem::path& file) {
  auto bytes = platform::read_file(file, max_state_file_bytes);
  if (!bytes)
    return std::nullopt;
  auto session = parse_session(*bytes);
  if (!session) {
    log::log_line(fmt::format("launcher: session.json: {}", session.error().message()));
    return std::nullopt;
  }
  return std::move(*session);
}

}  // namespace

Result<LauncherPtr> build_launcher(LauncherInputs inputs) {
  // 1. The data folder, owner-only: it holds the session. A link in its place is refused, so
  // nothing it leads to is made owner-only or written to (the log has no file yet: the line goes
  // to standard error).
  const std::filesystem::path data_dir = data_folder();
  if (auto made = platform::create_owner_only_folder(data_dir); !made) {
    log::log_line(fmt::format("launcher: data folder: {}", made.error().full_text()));
    return fail(std::move(made.error()));
  }

  // 2-3. The log and its start line.
  log::open_launcher_log(data_dir / log_file_name);
  log::log_line(fmt::format("launcher: start {} on {}", constants::version, env::platform_name()));

  // 4. Settings, with whether the file existed (metadata, following links).
  const std::filesystem::path settings_path = data_dir / settings_file_name;
  struct stat st {};
  const bool existed = ::stat(settings_path.c_str(), &st) == 0;
  Settings settings = load_settings(settings_path);

  // 5. The once-only carry-over of the earlier launcher's settings.
  const legacy::LegacyEnv legacy_env = legacy::build_legacy_env(data_dir, settings.install_dir);
  legacy::MigrationState migration;
  bool imported = false;
  if (auto carried = legacy::migrate_legacy_settings(legacy_env, existed)) {
    if (carried->prefs)
      apply_prefs(settings, *carried->prefs);
    migration = carried->state;
    imported = carried->config_read;
  } else {
    log::log_line(
        fmt::format("launcher: legacy config migration error: {}", carried.error().full_text()));
    migration = legacy::load_migration_state(legacy_env);
  }

  // 6. The version stamp: announced once after an update, written once.
  std::optional<std::string> updated_to;
  if (settings.last_version != constants::version) {
    if (existed || imported)
      updated_to = std::string(constants::version);
    settings.last_version = std::string(constants::version);
    // A failed save keeps the new version in memory; the next change saves the file again.
    (void)save_settings(data_dir, settings);
  }

  // 7-8. The remembered session and the configuration line.
  std::optional<Session> session = load_session_file(data_dir / session_file_name);
  log::log_line(fmt::format("launcher: config {} session={}",
                            log::redact_profile_path(text::to_utf8_lossy(data_dir.native())),
                            session.has_value()));

  // 9-10. Endpoints and the API client.
  net::Endpoints endpoints = net::endpoints_from_env();
  auto service = inputs.tls ? net::api_client(*inputs.tls, inputs.timings) : net::api_client();
  if (!service)
    return fail(std::move(service.error()));

  // 11. The shared rate limit.
  auto rate_limit =
      std::make_shared<std::atomic<std::uint64_t>>(rate_limit_bytes(settings.limit_mbps));

  // 12. A pending squad join code from the start-up arguments (the code itself is not logged).
  std::optional<std::string> join_code = launch::find_join_code(inputs.arguments);
  if (join_code)
    log::log_line("launcher: captured pending squad join code from startup args");

  // 13. The legacy clean-up notice as the record left it.
  LegacyCleanupStatus cleanup;
  cleanup.state = (migration.done && migration.notice_pending) ? "done" : "idle";
  cleanup.freed_bytes = migration.freed_bytes;
  cleanup.notice_pending = migration.notice_pending;

  // 14. The download client.
  auto content =
      inputs.tls ? net::download_client(*inputs.tls, inputs.timings) : net::download_client();
  if (!content)
    return fail(std::move(content.error()));

  // 15. Assemble.
  auto launcher =
      std::make_shared<Launcher>(std::move(endpoints), data_dir, std::move(updated_to),
                                 std::move(*service), std::move(rate_limit), std::move(*content));
  launcher->settings.set(std::move(settings));
  launcher->session.set(std::move(session));
  launcher->join_code.set(std::move(join_code));
  launcher->legacy_cleanup.set(std::move(cleanup));
  return launcher;
}

}  // namespace quarvel::state
