// Candidates and inspection: the two bases, the seen set by realpath, and the proof by descriptor.
#include "legacy/candidates.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/records/manifest_check.hpp"
#include "core/text/safe_path.hpp"
#include "core/text/utf8.hpp"
#include "legacy/files.hpp"
#include "legacy/legacy_constants.hpp"
#include "legacy/path_guard.hpp"

namespace quarvel::legacy {
namespace {

using platform::EntryType;

// Finds folders that may hold a legacy install and proves whether one of them does.
// legacy_candidates goes through two bases and their direct subfolders, with push_legacy_candidate
// as a light filter that drops whatever does not fit. inspect_legacy_root then examines one
// candidate strictly, reading through the folder it holds open, and returns the manifest together
// with that folder and its identity. Refusals with a fixed text are built by this helper and have
// the kind invalid.
Error sentence(std::string_view text) {
  return Error(std::string(text), ErrorKind::invalid);
}

// The cast matters where char is signed: bytes from 0x80 up would be negative and count as control
// characters.
bool has_control_characters(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// The recorded install folder as a base: trimmed, not empty, no NUL or control characters.
std::optional<std::filesystem::path> recorded_base(const MigrationState& state) {
  if (!state.legacy_install_dir)
    return std::nullopt;
  const std::string_view trimmed = text::trim_white_space(*state.legacy_install_dir);
  if (trimmed.empty() || has_control_characters(trimmed))
    return std::nullopt;
  return std::filesystem::path(std::string(trimmed));
}

// The folder's key: the components of its root path, byte for byte (never the lossy text, so
// two folders whose names differ only in ill-formed bytes stay two).
std::vector<std::string> key_of(const std::filesystem::path& folder) {
  return path_components(legacy_root_path(folder).native());
}

}  // namespace

// A folder that fails any step is left out without an error. The manifest entry only has to exist
// here; its type, size and content are left to inspect_legacy_root.
void push_legacy_candidate(SeenSet& seen, std::vector<std::filesystem::path>& list,
                           const std::filesystem::path& folder) {
  auto dir = open_real_folder(folder);
  if (!dir)
    return;
  auto meta = dir->open_dir(meta_folder_name);
  if (!meta)
    return;
  auto file = meta->stat_entry(manifest_file_name);
  if (!file || !*file)
    return;
  // The key is recorded only after the checks pass, and the first path to reach a folder is the
  // one listed.
  if (seen.insert(key_of(folder)).second)
    list.push_back(folder);
}

std::vector<std::filesystem::path> legacy_candidates(const LegacyEnv& env,
                                                     const MigrationState& state) {
  std::vector<std::filesystem::path> bases;
  if (auto folder = pellmarsh_game_dir(env))
    bases.push_back(std::move(*folder));
  if (auto folder = recorded_base(state))
    bases.push_back(std::move(*folder));

  // Shared by both bases, so a recorded folder that equals the game folder, or lies directly
  // inside it, is listed once.
  SeenSet seen;
  std::vector<std::filesystem::path> list;
  for (const auto& base : bases) {
    if (!is_real_dir(base))
      continue;
    // The base may itself be the install. Below it the search goes one level deep and no further.
    push_legacy_candidate(seen, list, base);
    // list_dir_paths gives the names sorted byte by byte ("Zeta" before "alpha").
    for (const auto& entry : list_dir_paths(base)) {
      if (is_real_dir(entry))
        push_legacy_candidate(seen, list, entry);
    }
  }
  return list;
}

// A game id that is present and not empty decides alone, even if the exe name would match. The exe
// name counts only when the id is absent or empty.
bool is_legacy_manifest(const LegacyManifest& manifest) {
  if (manifest.game && !manifest.game->empty())
    return *manifest.game == legacy_game_id;
  return std::find(legacy_exe_names.begin(), legacy_exe_names.end(), manifest.exe) !=
         legacy_exe_names.end();
}

Result<LegacyRoot> inspect_legacy_root(const LegacyEnv& env,
                                       const std::filesystem::path& candidate) {
  // The one open of the candidate, never through a link in its last name.
  auto at = open_parent(candidate);
  if (!at)
    return fail(sentence("candidate is not a real directory"));
  // Looks before opening to tell a link from a folder that is merely missing. A failed look is not
  // final, since the open below decides.
  auto entry = at->parent.stat_entry(at->name);
  if (entry && *entry && is_reparse_point(**entry))
    return fail(sentence("candidate is a symlink or reparse point"));
  auto folder = at->parent.open_dir(at->name);
  if (!folder) {
    // The entry can become a link between the look and the open; ELOOP then leads to the same
    // refusal.
    if (folder.error().os_code() == ELOOP)
      return fail(sentence("candidate is a symlink or reparse point"));
    return fail(sentence("candidate is not a real directory"));
  }
  auto identity = folder->stat();
  if (!identity)
    return fail(sentence("candidate is not a real directory"));
  if (identity->mount_root)
    return fail(sentence("candidate is a symlink or reparse point"));

  // The guard runs twice, on the path as given here and on its resolved form below, so both
  // spellings must pass.
  if (auto guarded = legacy_path_guard(env, candidate); !guarded)
    return fail(std::move(guarded.error()));
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(candidate, ec);
  if (ec) {
    return fail(Error("canonicalize candidate", ErrorKind::io).caused_by(ec.message()));
  }
  // The canonical path must still name the folder that is held, or its guard proves nothing.
  if (const auto now = stat_no_follow(canonical); !now || !now->same_object(*identity)) {
    return fail(Error("canonicalize candidate", ErrorKind::io)
                    .caused_by("the folder changed during the inspection"));
  }
  if (auto guarded = legacy_path_guard(env, canonical); !guarded)
    return fail(std::move(guarded.error()));

  // Opened relative to the held folder, not by path, so swapping the candidate's path now cannot
  // redirect the reads that follow.
  auto meta = folder->open_dir(meta_folder_name);
  if (!meta)
    return fail(sentence("missing or unsafe .pmh directory"));
  if (auto info = meta->stat(); !info || info->mount_root)
    return fail(sentence("missing or unsafe .pmh directory"));

  auto listed = meta->stat_entry(manifest_file_name);
  if (!listed) {
    return fail(std::move(listed.error()).wrap("missing .pmh/installed.json"));
  }
  // An absent entry is a success with no value, so the system's "not found" text is added by hand
  // as the cause.
  if (!*listed) {
    return fail(Error("missing .pmh/installed.json", ErrorKind::io)
                    .caused_by(std::generic_category().message(ENOENT)));
  }
  if ((*listed)->type == EntryType::folder || is_reparse_point(**listed))
    return fail(sentence(".pmh/installed.json is not a regular file"));
  // Opened without following a link and without waiting on a FIFO; what was opened decides.
  auto file = meta->open_file(manifest_file_name);
  if (!file) {
    if (file.error().os_code() == ELOOP)
      return fail(sentence(".pmh/installed.json is not a regular file"));
    return fail(std::move(file.error()).wrap("read .pmh/installed.json"));
  }
  auto opened = file->stat();
  if (!opened)
    return fail(std::move(opened.error()).wrap("read .pmh/installed.json"));
  if (opened->type != EntryType::file)
    return fail(sentence(".pmh/installed.json is not a regular file"));
  // The file can still grow after this test, so the read gets the same limit and its too_large
  // error becomes the same sentence.
  if (opened->size > max_manifest_bytes)
    return fail(sentence(".pmh/installed.json exceeds max size"));
  auto bytes = file->read_all(max_manifest_bytes);
  if (!bytes) {
    if (bytes.error().kind() == ErrorKind::too_large)
      return fail(sentence(".pmh/installed.json exceeds max size"));
    return fail(std::move(bytes.error()).wrap("read .pmh/installed.json"));
  }
  auto manifest = parse_legacy_manifest_json(*bytes);
  if (!manifest) {
    return fail(std::move(manifest.error())
                    .wrap("parse legacy .pmh/installed.json")
                    .with_kind(ErrorKind::parse));
  }
  if (!is_legacy_manifest(*manifest))
    return fail(sentence("manifest is not PELLMARSH"));
  // An empty exe is accepted here; such a manifest normally got this far by its game id.
  if (!manifest->exe.empty() && !text::is_safe_manifest_path(manifest->exe))
    return fail(sentence("unsafe exe path in legacy manifest"));
  // One unsafe path refuses the whole manifest; no entry is skipped or repaired.
  for (const auto& f : manifest->files) {
    if (!text::is_safe_manifest_path(f.path)) {
      return fail(
          Error::format(ErrorKind::invalid, "unsafe file path in legacy manifest: {}", f.path));
    }
  }
  // The open folder moves to the caller, who can go on working in the very folder that was
  // inspected without looking up its path again.
  return LegacyRoot{std::move(*manifest), std::move(*folder), *identity};
}

}  // namespace quarvel::legacy
