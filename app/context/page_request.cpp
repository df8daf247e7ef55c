// The app scheme's path rules, content types and response policy.
#include "app/context/page_request.hpp"

#include <array>
#include <utility>

#include "app/context/app_context.hpp"
#include "core/url/url.hpp"

namespace quarvel::context {

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
  // The size test comes first because the subtraction would wrap for a tail longer than s.
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

std::string page_key(std::string_view encoded_path) {
  std::string_view p = encoded_path;
  if (!p.empty() && p.back() == '/') {
    p.remove_suffix(1);
  }
  // Decoding comes before the split, so an escaped slash separates components too: "/a%2Fb" gives
  // "/a/b".
  std::string decoded = url::percent_decode(p);
  std::string_view d = decoded;
  if (!d.empty() && d.front() == '/') {
    d.remove_prefix(1);
  }
  if (d.empty()) {
    d = "index.html";
  }
  std::string key;
  std::size_t start = 0;
  // The bound includes d.size() so that a path ending in "/" yields a last empty part, which is
  // then dropped; after the last part start is d.size() + 1 and the loop ends. "a//./b" becomes
  // "/a/b", while ".." is kept as an ordinary component.
  while (start <= d.size()) {
    std::size_t end = d.find('/', start);
    if (end == std::string_view::npos) {
      end = d.size();
    }
    std::string_view part = d.substr(start, end - start);
    if (!part.empty() && part != ".") {
      key += '/';
      key += part;
    }
    start = end + 1;
  }
  // Empty when d held nothing but "." and empty parts, as for "/."; the "/index.html" candidates
  // then still match.
  return key;
}

namespace {

// The keys tried for a request, in order.
std::array<std::string, 4> candidate_keys(std::string_view encoded_path) {
  std::string key = page_key(encoded_path);
  // For "/about" this gives "/about", "/about.html", "/about/index.html" and "/index.html".
  return {key, key + ".html", key + "/index.html", "/index.html"};
}

}  // namespace

std::optional<std::string> resolve_page(const PageFiles& files, std::string_view encoded_path) {
  for (auto& k : candidate_keys(encoded_path)) {
    if (files.find(k) != nullptr) {
      return std::move(k);
    }
  }
  return std::nullopt;
}

std::string_view content_type(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html"},        {".css", "text/css"},      {".js", "text/javascript"},
      {".cjs", "text/javascript"},   {".svg", "image/svg+xml"}, {".webp", "image/webp"},
      {".png", "image/png"},         {".ttf", "font/ttf"},      {".woff2", "font/woff2"},
      {".json", "application/json"}, {".txt", "text/plain"},    {".md", "text/markdown"},
  };
  // The order of the table does not matter, since each ending includes its dot: "x.cjs" does not
  // end in ".js", nor does "x.json". The comparison is case-sensitive, so "X.PNG" gets the
  // fallback type.
  for (const auto& [tail, type] : types) {
    if (ends_with(key, tail)) {
      return type;
    }
  }
  return "application/octet-stream";
}

std::string response_policy(const PageFiles& files, std::string_view key) {
  std::string policy{security_policy};
  policy += "; script-src 'self'";
  // The hashes belong to script-src, so they must follow it before any other directive is added.
  for (std::string_view h : files.hashes_for(key)) {
    policy += ' ';
    policy += h;
  }
  return policy;
}

std::optional<PageResponse> serve_page(const PageFiles& files, std::string_view encoded_path) {
  // A file whose stream does not decode counts as missing, so the next key is tried.
  for (auto& k : candidate_keys(encoded_path)) {
    auto body = files.file(k);
    if (!body) {
      continue;
    }
    PageResponse r;
    r.content_type = content_type(k);
    r.policy = response_policy(files, k);
    r.body = std::move(*body);
    // The key is moved last because the content type and the policy are worked out from k above.
    r.key = std::move(k);
    return r;
  }
  return std::nullopt;
}

std::string_view address_path(std::string_view address) {
  std::size_t scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) {
    return {};
  }
  std::string_view rest = address.substr(scheme_end + 3);
  std::size_t path_start = rest.find_first_of("/?#");
  if (path_start == std::string_view::npos || rest[path_start] != '/') {
    return {};
  }
  rest.remove_prefix(path_start);
  return rest.substr(0, rest.find_first_of("?#"));
}

}  // namespace quarvel::context
