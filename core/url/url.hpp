// URL parsing and serialization after the WHATWG URL standard, for the subset the launcher needs.
//
// The url module owns this parser and nothing else: no I/O, pure functions, thread-safe. It parses
// absolute URLs and references against a base the way browsers do: the scheme and a domain host
// lower-cased, tab, LF and CR removed anywhere, leading and trailing C0 controls and spaces
// stripped, "\" read as "/" in the special schemes (http, https, ws, wss, ftp, file), user name and
// password, the port range-checked with the scheme's default left out, IPv4 hosts in every number
// form ("127.1", "0x7f.1"), dot segments with their "%2e" forms, and the standard's
// percent-encode sets. A URL of any other scheme parses too (an opaque host or an opaque path).
//
// Not supported, so refused as not parsing: hosts with non-ASCII characters or "xn--" labels (no
// IDNA processing) and IPv6 hosts in brackets. Input must be valid UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace quarvel::url {

// One parsed URL, its parts as the serializer writes them (already percent-encoded).
struct Url {
  std::string scheme;  // lower-case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;    // absent for "mailto:x"; empty for "file:///x"
  std::optional<std::uint16_t> port;  // absent when none was named or it was the default
  bool opaque_path = false;           // "mailto:x": the path is one text, not segments
  std::vector<std::string> path;      // the segments, or one element when opaque_path
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool has_credentials() const { return !username.empty() || !password.empty(); }
  // The URL's serialization (its "href").
  std::string serialize() const;
};

// The default port of a special scheme (80 for http and ws, 443 for https and wss, 21 for ftp);
// none for every other scheme (file included).
std::optional<std::uint16_t> default_port(std::string_view scheme);

bool is_special_scheme(std::string_view scheme);

// Parses input as an absolute URL, or as a reference resolved against base when base is given.
// Errors (parse) name the input: "invalid URL {input}: {reason}".
Result<Url> parse(std::string_view input, const Url* base = nullptr);

// Equal schemes, equal hosts as serialized (both absent counts as equal, one absent as unequal)
// and equal ports, a URL without a port counting as having its scheme's default port.
bool same_origin(const Url& a, const Url& b);

// The standard's percent-encode sets.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

// Whether byte c is encoded under set (every byte above 0x7E is).
bool in_encode_set(unsigned char c, EncodeSet set);

// bytes with every byte of the set written as "%XX" (upper-case hex).
std::string percent_encode(std::string_view bytes, EncodeSet set);

// The value of an ASCII hex digit of either case, or -1 for any other character.
int hex_digit_value(char c);

// text with every "%XY" (two hex digits, either case) turned into its byte; a "%" not followed by
// two hex digits stays as it is. Never fails.
std::string percent_decode(std::string_view text);

}  // namespace quarvel::url
