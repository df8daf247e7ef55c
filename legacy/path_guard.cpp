// The path guard: POSIX components, component keys, same-or-ancestor and the guard's checks.
#include "legacy/path_guard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <system_error>

#include "core/text/utf8.hpp"
#include "legacy/legacy_constants.hpp"

namespace quarvel::legacy {
namespace {

// Decides whether a candidate path may be touched, and gives removed roots a reversible text key.
// Paths are split into components, turned into keys and compared key by key, and legacy_path_guard
// builds its verdict on that comparison. It checks the candidate's own text first, then the system
// folders, then the protected folders of the environment, each in its written and its resolved
// form. Root keys take a separate route that keeps every byte, because component keys can merge
// different names.
constexpr std::string_view kRoot = "/";
// Marks a root key written with escapes, and escapes itself inside one.
constexpr char kEscape = '%';

Status refuse(std::string_view sentence) {
  return fail(Error(std::string(sentence), ErrorKind::invalid));
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return component_key(a, true) == component_key(b, true);
}

// A protected folder as an absolute path: one written relative (no home, so "." stands in) is
// taken against the working folder, so that it still guards what it names.
std::filesystem::path absolute_form(const std::filesystem::path& path) {
  if (path.is_absolute() || path.empty())
    return path;
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  return ec ? path : absolute;
}

// The canonical form (realpath) of an existing path; none when it cannot be resolved.
std::optional<std::filesystem::path> canonical_form(const std::filesystem::path& path) {
  if (path.empty())
    return std::nullopt;
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec)
    return std::nullopt;
  return canonical;
}

// The guard refuses these folders and their ancestors, but not what lies below them: an old game
// in the profile's "Games" folder must stay removable.
std::vector<std::filesystem::path> protected_paths(const LegacyEnv& env) {
  std::vector<std::filesystem::path> out{env.config_base, env.data_dir};
  if (env.profile) {
    out.push_back(*env.profile);
    out.push_back(*env.profile / games_folder_name);
  }
  for (const auto& folder : {env.local_app_data, env.roaming_app_data, env.current_exe}) {
    if (folder)
      out.push_back(*folder);
  }
  // An empty value does no harm: it has no components, so no candidate can be its ancestor.
  if (env.appimage)
    out.emplace_back(*env.appimage);
  return out;
}

// Unlike protected_paths, these are guarded in both directions: the candidate may neither contain
// one nor lie inside it.
std::vector<std::filesystem::path> protected_subtrees(const LegacyEnv& env) {
  std::vector<std::filesystem::path> out{env.install_dir, env.data_dir};
  for (const auto& folder : {quarvel_game_dir(env), oskira_game_dir(env)}) {
    if (folder)
      out.push_back(*folder);
  }
  out.insert(out.end(), env.more_protected_subtrees.begin(), env.more_protected_subtrees.end());
  return out;
}

// Whether path is or lies in one of the system's folders, unless it lies in the home folder (in
// its written or its canonical form).
bool in_system_folder(const LegacyEnv& env, const std::filesystem::path& path, bool fold) {
  if (env.profile) {
    const auto home = absolute_form(*env.profile);
    if (is_same_or_ancestor(home, path, fold))
      return false;
    // If /home links to /var/home, a home written /home/ann does not match the candidate
    // /var/home/ann/old, but its canonical form does; without this, the "/var" entry below would
    // refuse it.
    if (const auto canonical = canonical_form(home);
        canonical && is_same_or_ancestor(*canonical, path, fold)) {
      return false;
    }
  }
  for (const std::string_view folder : system_folders) {
    if (is_same_or_ancestor(std::filesystem::path(folder), path, fold))
      return true;
  }
  return false;
}

}  // namespace

// "/srv/./old/" gives "/", "srv", "old": the root is added up front, then the loop drops the empty
// element before the first slash and the ".".
std::vector<std::string> path_components(std::string_view path) {
  std::vector<std::string> out;
  if (path.starts_with('/'))
    out.emplace_back(kRoot);
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view element = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (!element.empty() && element != ".")
      out.emplace_back(element);
  }
  return out;
}

