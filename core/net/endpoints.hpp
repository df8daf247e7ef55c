// The service's endpoints: the API base, the ordered content sources, the relay API and host.
//
// endpoints_from_env builds the record once, while the Launcher is constructed, from the settings
// CDN, API, RELAY_API and RELAY_HOST (read in that order through the prefixed environment lookup)
// and the built-in deployment defaults; it never changes during the run and is read from every
// thread without a lock. A source's position in `cdn` is its index everywhere in the system.
// Nothing here fails: a value that is not a usable URL fails later, when a request is sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::net {

struct Endpoints {
  std::string api;               // requests go to this base followed by a path starting with '/'
  std::vector<std::string> cdn;  // content base URLs, in order; may be empty
  std::string relay_api;         // the API base while the route setting is "relay"
  std::string relay_host;        // the relay host alone, handed to the game on the relay route
};

// The built-in defaults, from the deployment hosts: the two content sources (mirror first) as one
// comma-separated text, the API base, the relay API base and the relay host.
std::string builtin_cdn_text();
std::string builtin_api();
std::string builtin_relay_api();
std::string builtin_relay_host();

// Each field from its own setting when that is set (even to an empty text), else its default.
// Only the CDN text is processed (split_source_list); the others are taken as they stand.
Endpoints endpoints_from_env();

// The CDN text cut at every ',', each piece trimmed of Unicode White_Space and of every trailing
// '/', empty pieces skipped; text order and duplicates kept.
std::vector<std::string> split_source_list(std::string_view text);

// "{base without its trailing '/'}/{path}", or none when path is not a safe relative path (the
// manifest path rule: not empty, no leading '/', no '\' or ':', no empty, "." or ".." segment).
std::optional<std::string> join_base_url(std::string_view base, std::string_view path);

}  // namespace quarvel::net
