// Building a report from the Launcher's state and the two logs.
#include "app/reports/report_build.hpp"

#include <fmt/format.h>

#include <limits>
#include <system_error>
#include <utility>

#include "app/state/route.hpp"
#include "app/system/diagnostics.hpp"
#include "core/async/on_pool.hpp"
#include "core/install/layout.hpp"
#include "core/log/log.hpp"
#include "core/report/file_tail.hpp"

namespace quarvel::reports {
namespace {

// The launcher's own log file in the data folder (the log module opens it there).
constexpr std::string_view launcher_log_file = "launcher.log";

// The game log's path, only when something is there. A link counts as something and is not
// followed: the tail refuses it (and anything else but a regular file), so it goes out as absent.
std::optional<std::filesystem::path> existing_game_log() {
  auto path = report::game_log_path();
  if (!path)
    return std::nullopt;
  std::error_code ec;
  const auto type = std::filesystem::symlink_status(*path, ec).type();
  if (ec || type == std::filesystem::file_type::not_found)
    return std::nullopt;
  return path;
}

// {"channel","version"} of the channel's installed build, or none.
std::optional<json::Sorted> installed_game(const state::Launcher& launcher) {
  const std::string channel =
      launcher.settings.with([](const state::Settings& s) { return s.channel; });
  const auto context =
      state::install_context(launcher, channel, std::make_shared<install::TaskControl>());
  const auto manifest = install::read_installed_manifest(context->install_dir);
  if (!manifest)
    return std::nullopt;
  return json::Sorted{{"channel", manifest->channel}, {"version", manifest->version}};
}

json::Sorted member_or_null(const json::Sorted& object, const char* key) {
  if (!object.is_object())
    return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? json::Sorted(nullptr) : *it;
}

}  // namespace

std::filesystem::path launcher_log_path(const state::Launcher& launcher) {
  return launcher.data_dir / launcher_log_file;
}

std::optional<std::int64_t> exit_code_of(const std::optional<json::Sorted>& last_exit) {
  if (!last_exit || !last_exit->is_object())
    return std::nullopt;
  const auto it = last_exit->find("code");
  if (it == last_exit->end())
    return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer())
    return it->get<std::int64_t>();
  return std::nullopt;
}

json::Sorted report_graphics(const json::Sorted& diagnostics) {
  const json::Sorted system = member_or_null(diagnostics, "system");
  json::Sorted out = json::Sorted::object();
  out["class"] = member_or_null(system, "class");
  out["graphics"] = member_or_null(diagnostics, "graphics");
  out["lastExit"] = member_or_null(diagnostics, "lastExit");
  out["why"] = member_or_null(system, "why");
  return out;
}

asio::awaitable<report::Report> build_report(ReportEnv env, std::string kind) {
  const state::LauncherPtr launcher = env.system.launcher;
  records::SystemInfo info = co_await system::system_info(env.system);
  auto read = [launcher, kind, info] {
    report::Report r =
        report::new_report(kind, info, launcher_log_path(*launcher), existing_game_log());
    r.game = installed_game(*launcher);
    return r;
  };
  auto built = co_await async::on_pool(env.system.pool, std::move(read), "report files");
  report::Report r;
  if (built) {
    r = std::move(*built);
  } else {
    log::log_line(fmt::format("launcher: {}", built.error().full_text()));
    r = report::new_report(kind, std::move(info));
  }
  r.exit_code = exit_code_of(launcher->last_exit.get());
  r.graphics = report_graphics(system::diagnostics_json(*launcher));
  co_return r;
}

}  // namespace quarvel::reports
