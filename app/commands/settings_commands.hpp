// The four synchronous commands that change what the launcher remembers for the player:
// set_settings, set_channel and mark_news_read.
//
// Each changes the Launcher under its locks (run state before settings; never session and
// settings together), saves settings.json with no lock held, and sends no event: the page reads
// the result with get_state. Run on the UI thread; nothing here waits for the network.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/state/launcher.hpp"
#include "core/base/error.hpp"

namespace quarvel::commands {

// Applies the recognised members of patch (an object), each independently and with its exact
// type, then saves settings.json, always. Never fails.
void set_settings(state::Launcher& launcher, const nlohmann::json& patch);

// Refused "bad channel" (before any lock), "running" or "busy"; else done, the channel stored and
// saved.
Status set_channel(state::Launcher& launcher, std::string_view channel);

// Appends the trimmed id to readNewsIds unless it is empty, longer than 128 bytes or listed; the
// newest 100 stay.
void mark_news_read(state::Launcher& launcher, std::string_view id);

}  // namespace quarvel::commands
