// The desktop integration clean-up: entries, the AppImages they start, and the scheme lines.
#include "legacy/desktop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "core/log/log.hpp"
#include "core/text/utf8.hpp"
#include "legacy/files.hpp"
#include "legacy/legacy_constants.hpp"
#include "legacy/legacy_records.hpp"
#include "legacy/path_guard.hpp"

namespace quarvel::legacy {
namespace {

using platform::EntryType;
using Keys = std::vector<std::string>;

std::string ascii_lower(std::string_view text) {
  return component_key(text, true);
}

// A path for a log line (log_line shows the profile folder as "~").
std::string shown(const std::filesystem::path& path) {
  return text::to_utf8_lossy(path.native());
}

// The name must be valid UTF-8, contain the product word anywhere and end with the suffix. It is
// lowered first, so the constants have to be lower case to match.
bool is_desktop_entry_name(std::string_view name) {
  if (!text::is_valid_utf8(name))
    return false;
  const std::string lower = ascii_lower(name);
  return lower.find(desktop_entry_word) != std::string::npos &&
         lower.ends_with(desktop_entry_suffix);
}

// Only the last name is examined, and its folder plays no part. Unlike the desktop entry test, the
// prefix must stand at the very start.
bool is_appimage_name(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  if (!text::is_valid_utf8(name))
    return false;
  const std::string lower = ascii_lower(name);
  return lower.starts_with(appimage_prefix) && lower.ends_with(appimage_suffix);
}

// std::filesystem::canonical needs the path to exist, so none covers a missing file as well as one
// that cannot be reached.
std::optional<std::filesystem::path> canonical_of(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec)
    return std::nullopt;
  return canonical;
}

// The path with its nearest existing folder made canonical and the missing rest appended, so a
// program in a root that is gone still compares with the root's recorded key.
std::filesystem::path resolved_through_existing(const std::filesystem::path& path) {
  // Walks upwards and collects the missing names in rest. With /opt/old gone, /opt/old/bin/game
  // gives rest "game", then "bin/game", then "old/bin/game", and /opt resolves, so the result is
  // /opt/old/bin/game with any link in /opt followed.
  std::filesystem::path rest;
  std::filesystem::path at = path;
  for (std::size_t i = 0; i < max_removal_depth && !at.empty(); ++i) {
    if (auto canonical = canonical_of(at))
      return rest.empty() ? *canonical : *canonical / rest;
    // A path without a last name, such as one ending in "..", has no parent here. The walk stops
    // and the path is returned as it was given.
    const auto parent = parent_path_of(at);
    if (!parent || *parent == at)
      break;
    rest = rest.empty() ? at.filename() : at.filename() / rest;
    at = *parent;
  }
  return path;
}

// Every component is compared, not just the last, so a file at any depth below a protected folder
// counts as touching it.
bool touches_product_folder(const std::filesystem::path& path) {
  const Keys keys = path_component_keys(path, true);
  return std::any_of(keys.begin(), keys.end(), [](const std::string& key) {
    return std::find(protected_product_names.begin(), protected_product_names.end(), key) !=
           protected_product_names.end();
  });
}

// A regular file's entry in its folder (never a link or mount root), or none.
std::optional<platform::EntryInfo> regular_entry(const platform::Dir& folder,
                                                 std::string_view name) {
  // The two tests on info differ: the first is a failed look, the second a name that is not there.
  // Both count as no regular file.
  auto info = folder.stat_entry(name);
  if (!info || !*info || (*info)->type != EntryType::file || is_reparse_point(**info))
    return std::nullopt;
  return **info;
}

// Removes the regular file name of folder; the bytes freed, or none when it stays.
std::optional<std::uint64_t> remove_regular(const platform::Dir& folder, std::string_view name) {
  // The size is taken before the unlink, since it cannot be asked for by name afterwards, and it
  // is reported only when the removal succeeded.
  const auto info = regular_entry(folder, name);
  if (!info || !folder.remove_file(name))
    return std::nullopt;
  return info->size;
}

// The state of one clean-up run: kept and removed_roots are filled before the first entry is
// handled and only read afterwards, while freed grows with each removed file.
struct Desktop {
  const LegacyEnv& env;
  std::vector<std::filesystem::path> kept;  // canonical program and AppImage running now
  std::vector<std::filesystem::path> removed_roots;
  std::uint64_t freed = 0;

