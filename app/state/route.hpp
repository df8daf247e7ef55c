// The route setting and the per-channel install folder, kept in one place.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "app/state/launcher.hpp"
#include "core/install/install_context.hpp"

namespace quarvel::state {

// Settings.route is exactly "relay".
bool is_relay_route(const Launcher& launcher);

// The API base of the route (the relay API on the relay route) and a handle to the service client.
std::pair<std::string, net::HttpClient> api_base_for_route(const Launcher& launcher);

// The channel name that may form an install folder path: "stable" or "playtest" as given, anything
// else (a settings.json edited to "../x" or "/x") the default channel, so the folder the engine
// writes into never leaves installDir.
std::string install_channel(std::string_view channel);

// Settings.installDir joined with the channel, the endpoints' content sources, the content client
// and the given task control.
install::InstallContextPtr install_context(const Launcher& launcher, std::string_view channel,
                                           install::TaskControlPtr control);

// The path itself when it exists (following links; a file counts too), else its nearest existing
// ancestor, else ".". Metadata only.
std::filesystem::path existing_ancestor(const std::filesystem::path& path);

}  // namespace quarvel::state
