// The prefixed environment lookup and the platform name.
#include "core/env/env.hpp"

#include <array>
#include <cstdlib>

#include "core/base/constants.hpp"
#include "core/text/utf8.hpp"

namespace quarvel::env {
namespace {

// Builds prefixed variable names and asks the process environment for them, one prefix at a time.
// The array order is the precedence, which platform_name inherits through env_setting.
constexpr std::array<std::string_view, 3> prefixes = {"QUARVEL", "OSKIRA", "PELLMARSH"};
constexpr std::array<std::string_view, 3> platform_names = {"windows-x86_64", "linux-x86_64",
                                                            "macos-universal"};

const char* lookup(std::string_view prefix, std::string_view name) {
  std::string variable;
  variable.reserve(prefix.size() + 1 + name.size());
  variable.append(prefix).append("_").append(name);
  // The pointer refers to the environment's own storage, not to variable, so it outlives this
  // call.
  return std::getenv(variable.c_str());
}

}  // namespace

std::optional<std::string> env_setting(std::string_view name) {
  for (std::string_view prefix : prefixes) {
    const char* value = lookup(prefix, name);
    if (value == nullptr)
      continue;
    std::string_view text(value);
    if (!text::is_valid_utf8(text))
      continue;
    return std::string(text);
  }
  return std::nullopt;
}

bool env_flag(std::string_view name) {
  for (std::string_view prefix : prefixes) {
    if (lookup(prefix, name) != nullptr)
      return true;
  }
  return false;
}

std::string_view platform_name() {
  // An unknown value still ends the search: QUARVEL_PLATFORM=foo hides
  // OSKIRA_PLATFORM=linux-x86_64, and the built platform is returned.
  if (auto value = env_setting("PLATFORM")) {
    for (std::string_view known : platform_names) {
      // The match returns the table's entry, because a view of *value would dangle once value is
      // destroyed.
      if (*value == known)
        return known;
    }
  }
  return constants::built_platform;
}

}  // namespace quarvel::env
