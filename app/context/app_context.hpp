// The built-in application context: the product's identity, window "main", the page's security
// policy, the self-updater's settings, the permission table, the embedded page files and the one
// bridge script put into the page before its own scripts.
//
// Everything is fixed when the program is built; app_context assembles it once at start-up on the
// context thread, and the shell reads it afterwards without a lock (it never changes). Windows-only
// settings (installer mode, icon resources, packaging icons) are not part of this build.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/context/page_files.hpp"
#include "app/context/permissions.hpp"
#include "core/base/error.hpp"
#include "core/update/update_settings.hpp"

namespace quarvel::context {

inline constexpr std::string_view product_name = "QUARVEL Launcher";
inline constexpr std::string_view main_executable_name = "pellmarsh-launcher";
inline constexpr std::string_view identifier = "com.pellmarsh.launcher";
inline constexpr std::string_view description = "QUARVEL launcher";
inline constexpr std::string_view package_name = "pellmarsh-launcher";

// The policy of every page response; the shell adds script-src (page_request.hpp). Beside what the
// page needs, it allows no plug-in object, no base address other than the document's own, no form
// submission anywhere and no framing of the page by any document, itself included (WebKitGTK 2.50
// checks frame-ancestors on network loads only, not on the app scheme's answers; the shell's
// navigation rule keeps every other document out). base-uri, form-action and frame-ancestors never
// fall back to default-src, and object-src would fall back to the page's own origin, so each is
// named.
inline constexpr std::string_view security_policy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The app scheme: one origin, marked secure, that serves the embedded files.
inline constexpr std::string_view app_scheme = "quarvel";
inline constexpr std::string_view app_origin = "quarvel://app";

struct Rgba {
  std::uint8_t red, green, blue, alpha;
  bool operator==(const Rgba&) const = default;
};

struct WindowConfig {
  std::string_view label = "main";
  std::string_view url = "index.html";
  std::string_view title = "QUARVEL";
  std::uint32_t width = 1280;
  std::uint32_t height = 760;
  bool create = false;  // the set-up hook creates it
  bool center = true;
  bool resizable = false;
  bool decorations = false;
  Rgba background{13, 17, 32, 255};
};

struct SemanticVersion {
  std::uint32_t major = 0, minor = 0, patch = 0;
  bool operator==(const SemanticVersion&) const = default;
};

struct PackageInfo {
  std::string_view name = product_name;
  SemanticVersion version;
  std::string_view authors = "";
  std::string_view description = context::description;
  std::string_view package_name = context::package_name;
};

// The self-updater's addresses and key: the build's one key setting (QUARVEL_UPDATE_KEY).
using UpdaterSettings = update::UpdaterSettings;

struct AppContext {
  std::array<WindowConfig, 1> windows{};
  std::string_view policy = security_policy;
  UpdaterSettings updater;
  PackageInfo package;
  PermissionTable permissions;
  const PageFiles* page_files = nullptr;  // the embedded page; lives as long as the program
  std::string_view bridge_script;
};

// "1.3.2" as a semantic version (digits only, three parts, no leading zeros, no pre-release or
// build part).
Result<SemanticVersion> parse_semantic_version(std::string_view text);

// Builds the context around the page files. Fails only when the built-in version does not parse.
Result<AppContext> app_context(const PageFiles& files);

// The page script that creates the bridge object, defined in bridge_script.cpp.
extern const std::string_view bridge_script;

}  // namespace quarvel::context