// The replacement loses information: two names that differ only in ill-formed bytes can get the
// same key. Roots are therefore recorded by legacy_root_key instead.
std::string component_key(std::string_view component, bool fold) {
  std::string key = text::to_utf8_lossy(component);
  if (fold) {
    for (char& c : key) {
      if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return key;
}

std::filesystem::path legacy_root_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  return ec ? path : canonical;
}

std::string legacy_root_key(const std::filesystem::path& path) {
  const std::filesystem::path root = legacy_root_path(path);
  const std::string& bytes = root.native();
  // A plain path beginning with '%' must be escaped too, or legacy_root_of_key would take its
  // first character for the marker.
  if (text::is_valid_utf8(bytes) && !bytes.starts_with(kEscape))
    return bytes;
  // The path "/srv/50%" followed by the byte FF becomes "%/srv/50%25%FF": marker, plain text,
  // escaped percent sign, escaped byte.
  std::string key(1, kEscape);
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const std::size_t n = text::character_length(rest);
    const std::string_view character = rest.substr(0, n);
    if (character.front() != kEscape && text::is_valid_utf8(character)) {
      key += character;
    } else {
      // The cast keeps a byte above 7F from being formatted as a negative number where char is
      // signed.
      for (const char c : character)
        key += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
    rest.remove_prefix(n);
  }
  return key;
}

std::filesystem::path legacy_root_of_key(std::string_view key) {
  if (!key.starts_with(kEscape))
    return std::filesystem::path(std::string(key));
  std::string bytes;
  // Starts at 1 to skip the marker.
  for (std::size_t i = 1; i < key.size(); ++i) {
    if (key[i] != kEscape) {
      bytes += key[i];
      continue;
    }
    unsigned value = 0;
    const char* first = key.data() + i + 1;
    // Clamped to the key's end, so a cut-off escape such as a final "%F" has one digit and fails
    // the length test. "%1G" fails because parsing stops before last. Either way the whole key is
    // returned undecoded.
    const char* last = key.data() + std::min(key.size(), i + 3);
    if (last - first != 2 || std::from_chars(first, last, value, 16).ptr != last)
      return std::filesystem::path(std::string(key));
    bytes += static_cast<char>(value);
    // Skips the two digits; the loop's own step passes the '%'.
    i += 2;
  }
  return std::filesystem::path(std::move(bytes));
}

std::vector<std::string> path_component_keys(const std::filesystem::path& path, bool fold) {
  std::vector<std::string> keys = path_components(path.native());
  for (auto& key : keys)
    key = component_key(key, fold);
  return keys;
}

// Whole components are compared, so "/srv/old" is an ancestor of "/srv/old/logs" but not of
// "/srv/older", which a plain prefix test would accept.
bool is_same_or_ancestor(const std::filesystem::path& a, const std::filesystem::path& b,
                         bool fold) {
  const auto ka = path_component_keys(a, fold);
  const auto kb = path_component_keys(b, fold);
  if (ka.empty() || ka.size() > kb.size())
    return false;
  for (std::size_t i = 0; i < ka.size(); ++i) {
    if (ka[i] != kb[i])
      return false;
  }
  return true;
}

// Only the protected folders are resolved here; the candidate is compared as written. The first
// check that matches supplies the sentence.
Status legacy_path_guard(const LegacyEnv& env, const std::filesystem::path& path) {
  const bool fold = env.windows;
  const std::vector<std::string> components = path_components(path.native());
  if (components.empty() || components.front() != kRoot)
    return refuse("candidate path is not absolute");
  // Components are compared literally, so a ".." would hide where the path really leads.
  for (const auto& c : components) {
    if (c == "..")
      return refuse("candidate path contains parent traversal");
  }
  if (components.size() < min_guarded_components)
    return refuse("candidate path has fewer than 3 components");
  // Starts after the root and looks at every level: "/srv/Quarvel/old" is refused, while
  // "/srv/quarvel-old" passes this check because the whole name must match.
  for (std::size_t i = 1; i < components.size(); ++i) {
    for (const std::string_view name : protected_product_names) {
      if (equals_ignoring_ascii_case(components[i], name))
        return refuse("candidate touches protected QUARVEL/OSKIRA path");
    }
  }
  // Only the last name counts here: "/srv/games" is refused, "/srv/games/old" is not. An
  // ill-formed name cannot equal a listed word, so it skips the comparison.
  const std::string& file_name = components.back();
  if (text::is_valid_utf8(file_name)) {
    for (const std::string_view name : protected_folder_names) {
      if (equals_ignoring_ascii_case(file_name, name))
        return refuse("candidate is a protected directory");
    }
  }
  if (in_system_folder(env, path, fold))
    return refuse("candidate is a protected directory");

  for (const auto& written : protected_paths(env)) {
    const auto p = absolute_form(written);
    if (is_same_or_ancestor(path, p, fold))
      return refuse("candidate is equal to or ancestor of a protected path");
    // Catches a protected folder whose written path runs through a link; one that does not exist
    // has no canonical form and is covered by the written comparison alone.
    if (const auto canonical = canonical_form(p);
        canonical && is_same_or_ancestor(path, *canonical, fold)) {
      return refuse("candidate is equal to or ancestor of a canonical protected path");
    }
  }
  for (const auto& written : protected_subtrees(env)) {
    const auto s = absolute_form(written);
    // Both directions are needed: removing a parent would take the subtree with it, and removing a
    // child would damage it.
    if (is_same_or_ancestor(path, s, fold) || is_same_or_ancestor(s, path, fold))
      return refuse("candidate overlaps protected QUARVEL/OSKIRA subtree");
    if (const auto canonical = canonical_form(s);
        canonical && (is_same_or_ancestor(path, *canonical, fold) ||
                      is_same_or_ancestor(*canonical, path, fold))) {
      return refuse("candidate overlaps canonical QUARVEL/OSKIRA subtree");
    }
  }
  return {};
}

}  // namespace quarvel::legacy
