// Redaction of log text: built-in endpoint addresses become labels, other dotted IPv4 addresses
// become "<ip>", and the user's profile folder becomes "~".
#include <fmt/format.h>

#include <array>

#include "core/base/constants.hpp"
#include "core/env/env.hpp"
#include "core/log/log.hpp"
#include "core/platform/folders.hpp"
#include "core/text/utf8.hpp"

namespace quarvel::log {
namespace {

struct Replacement {
  std::string text;
  std::string_view label;
};

// The built-in endpoint defaults only, longest forms first, so a request path behind a base stays
// behind its label. Endpoints that the environment overrides are not in the table.
const std::array<Replacement, 8>& redaction_table() {
  using constants::api_port;
  using constants::content_base_path;
  using constants::content_port;
  using constants::mirror_host;
  using constants::origin_host;
  static const std::array<Replacement, 8> table = {{
      {fmt::format("https://{}:{}{}", mirror_host, content_port, content_base_path),
       "mirror/quarvel"},
      {fmt::format("https://{}:{}{}", origin_host, content_port, content_base_path),
       "origin/quarvel"},
      {fmt::format("https://{}:{}", mirror_host, content_port), "mirror"},
      {fmt::format("https://{}:{}", origin_host, content_port), "origin"},
      {fmt::format("https://{}:{}", mirror_host, api_port), "relay-api"},
      {fmt::format("https://{}:{}", origin_host, api_port), "api"},
      {std::string(mirror_host), "relay"},
      {std::string(origin_host), "origin"},
  }};
  return table;
}

// Every occurrence of from, left to right without overlaps.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty())
    return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (;;) {
    const std::size_t hit = text.find(from, start);
    if (hit == std::string_view::npos)
      break;
    out.append(text.substr(start, hit - start)).append(to);
    start = hit + from.size();
  }
  out.append(text.substr(start));
  return out;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Length of a run of 1 to 3 digits at text[i], or 0 when the run is empty or longer than 3.
std::size_t digit_group(std::string_view text, std::size_t i) {
  std::size_t n = 0;
  while (i + n < text.size() && is_digit(text[i + n]))
    ++n;
  return (n >= 1 && n <= 3) ? n : 0;
}

// Length of a dotted IPv4 address starting at text[i] (four groups of 1 to 3 digits, no fifth
// group), or 0 when there is none.
std::size_t match_ipv4(std::string_view text, std::size_t i) {
  std::size_t pos = i;
  for (int group = 0; group < 4; ++group) {
    const std::size_t n = digit_group(text, pos);
    if (n == 0)
      return 0;
    pos += n;
    if (group < 3) {
      if (pos + 1 >= text.size() || text[pos] != '.' || !is_digit(text[pos + 1]))
        return 0;
      ++pos;
    }
  }
  if (pos + 1 < text.size() && text[pos] == '.' && is_digit(text[pos + 1]))
    return 0;
  return pos - i;
}

std::string hide_ipv4(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const bool candidate =
        is_digit(text[i]) && (i == 0 || (!is_digit(text[i - 1]) && text[i - 1] != '.'));
    if (!candidate) {
      out.push_back(text[i++]);
      continue;
    }
    const std::size_t n = match_ipv4(text, i);
    if (n > 0 && text.substr(i, 4) != "127.") {
      out.append("<ip>");
      i += n;
      continue;
    }
    // No replacement: copy the whole run of digits and dots, none of which may start a candidate.
    const std::size_t start = i;
    while (i < text.size() && (is_digit(text[i]) || text[i] == '.'))
      ++i;
    out.append(text.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::string redact_log_line(std::string_view text) {
  if (env::env_setting("LOG_URLS") == "1")
    return std::string(text);
  std::string out(text);
  for (const auto& r : redaction_table())
    out = replace_all(out, r.text, r.label);
  return hide_ipv4(out);
}

std::string redact_profile_path(std::string_view text) {
  const auto profile = platform::profile_folder();
  if (!profile)
    return std::string(text);
  const std::string folder = text::to_utf8_lossy(profile->native());
  if (folder.size() < 4)
    return std::string(text);
  std::string out = replace_all(text, folder, "~");
  std::string slashed = folder;
  for (char& c : slashed) {
    if (c == '\\')
      c = '/';
  }
  return replace_all(out, slashed, "~");
}

}  // namespace quarvel::log
