// The launcher's self-update at start-up: once per start, unless NO_SELF_UPDATE is set, it asks the
// update addresses for a newer launcher over the launcher's pinned TLS trust, tells the page, and
// downloads, verifies and installs it (core/update/updater.hpp).
//
// The task writes at most one log line and the events "launcher_updating" (before the download)
// and "launcher_updated" (only after the program file was replaced), each with {"version": v}.
// It takes no lock of the Launcher; nothing waits for it and nothing depends on its outcome.
//
// Not a long task of tasks/long_task.hpp: the launcher starts it by itself, once, and it takes no
// task slot (the page's update or repair of the game may run beside it, and the page is never
// refused "busy" because of it); its two events are all the page is told, with no "progress" and
// no "task_done"; and its body is blocking work on the pool, not a coroutine with a control.
#pragma once

#include <asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <string_view>

#include "app/state/event_sink.hpp"
#include "core/async/executors.hpp"
#include "core/base/error.hpp"
#include "core/net/pinning.hpp"
#include "core/update/builtin_settings.hpp"
#include "core/update/update_settings.hpp"

namespace quarvel::self_update {

inline constexpr std::string_view event_launcher_updating = "launcher_updating";
inline constexpr std::string_view event_launcher_updated = "launcher_updated";

// What the task needs of the application; the start-up fills it, tests hand their own values.
struct SelfUpdateEnv {
  state::EventSink* sink = nullptr;  // required
  // The file a package replaces: the program path saved at start-up. $APPIMAGE, when set and not
  // empty, names the file instead (the program then runs from inside that image).
  std::filesystem::path program_path;
  update::UpdaterSettings settings = update::builtin_updater_settings();
  // The launcher's TLS client configuration, built afresh by the task.
  std::function<Result<net::TlsConfig>()> tls_config = [] { return net::build_tls_config(); };
  update::UpdaterLimits limits;
};

// The hook that gives the updater's client a copy of tls (the pins included) in place of its own
// TLS settings; each call makes its own copy.
update::ClientHook updater_tls_closure(net::TlsConfig tls);

// The file a package replaces, and the {{bundle_type}} that goes with it.
std::filesystem::path install_target(const std::filesystem::path& program_path);
std::string_view bundle_type();

// The task's body: blocking (network and file work), for a blocking thread.
void self_update_task(const SelfUpdateEnv& env);

// The start-up's block: runs self_update_task on the blocking pool and ends. An exception that
// escapes the task is logged, never thrown on.
asio::awaitable<void> run_self_update(async::PoolExecutor pool, SelfUpdateEnv env);

}  // namespace quarvel::self_update
