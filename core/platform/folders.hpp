// The known folders the launcher uses, mapped to the XDG base folders on Linux.
//
// Every call reads the environment afresh. A relative XDG value is ignored, as the XDG rules say.
// Trailing separators are dropped ("/home/player/" gives "/home/player"), so the profile folder's
// text is one spelling wherever it is matched. Thread-safe as long as nobody sets the environment.
#pragma once

#include <filesystem>
#include <optional>

namespace quarvel::platform {

// The user's profile folder ($HOME); none when HOME is unset, empty or relative.
std::optional<std::filesystem::path> profile_folder();
// Roaming application data: $XDG_CONFIG_HOME, else ~/.config. Holds the data folder
// "quarvel-launcher" and the earlier launcher's "pellmarsh-launcher".
std::optional<std::filesystem::path> roaming_app_data_folder();
// Local application data: $XDG_DATA_HOME, else ~/.local/share. Holds the default install folder
// and the game engine's user-data folder.
std::optional<std::filesystem::path> local_app_data_folder();

}  // namespace quarvel::platform
