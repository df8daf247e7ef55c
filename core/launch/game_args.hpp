// The game's command line: the engine's options, then "--" and the game's own options.
//
// Built from the graphics choice, the relay host of the relay route, a pending squad join code and
// the GAME_ARGS setting. Pure functions, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::launch {

// The word that ends the engine's options; GAME_ARGS may also write "++" for it.
inline constexpr std::string_view options_separator = "--";
inline constexpr std::string_view options_separator_alt = "++";

// The engine part (the compat renderer words, then the GAME_ARGS words before their first "--" or
// "++"), followed, only when the game's own part is not empty, by "--" and that part
// ("--auto-quality=low" with compat, "--host-address={relay host}", "--join-squad={code}" for a
// valid code, then the GAME_ARGS words after the separator). GAME_ARGS is split at runs of
// Unicode White_Space; quotes have no meaning.
std::vector<std::string> game_launch_args(bool compat, const std::optional<std::string>& relay_host,
                                          const std::optional<std::string>& join_code,
                                          const std::optional<std::string>& game_args);

// The arguments of the process command: each text one argument, unchanged. A POSIX process gets
// its argument vector as given, so nothing is quoted here.
std::vector<std::string> to_command_args(const std::vector<std::string>& words);

// The argument list as the start line shows it: ["a", "b"], each in double quotes with JSON
// escapes, the value of a "--join-squad=" word replaced by "***" (the code is the player's
// invitation and stays out of the log, as at start-up).
std::string args_display(const std::vector<std::string>& words);

}  // namespace quarvel::launch
