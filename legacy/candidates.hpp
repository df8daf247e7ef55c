// Finding the earlier game's installations and proving each one before anything is removed.
//
// legacy_candidates looks in two places only (the earlier game's default folder and the install
// folder the earlier launcher recorded) and one level below each, for folders holding
// ".pmh/installed.json". inspect_legacy_root proves one candidate: a real folder (no link, no
// mount root), accepted by the path guard as written and canonical, with a real ".pmh" and a
// regular installed.json of at most 64 MiB that names the earlier game and only safe relative
// paths. Everything is reached from the one descriptor of the candidate opened at the start, and
// that descriptor is kept in the result, so the removal acts on the folder that was proved even
// when the candidate's path is swapped for something else meanwhile. Reads only; blocking file
// work on the clean-up's thread.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/platform/dir.hpp"
#include "legacy/legacy_env.hpp"
#include "legacy/legacy_records.hpp"

namespace quarvel::legacy {

// A proved installation: its manifest and the open folder it was read from. Move-only.
struct LegacyRoot {
  LegacyManifest manifest;
  platform::Dir folder;
  platform::EntryInfo identity;  // the folder's device and inode at the inspection
};

// The keys taken by one search: canonical paths (or the paths as found), as their components'
// bytes.
using SeenSet = std::set<std::vector<std::string>>;

// The candidate folders, as found, in the order of discovery, no two with the same key.
// Never fails.
std::vector<std::filesystem::path> legacy_candidates(const LegacyEnv& env,
                                                     const MigrationState& state);

// Appends folder to list when it is a real folder holding an entry ".pmh/installed.json" (of any
// kind) and its key is new.
void push_legacy_candidate(SeenSet& seen, std::vector<std::filesystem::path>& list,
                           const std::filesystem::path& folder);

// The proved root, or an error whose message is one of the inspection's fixed sentences.
Result<LegacyRoot> inspect_legacy_root(const LegacyEnv& env,
                                       const std::filesystem::path& candidate);

// Whether the manifest is the earlier game's: its game id when set, else its program's name.
bool is_legacy_manifest(const LegacyManifest& manifest);

}  // namespace quarvel::legacy
