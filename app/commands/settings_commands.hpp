// The four synchronous commands that change what the launcher remembers for the player:
// set_settings, set_channel, mark_news_read and ack_legacy_cleanup_notice.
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

namespace quarvel::commands {

// Applies the recognised members of patch (an object), each independently and with its exact
// type, then saves settings.json, always. Never fails.
void set_settings(state::Launcher& launcher, const nlohmann::json& patch);

// "bad channel" (before any lock), "running", "busy", or none after the channel was stored and
// saved.
std::optional<std::string> set_channel(state::Launcher& launcher, std::string_view channel);

// Appends the trimmed id to readNewsIds unless it is empty, longer than 128 bytes or listed; the
// newest 100 stay.
void mark_news_read(state::Launcher& launcher, std::string_view id);

// Clears the notice in the migration record through ack (its result dropped) and in the Launcher.
using AckLegacyNotice = std::function<void(const std::filesystem::path& data_dir,
                                           const std::filesystem::path& install_dir)>;
void ack_legacy_cleanup_notice(state::Launcher& launcher, const AckLegacyNotice& ack);

}  // namespace quarvel::commands
