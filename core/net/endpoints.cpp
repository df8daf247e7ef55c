// The endpoints record from the environment settings and the built-in defaults.
#include "core/net/endpoints.hpp"

#include <fmt/format.h>

#include "core/base/constants.hpp"
#include "core/env/env.hpp"
#include "core/text/safe_path.hpp"
#include "core/text/utf8.hpp"

namespace quarvel::net {

// Built in the comma-separated form of the CDN setting, so split_source_list() serves both; the
// mirror comes first and stays first in the list.
std::string builtin_cdn_text() {
  return fmt::format("https://{}:{}{},https://{}:{}{}", constants::mirror_host,
                     constants::content_port, constants::content_base_path, constants::origin_host,
                     constants::content_port, constants::content_base_path);
}

std::string builtin_api() {
  // The API runs on the same machine as the origin content source.
  return fmt::format("https://{}:{}", constants::origin_host, constants::api_port);
}

std::string builtin_relay_api() {
  return fmt::format("https://{}:{}", builtin_relay_host(), constants::api_port);
}

// The relay is the same machine as the mirror content source.
std::string builtin_relay_host() {
  return std::string(constants::mirror_host);
}

// Each setting replaces its own default alone: overriding RELAY_HOST leaves relay_api on the
// built-in relay host.
Endpoints endpoints_from_env() {
  Endpoints e;
  const auto cdn = env::env_setting("CDN");
  e.cdn = split_source_list(cdn ? *cdn : builtin_cdn_text());
  e.api = env::env_setting("API").value_or(builtin_api());
  e.relay_api = env::env_setting("RELAY_API").value_or(builtin_relay_api());
  e.relay_host = env::env_setting("RELAY_HOST").value_or(builtin_relay_host());
  return e;
}

// Splits at commas, keeps the order and drops empty pieces: "a/, ,b//" gives "a" and "b". Blanks
// are trimmed before the slashes, since a blank at the end would hide them. Text with nothing but
// commas gives an empty list.
std::vector<std::string> split_source_list(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    const std::size_t comma = text.find(',');
    std::string_view piece = text::trim_white_space(text.substr(0, comma));
    while (!piece.empty() && piece.back() == '/')
      piece.remove_suffix(1);
    if (!piece.empty())
      out.emplace_back(piece);
    if (comma == std::string_view::npos)
      break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// Gives nullopt for a path that is_safe_manifest_path() refuses, so the caller must handle a
// missing URL. Slashes at the end of base are dropped because the format adds one.
std::optional<std::string> join_base_url(std::string_view base, std::string_view path) {
  if (!text::is_safe_manifest_path(path))
    return std::nullopt;
  while (!base.empty() && base.back() == '/')
    base.remove_suffix(1);
  return fmt::format("{}/{}", base, path);
}

}  // namespace quarvel::net