  // The program is resolved first because the roots come from recorded keys. A program that no
  // longer exists can still be matched through its nearest existing folder.
  bool in_removed_root(const std::filesystem::path& program) const {
    const auto resolved = resolved_through_existing(program);
    return std::any_of(removed_roots.begin(), removed_roots.end(), [&](const auto& root) {
      return is_same_or_ancestor(root, resolved, false);
    });
  }

  // Compares component keys instead of path strings, and expects a canonical path because the kept
  // list holds canonical ones.
  bool is_kept(const std::filesystem::path& canonical) const {
    const Keys keys = path_component_keys(canonical, false);
    return std::any_of(kept.begin(), kept.end(),
                       [&](const auto& k) { return path_component_keys(k, false) == keys; });
  }

  // Whether the program of an Exec line lies in what the clean-up removed: an old AppImage removed
  // now or already gone, or a program in a removed root.
  bool handle_program(const std::string& token) {
    const std::filesystem::path program(token);
    // A relative program depends on the working folder or the search path, so it cannot be tied to
    // a removed file.
    if (!program.is_absolute())
      return false;
    // An existing AppImage is decided by remove_appimage alone: if it stays, so does its claim on
    // the entry. A link or folder with such a name is neither a real file nor gone, and falls
    // through to the root test.
    if (is_appimage_name(program)) {
      if (is_real_file(program))
        return remove_appimage(program, token);
      if (!stat_no_follow(program) && !touches_product_folder(resolved_through_existing(program)))
        return true;  // gone: removed at an earlier entry, or before
    }
    return in_removed_root(program);
  }

  bool remove_appimage(const std::filesystem::path& program, const std::string& token) {
    // All checks and the removal use the canonical path, so a link on the way cannot make the
    // checks look at one file and the unlink at another name.
    const auto canonical = canonical_of(program);
    if (!canonical || touches_product_folder(*canonical) || is_kept(*canonical))
      return false;
    if (!legacy_path_guard(env, *canonical))
      return false;
    auto at = open_parent(*canonical);
    if (!at)
      return false;
    const auto size = remove_regular(at->parent, at->name);
    if (!size)
      return false;
    freed = saturating_add(freed, *size);
    log::log_line(fmt::format("launcher: legacy cleanup removed old AppImage {} freed={} bytes",
                              text::to_utf8_lossy(token), *size));
    return true;
  }

  void handle_entry(const platform::Dir& folder, const std::filesystem::path& path,
                    const std::string& name) {
    // The listing gives names of any kind, so links and folders are dropped here before anything
    // is opened.
    if (!is_desktop_entry_name(name) || !regular_entry(folder, name))
      return;
    auto file = folder.open_file(name);
    if (!file)
      return;
    auto bytes = file->read_all(max_desktop_file_bytes);
    if (!bytes || !text::is_valid_utf8(*bytes))
      return;  // an entry that cannot be read says nothing about what it starts: it stays
    bool points_into_removed = false;
    std::string_view rest = *bytes;
    // Takes one line per turn. Without a line feed, find gives npos, so substr yields the whole
    // remainder and the prefix removal empties rest, which ends the loop on a last line that is
    // not terminated.
    while (!rest.empty()) {
      const auto lf = rest.find('\n');
      std::string_view line = rest.substr(0, lf);
      rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
      if (line.ends_with('\r'))
        line.remove_suffix(1);
      line = text::trim_white_space(line);
      if (!line.starts_with(exec_key))
        continue;
      const std::string token =
          exec_program_token(text::trim_white_space(line.substr(exec_key.size())));
      // The loop does not stop at the first match. An entry may hold several Exec lines, for its
      // actions, and each one may name another AppImage to remove. One match is enough for the
      // entry to go.
      if (!token.empty() && handle_program(token))
        points_into_removed = true;
    }
    if (!points_into_removed)
      return;
    // The name is looked at again inside the same open folder, so it is removed only if it is
    // still a regular file.
    if (const auto size = remove_regular(folder, name)) {
      freed = saturating_add(freed, *size);
      log::log_line(fmt::format("launcher: legacy cleanup removed desktop entry {}", shown(path)));
    }
  }
};

}  // namespace

