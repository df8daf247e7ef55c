// Assembly of the built-in application context.
#include "app/context/app_context.hpp"

#include <fmt/format.h>

#include <charconv>

#include "core/base/constants.hpp"

namespace quarvel::context {

namespace {

// The self-updater's update address on one content host; the updater fills in its target and
// architecture.
std::string update_endpoint(std::string_view host) {
  return fmt::format("https://{}:{}{}/launcher/latest-{{{{target}}}}-{{{{arch}}}}.json", host,
                     constants::content_port, constants::content_base_path);
}

bool parse_part(std::string_view part, std::uint32_t& out) {
  if (part.empty() || (part.size() > 1 && part.front() == '0')) {
    return false;
  }
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
  return ec == std::errc() && end == part.data() + part.size();
}

}  // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  std::uint32_t* parts[] = {&v.major, &v.minor, &v.patch};
  std::string_view rest = text;
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t dot = i < 2 ? rest.find('.') : rest.size();
    if (dot == std::string_view::npos || !parse_part(rest.substr(0, dot), *parts[i])) {
      return fail(ErrorKind::parse, "semantic version {}", text);
    }
    rest.remove_prefix(i < 2 ? dot + 1 : dot);
  }
  return v;
}

Result<AppContext> app_context(const PageFiles& files) {
  auto version = parse_semantic_version(constants::version);
  if (!version) {
    return fail(std::move(version.error()).wrap("package information"));
  }
  WindowConfig main_window;
  AppContext ctx{
      .windows = {main_window},
      .policy = security_policy,
      .updater = {.endpoints = {update_endpoint(constants::origin_host),
                                update_endpoint(constants::mirror_host)},
                  .pubkey = QUARVEL_UPDATER_PUBKEY},
      .package = {.version = *version},
      .permissions = PermissionTable(granted_operations, main_window.label, app_origin),
      .page_files = &files,
      .bridge_script = bridge_script,
  };
  return ctx;
}

}  // namespace quarvel::context
