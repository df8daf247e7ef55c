// Known folders on POSIX: HOME and the XDG base folders, read from the environment at every call.
#include <cstdlib>
#include <string_view>

#include "core/platform/folders.hpp"

namespace quarvel::platform {

namespace {

// The variable's value as an absolute folder, without trailing separators; none when it is
// unset, empty or relative (the XDG rules ignore relative values).
std::optional<std::filesystem::path> absolute_from_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr)
    return std::nullopt;
  std::string_view text(value);
  if (text.empty() || text.front() != '/')
    return std::nullopt;
  // "/home/player/" and "/home/player" are one folder; keep one spelling so that text built from
  // it (the profile folder shown as "~" in the log) matches either.
  while (text.size() > 1 && text.back() == '/')
    text.remove_suffix(1);
  return std::filesystem::path(text);
}

std::optional<std::filesystem::path> xdg_or_home(const char* name, std::string_view fallback) {
  if (auto folder = absolute_from_env(name))
    return folder;
  auto home = profile_folder();
  if (!home)
    return std::nullopt;
  return *home / fallback;
}

}  // namespace

std::optional<std::filesystem::path> profile_folder() {
  return absolute_from_env("HOME");
}

std::optional<std::filesystem::path> roaming_app_data_folder() {
  return xdg_or_home("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> local_app_data_folder() {
  return xdg_or_home("XDG_DATA_HOME", ".local/share");
}

}  // namespace quarvel::platform
