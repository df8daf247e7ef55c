// The link policy of open_site_url and the site base.
#include "app/site/open_site_url.hpp"

#include <fmt/format.h>

#include "app/page_codes/page_codes.hpp"
#include "app/site/builtin_sites.hpp"
#include "core/env/env.hpp"
#include "core/log/log.hpp"
#include "core/text/utf8.hpp"
#include "core/url/url.hpp"

namespace quarvel::site {
namespace {

// Decides whether a link from the page may go to the browser and hands over the accepted ones.
// open_site_url trims and bounds the text, resolves it against site_base, compares its origin with
// the base and both built-in sites, and checks the characters of the serialized URL before it
// calls the opener.
constexpr std::string_view allowed_punctuation = "#-./:=?_";

std::optional<std::string> host_of(std::string_view origin) {
  auto parsed = url::parse(origin);
  return parsed ? parsed->host : std::nullopt;
}

}  // namespace

Sites builtin_sites() {
  return {std::string(builtin::product_site), std::string(builtin::earlier_site)};
}

bool has_bad_url_char(std::string_view text) {
  for (const char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    allowed_punctuation.find(c) != std::string_view::npos;
    if (!ok)
      return true;
  }
  return false;
}

std::string site_base(const Sites& sites) {
  const auto setting = env::env_setting("SITE_URL");
  if (!setting)
    return sites.product;
  std::string_view text = text::trim_white_space(*setting);
  while (text.ends_with('/'))
    text.remove_suffix(1);
  const auto parsed = url::parse(text);
  if (!parsed || parsed->has_credentials() || !parsed->host)
    return sites.product;
  const auto& host = *parsed->host;
  // host_of gives nothing for a site that does not parse, and an empty optional equals no host.
  const bool builtin_host = host == host_of(sites.product) || host == host_of(sites.earlier);
  const bool local_host = host == "localhost" || host == "127.0.0.1";
  const bool accepted = (builtin_host && parsed->scheme == "https") ||
                        (local_host && (parsed->scheme == "http" || parsed->scheme == "https"));
  return accepted ? std::string(text) : sites.product;
}

Status open_site_url(std::string_view path_or_url, const Opener& open, const Sites& sites) {
  const auto refused = [](const page_codes::PageCode& code) {
    return fail(page_codes::refusal(code));
  };
  const std::string_view text = text::trim_white_space(path_or_url);
  // The limit is on the trimmed input: 512 bytes pass, 513 do not. Resolving a path can still make
  // a longer link.
  if (text.empty() || text.size() > max_link_bytes)
    return refused(page_codes::bad_url);
  // "//" starts a host of its own, yet would take the site-path branch below; a lone "/" passes
  // and means the base's root.
  if (text.size() > 1 && (text.starts_with("//") || text.starts_with("/\\")))
    return refused(page_codes::bad_url);

  const auto base = url::parse(site_base(sites));
  const auto product = url::parse(sites.product);
  const auto earlier = url::parse(sites.earlier);
  if (!base || !product || !earlier)
    return refused(
        page_codes::bad_url);  // the built-in sites are checked when the program is built

  // A site path replaces the base's path, query and fragment; anything else must be absolute.
  const auto link = text.starts_with('/') ? url::parse(text, &*base) : url::parse(text);
  if (!link || link->has_credentials())
    return refused(page_codes::bad_url);
  // The base counts too, so a localhost SITE_URL admits links of its own origin.
  if (!url::same_origin(*link, *base) && !url::same_origin(*link, *product) &&
      !url::same_origin(*link, *earlier))
    return refused(page_codes::url_not_allowed);
  const std::string serialized = link->serialize();
  // Checks the very string the opener gets; a query such as "?a=1&b=2" is refused because of the
  // "&".
  if (has_bad_url_char(serialized))
    return refused(page_codes::bad_url);

  log::log_line(fmt::format("launcher: open site {}", serialized));
  if (auto started = open(serialized); !started) {
    log::log_line(fmt::format("launcher: open site failed: {}", started.error().full_text()));
    return fail(page_codes::coded(page_codes::open_failed, started.error()));
  }
  return {};
}

}  // namespace quarvel::site
