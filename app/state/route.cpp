// Route and install-folder helpers.
#include "app/state/route.hpp"

#include <sys/stat.h>

#include "app/state/state_constants.hpp"

namespace quarvel::state {

bool is_relay_route(const Launcher& launcher) {
  return launcher.settings.with([](const Settings& s) { return s.route == "relay"; });
}

std::pair<std::string, net::HttpClient> api_base_for_route(const Launcher& launcher) {
  // The lock is released once the route is compared; the endpoints are const and need none.
  const bool relay = is_relay_route(launcher);
  return {relay ? launcher.endpoints.relay_api : launcher.endpoints.api, launcher.service_client};
}

std::string install_channel(std::string_view channel) {
  if (channel == "stable" || channel == "playtest")
    return std::string(channel);
  return std::string(default_channel);
}

install::InstallContextPtr install_context(const Launcher& launcher, std::string_view channel,
                                           install::TaskControlPtr control) {
  // The folder is copied out under the lock, so a later settings change does not move a context
  // already built.
  const std::string install_dir =
      launcher.settings.with([](const Settings& s) { return s.install_dir; });
  return std::make_shared<const install::InstallContext>(
      install::InstallContext{std::filesystem::path(install_dir) / install_channel(channel),
                              launcher.endpoints.cdn, launcher.content_client, std::move(control)});
}

// Climbs one parent at a time: with only /games present, /games/a/b fails twice and gives /games.
// A relative a/b with neither part present shrinks to a, then to an empty path, and gives ".".
std::filesystem::path existing_ancestor(const std::filesystem::path& path) {
  std::filesystem::path current = path;
  for (;;) {
    struct stat st {};
    if (!current.empty() && ::stat(current.c_str(), &st) == 0)
      return current;
    // The root is its own parent, so without this check a failed stat there would loop forever.
    if (!current.has_relative_path() || current == current.parent_path())
      break;
    current = current.parent_path();
    if (current.empty())
      break;
  }
  return ".";
}

}  // namespace quarvel::state
