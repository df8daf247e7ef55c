// The self-update task: its silent ends, its log lines and its events.
#include "app/self_update/self_update.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "core/async/on_pool.hpp"
#include "core/base/constants.hpp"
#include "core/env/env.hpp"
#include "core/json/writer.hpp"
#include "core/log/log.hpp"
#include "core/update/updater.hpp"

namespace quarvel::self_update {
namespace {

// Runs one blocking check-and-install pass and wraps it for the pool. run_self_update moves its
// environment into a closure; there self_update_task builds an updater, checks for an offer,
// announces it, installs it and announces the result, returning at the first step that cannot go
// on. The install path and the bundle type both follow from appimage_path, so they describe the
// same kind of file.
std::optional<std::string> appimage_path() {
  const char* value = std::getenv("APPIMAGE");
  if (value == nullptr || *value == '\0')
    return std::nullopt;
  return std::string(value);
}

void emit_version(state::EventSink& sink, std::string_view name, const std::string& version) {
  sink.emit(name, json::write_compact(json::Sorted{{"version", version}}));
}

}  // namespace

update::ClientHook updater_tls_closure(net::TlsConfig tls) {
  return [tls = std::move(tls)](net::ClientOptions options) {
    options.tls = tls;  // a copy per call; the pins are shared read-only
    return options;
  };
}

std::filesystem::path install_target(const std::filesystem::path& program_path) {
  if (auto image = appimage_path())
    return *image;
  return program_path;
}

std::string_view bundle_type() {
  return appimage_path() ? "appimage" : "binary";
}

void self_update_task(const SelfUpdateEnv& env) {
  if (env::env_flag("NO_SELF_UPDATE"))
    return;
  auto tls = env.tls_config();
  if (!tls)
    return;
  update::RunningBuild running;
  running.current_version = std::string(constants::version);
  running.bundle_type = std::string(bundle_type());
  running.install_path = install_target(env.program_path);
  auto updater = update::Updater::build(env.settings, std::move(running),
                                        updater_tls_closure(std::move(*tls)), env.limits);
  // Every end up to here is silent; from the check on, a failure writes one log line.
  if (!updater)
    return;

  auto found = updater->check();
  if (!found) {
    log::log_line(fmt::format("launcher: self-update check: {}", found.error().full_text()));
    return;
  }
  // A successful check can still hold nothing: that means no offer, not an error.
  if (!*found)
    return;
  // Refers into found, which lives until the task returns, so the version is still readable after
  // the install.
  const update::Update& offered = **found;
  emit_version(*env.sink, event_launcher_updating, offered.version);
  if (auto installed = updater->download_and_install(offered); !installed) {
    log::log_line(fmt::format("launcher: self-update {}: {}", offered.version,
                              installed.error().full_text()));
    return;
  }
  emit_version(*env.sink, event_launcher_updated, offered.version);
}

asio::awaitable<void> run_self_update(async::PoolExecutor pool, SelfUpdateEnv env) {
  // The body hands back a plain value: the pool's result then carries only an escaped exception.
  auto body = [env = std::move(env)] {
    self_update_task(env);
    // Also reached after a failed check or install, which the task has logged itself.
    return true;
  };
  auto ended = co_await async::on_pool(std::move(pool), std::move(body), "self-update");
  if (!ended)
    log::log_line(fmt::format("launcher: self-update: {}", ended.error().full_text()));
}

}  // namespace quarvel::self_update
