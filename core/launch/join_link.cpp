// Join-code normalisation and the start-up argument forms that carry one.
#include "core/launch/join_link.hpp"

#include "core/base/constants.hpp"
#include "core/text/utf8.hpp"

namespace quarvel::launch {
namespace {

constexpr std::size_t min_code_length = 6;
constexpr std::size_t max_code_length = 16;
constexpr std::string_view option_prefix = "--join-squad=";
constexpr std::string_view product_link_prefix = "quarvel://join/";

std::string discord_prefix() {
  return "discord-" + std::string(constants::discord_app_id) + "://join/";
}

// The code part of a link ends before the first "#", "/" or "?".
std::string_view cut_link_code(std::string_view rest) {
  // With no such character the search gives npos, and substr keeps the whole rest.
  return rest.substr(0, rest.find_first_of("#/?"));
}

}  // namespace

std::optional<std::string> normalize_join_code(std::string_view code) {
  std::string out(text::trim_white_space(code));
  // The length is counted in bytes after trimming, so surrounding white space does not use up the
  // limit.
  if (out.size() < min_code_length || out.size() > max_code_length)
    return std::nullopt;
  for (char& c : out) {
    // Plain ASCII arithmetic, independent of the locale: 'b' becomes 'B'. Bytes of multi-byte
    // characters fail the check below.
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok)
      return std::nullopt;
  }
  return out;
}

std::optional<std::string> parse_join_link(std::string_view argument) {
  const std::string_view text = text::trim_white_space(argument);
  if (text.starts_with(option_prefix)) {
    return normalize_join_code(text.substr(option_prefix.size()));
  }
  if (text.starts_with(product_link_prefix)) {
    return normalize_join_code(cut_link_code(text.substr(product_link_prefix.size())));
  }
  const std::string discord = discord_prefix();
  if (text.starts_with(discord)) {
    return normalize_join_code(cut_link_code(text.substr(discord.size())));
  }
  return std::nullopt;
}

std::optional<std::string> find_join_code(std::span<const std::string> arguments) {
  // An argument with a known prefix but a malformed code does not end the search; the next one is
  // tried. An empty list gives none.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (auto code = parse_join_link(arguments[i]))
      return code;
  }
  return std::nullopt;
}

}  // namespace quarvel::launch