// For the value "/opt/my app/run" %U with its quotes, the opening quote sets quote, the space
// inside is copied, the closing quote clears it, and the next space ends the token: /opt/my
// app/run. An unclosed quote takes in the rest of the value.
std::string exec_program_token(std::string_view value) {
  std::string token;
  char quote = 0;
  while (!value.empty()) {
    const char c = value.front();
    // Tested before the quote state, so a backslash escapes inside both kinds of quotes too. One
    // at the very end of the value is dropped.
    if (c == '\\') {
      value.remove_prefix(1);
      if (value.empty())
        break;
      const std::size_t n = text::character_length(value);
      token.append(value.substr(0, n));
      value.remove_prefix(n);
      continue;
    }
    // Copying single bytes is fine here: no byte of a multi-byte UTF-8 character equals a quote or
    // a backslash.
    if (quote != 0) {
      value.remove_prefix(1);
      if (c == quote)
        quote = 0;
      else
        token.push_back(c);
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      value.remove_prefix(1);
      continue;
    }
    if (text::white_space_length(value) > 0)
      break;
    const std::size_t n = text::character_length(value);
    token.append(value.substr(0, n));
    value.remove_prefix(n);
  }
  return token;
}

Status strip_scheme_handler(const std::filesystem::path& path) {
  if (!is_real_file(path))
    return {};
  auto at = open_parent(path);
  if (!at)
    return fail(std::move(at.error()));
  auto file = at->parent.open_file(at->name);
  if (!file)
    return fail(std::move(file.error()));
  auto bytes = file->read_all(max_desktop_file_bytes);
  if (!bytes)
    return fail(std::move(bytes.error()));
  // Checked before any line is examined, so a file that is not UTF-8 is reported and never
  // rewritten.
  if (!text::is_valid_utf8(*bytes))
    return fail(Error::format(ErrorKind::parse, "read {}", shown(path)).caused_by("not UTF-8"));
  std::string kept;
  bool dropped = false;
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    // The piece keeps its line feed, and trimming is done only for the comparison. Kept lines are
    // thus copied byte for byte, including "\r\n" endings and a last line without an ending.
    const std::string_view piece =
        rest.substr(0, lf == std::string_view::npos ? rest.size() : lf + 1);
    rest.remove_prefix(piece.size());
    if (text::trim_white_space(piece).starts_with(scheme_handler_line)) {
      dropped = true;
      continue;
    }
    kept.append(piece);
  }
  // Without a dropped line the file is not written at all, so its modification time stays as it
  // was.
  if (!dropped)
    return {};
  if (auto written = write_file_atomic(path, kept); !written)
    return written;
  log::log_line(fmt::format("launcher: legacy cleanup stripped x-scheme-handler/pellmarsh from {}",
                            shown(path)));
  return {};
}

std::uint64_t remove_desktop_integration(const LegacyEnv& env,
                                         const std::vector<std::string>& removed_roots) {
  Desktop desktop{env, {}, {}, 0};
  // Stored in canonical form because is_kept compares canonical paths. A program started through a
  // link would otherwise not match its own file.
  for (const auto& program :
       {env.current_exe, std::optional<std::filesystem::path>(env.appimage)}) {
    if (program) {
      if (auto canonical = canonical_of(*program))
        desktop.kept.push_back(std::move(*canonical));
    }
  }
  for (const auto& key : removed_roots)
    desktop.removed_roots.push_back(legacy_root_of_key(key));

  if (env.local_app_data) {
    const auto applications = *env.local_app_data / applications_folder_name;
    if (is_real_dir(applications)) {
      if (auto folder = open_real_folder(applications)) {
        // The names are collected before the first removal, so deleting entries does not disturb
        // the walk. A folder that cannot be opened or listed is passed over.
        if (auto names = folder->list()) {
          for (const auto& name : *names)
            desktop.handle_entry(*folder, applications / name, name);
        }
      }
      (void)strip_scheme_handler(applications / mimeapps_file_name);
    }
  }
  // A relative config base (no home) would name the working folder: left alone.
  if (env.config_base.is_absolute())
    (void)strip_scheme_handler(env.config_base / mimeapps_file_name);
  return desktop.freed;
}

}  // namespace quarvel::legacy
