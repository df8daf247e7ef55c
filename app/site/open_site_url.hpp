// Site links: which links the page may open in the player's browser, and handing them over.
//
// The site module owns the link policy of open_site_url and the site base read from SITE_URL; it
// reads no file and keeps no state (the base is worked out again at every call). Starting the
// browser is not done here: the caller hands in the opener, which on Linux starts xdg-open with the
// link as its one argument. Thread-safe; a call blocks only as long as the opener does.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace quarvel::site {

// The longest text examined, in bytes after trimming.
inline constexpr std::size_t max_link_bytes = 512;

// The sites whose links are opened besides the site base: origins "https://{host}".
struct Sites {
  std::string product;
  std::string earlier;
};

// The built-in sites (the QUARVEL_PRODUCT_SITE and QUARVEL_EARLIER_SITE build settings).
Sites builtin_sites();

// Starts the browser on one link (a URL made only of the allowed characters). Fails with the
// system's error text when the browser's process cannot be started; does not wait for it.
using Opener = std::function<Status(const std::string& url)>;

// The origin (optionally with a path) that site paths are resolved against: the SITE_URL setting,
// trimmed and without its trailing "/", when it parses as an absolute URL without user name or
// password and names either a built-in site's host over https or "localhost" / "127.0.0.1" over
// http or https; otherwise the product site. A refused setting is not logged.
std::string site_base(const Sites& sites);

// Whether text holds a byte other than the ASCII letters, the digits and # - . / : = ? _.
bool has_bad_url_char(std::string_view text);

// The body of the page's open_site_url command: done (the reply null) when the link was handed to
// the opener; refused "bad-url" or "url-not-allowed"; "open-failed" over the opener's failure.
// Only a link that was handed over is logged ("launcher: open site {}"), and an opener failure
// ("launcher: open site failed: {}").
Status open_site_url(std::string_view path_or_url, const Opener& open,
                     const Sites& sites = builtin_sites());

}  // namespace quarvel::site
