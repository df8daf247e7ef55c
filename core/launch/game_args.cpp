// The game's command line from the graphics choice, the route, the join code and GAME_ARGS.
#include "core/launch/game_args.hpp"

#include <nlohmann/json.hpp>

#include "core/launch/join_link.hpp"
#include "core/text/utf8.hpp"

namespace quarvel::launch {
namespace {

constexpr std::string_view compat_engine_option = "--rendering-method";
constexpr std::string_view compat_engine_value = "gl_compatibility";
constexpr std::string_view compat_game_option = "--auto-quality=low";
constexpr std::string_view host_option = "--host-address=";
// Ends in "=" so the code can be appended directly. args_display matches the same prefix to mask
// the value, so building and masking stay in step.
constexpr std::string_view join_option = "--join-squad=";
constexpr std::string_view masked_value = "***";

}  // namespace

std::vector<std::string> game_launch_args(bool compat, const std::optional<std::string>& relay_host,
                                          const std::optional<std::string>& join_code,
                                          const std::optional<std::string>& game_args) {
  // The two parts are gathered apart because GAME_ARGS can still add engine words after game words
  // have been pushed; they are joined only at the end.
  std::vector<std::string> engine;
  std::vector<std::string> user;
  if (compat) {
    engine.emplace_back(compat_engine_option);
    engine.emplace_back(compat_engine_value);
    user.emplace_back(compat_game_option);
  }
  if (relay_host)
    user.push_back(std::string(host_option) + *relay_host);
  if (join_code) {
    // A code that fails normalisation is dropped without an error, and the game starts without the
    // option.
    if (auto code = normalize_join_code(*join_code))
      user.push_back(std::string(join_option) + *code);
  }
  if (game_args) {
    bool separated = false;
    for (std::string_view word : text::split_white_space(*game_args)) {
      // Only the first separator is consumed; a later one is an ordinary game word. With no other
      // input, "-v ++ a -- b" becomes -v, --, a, --, b.
      if (!separated && (word == options_separator || word == options_separator_alt)) {
        separated = true;
        continue;
      }
      (separated ? user : engine).emplace_back(word);
    }
  }
  if (!user.empty()) {
    engine.emplace_back(options_separator);
    engine.insert(engine.end(), user.begin(), user.end());
  }
  return engine;
}

std::vector<std::string> to_command_args(const std::vector<std::string>& words) {
  return words;
}

std::string args_display(const std::vector<std::string>& words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0)
      out += ", ";
    // Masking works on a copy, so the caller's words keep the real code. The test looks at the
    // word alone, so a join option typed into GAME_ARGS is masked too.
    std::string word = words[i];
    if (word.starts_with(join_option))
      word = std::string(join_option) + std::string(masked_value);
    out += nlohmann::json(word).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return out + "]";
}

}  // namespace quarvel::launch
