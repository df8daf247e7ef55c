// How the app scheme answers a request of the web view: the path rules, the content type and the
// security policy sent with every response.
//
// Pure functions over the embedded page files; the GTK layer calls serve_page on the UI thread for
// each request of the app scheme and hands the result to WebKit unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/context/page_files.hpp"

namespace quarvel::context {

// The request path (percent-encoded, as it stands in the address, without query or fragment)
// turned into a table key: one trailing "/" dropped, percent escapes decoded exactly once, one
// leading "/" dropped, an empty path read as "index.html", and the key "/" followed by the path's
// components ("" and "." left out) joined by "/".
std::string page_key(std::string_view encoded_path);

// The key of the file that answers the request: the key itself, else the key with ".html" added,
// else the key followed by "/index.html", else "/index.html". None only when none of them is in
// the table.
std::optional<std::string> resolve_page(const PageFiles& files, std::string_view encoded_path);

// The content type of a file by its name's ending ("image/svg+xml" for ".svg").
std::string_view content_type(std::string_view key);

// The security policy of a response: the built-in policy with script-src 'self' and the document's
// script hashes. 'self' is needed beside the hashes: a hash source alone only allows inline
// script, so the page's own script files would be blocked.
std::string response_policy(const PageFiles& files, std::string_view key);

struct PageResponse {
  std::string key;
  std::string body;
  std::string_view content_type;
  std::string policy;
};

// The whole answer to one request of the app scheme, or none when it is refused.
std::optional<PageResponse> serve_page(const PageFiles& files, std::string_view encoded_path);

// The path part (still percent-encoded) of an address of the app scheme: what follows the
// authority, up to the query or fragment. "" for an address without a path.
std::string_view address_path(std::string_view address);

}  // namespace quarvel::context
