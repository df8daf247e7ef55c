// Assembly of the built-in application context.
#include "app/context/app_context.hpp"

#include <charconv>

#include "core/base/constants.hpp"
#include "core/update/builtin_settings.hpp"

namespace quarvel::context {

namespace {

// Reads the built-in version and assembles the context from constants, stopping if the version
// does not parse. The page files are kept by pointer, so they must outlive the context.
bool parse_part(std::string_view part, std::uint32_t& out) {
  if (part.empty() || (part.size() > 1 && part.front() == '0')) {
    return false;
  }
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
  // The whole part must be used up, so "2-rc" fails; a number too large for 32 bits fails through
  // ec.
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
      .updater = update::builtin_updater_settings(),
      .package = {.version = *version},
      .permissions = PermissionTable(granted_operations, main_window.label, app_origin),
      .page_files = &files,
      .bridge_script = bridge_script,
  };
  return ctx;
}

}  // namespace quarvel::context
