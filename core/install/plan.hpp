// The install plan: which files of a release manifest an install folder still needs, which chunks
// must be downloaded for them, and where chunk bytes already lie on disk (ChunkSources).
//
// Planning reads only metadata (one folder listing of the staging area, file sizes and last-write
// times, existence checks of staged chunks) plus the index and installed.json, changes nothing on
// disk and never fails: whatever cannot be read leads to the conservative answer (not current, no
// source, not staged, no installed build). It takes no lock and may run while an update writes the
// same folder; its numbers are then only less exact, and every byte taken from disk later is
// checked again. Blocking file work, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/install/chunk_sources.hpp"
#include "core/install/engine_limits.hpp"
#include "core/install/local_index.hpp"
#include "core/json/writer.hpp"
#include "core/records/manifest.hpp"

namespace quarvel::install {

inline constexpr std::string_view plan_kind_install = "install";
inline constexpr std::string_view plan_kind_update = "update";
inline constexpr std::string_view plan_kind_none = "none";

struct InstallPlan {
  // "install" (nothing of the build is there yet), "update" or "none".
  std::string kind;
  // Indices into the manifest's files, ascending.
  std::vector<std::size_t> files_to_write;
  // Each hash once, in the order of first use over files_to_write and each file's chunks.
  std::vector<records::Chunk> chunks_to_download;
  std::uint64_t files = 0;        // files_to_write.size()
  std::uint64_t total_files = 0;  // files in the manifest
  std::uint64_t bytes = 0;        // sum of z over chunks_to_download
  std::uint64_t raw_bytes = 0;    // sum of s over chunks_to_download

  bool operator==(const InstallPlan&) const = default;
};

// The state snapshot's form: "kind", "files", "totalFiles", "bytes", "rawBytes" (the lists are
// not written).
constexpr auto json_record(json::Tag<InstallPlan>) {
  return json::record<InstallPlan>("InstallPlan", json::required("kind", &InstallPlan::kind),
                                   json::required("files", &InstallPlan::files),
                                   json::required("totalFiles", &InstallPlan::total_files),
                                   json::required("bytes", &InstallPlan::bytes),
                                   json::required("rawBytes", &InstallPlan::raw_bytes));
}
json::Ordered plan_json(const InstallPlan& plan);

// Puts the download list back in the order of first use over files_to_write (each file's chunks in
// order), for a caller that added chunks to it after the plan. Each hash stays once; a listed
// chunk that no file to write uses (none should be) stays, at the end.
void order_by_first_use(const records::Manifest& target, InstallPlan& plan);

// Whether the file at entry's path may be taken as matching the manifest without reading it: the
// index holds the path with the manifest's sha256 and size, and the file (links followed) has that
// size and exactly the recorded last-write time (platform::last_write_time_ns). Never reads the
// content.
bool is_file_current(const std::filesystem::path& install_dir, const records::FileEntry& entry,
                     const LocalIndex& index);

// Chunk bytes already on disk: the chunks of every current file of the installed manifest, then of
// the target manifest (running offsets), then the whole leading chunks of each target file's
// ".part" in the staging area. The first place found for a hash stays.
ChunkSources prepare_staging(const std::filesystem::path& install_dir,
                             const records::Manifest& target, const LocalIndex& index);
// The same, taking the plan's verdict on the target's files as it stands: every file that
// files_to_write does not list is current, with no metadata call of its own. For the steps after
// the plan, under the install folder's lock, so that nothing has changed in between; a large
// release is then not looked at file by file a second time. Only the chunks of the files to write
// get an entry: nothing after the plan looks up any other, and for an update of a few files of a
// large release the others would be most of the map.
ChunkSources prepare_staging(const std::filesystem::path& install_dir,
                             const records::Manifest& target, const LocalIndex& index,
                             std::span<const std::size_t> files_to_write);

// The staging files of one folder: name without ".part" to its size, for each real file whose name
// is valid UTF-8 and ends in ".part"; anything else so named (a folder, a link) counts with size 0,
// so it offers no bytes. None when the folder cannot be listed.
std::optional<std::map<std::string, std::uint64_t>> list_part_files(
    const std::filesystem::path& folder);

// The installed paths that the target no longer lists, in the installed manifest's order (exact,
// case-sensitive comparison).
std::vector<std::string> files_to_delete(const records::Manifest& installed,
                                         const records::Manifest& target);

// Every game file a run that brings the folder to target leaves stale: files_to_delete of the
// installed manifest (when there is one), then, in ascending order, each path the local index
// knows that neither manifest lists. The index also holds the files an earlier run placed and did
// not see to its end, whose release may have changed since (a first install stopped midway has no
// installed manifest at all); those are deleted like any other stale file.
std::vector<std::string> stale_files(const std::optional<records::Manifest>& installed,
                                     const records::Manifest& target, const LocalIndex& index);
// The same, given files_to_delete of the installed manifest (empty when there is none): the
// installed paths are the target's and those, so nothing else of the installed manifest counts.
std::vector<std::string> stale_files(std::vector<std::string> dropped,
                                     const records::Manifest& target, const LocalIndex& index);

// Drops every entry whose path is not the path of a file of target (compared byte for byte).
void drop_unlisted_entries(LocalIndex& index, const records::Manifest& target);

// The installed build as the engine compares it with a target. installed.json that holds exactly
// the target's own text reads as the target itself, so it is neither parsed nor held a second
// time (is_target, when the target passes the acceptance rules as read_installed_manifest would
// require); any other text is read with read_installed_manifest (other).
struct InstalledBuild {
  bool is_target = false;
  std::optional<records::Manifest> other;

  bool exists() const { return is_target || other.has_value(); }
};
InstalledBuild read_installed_build(const std::filesystem::path& install_dir,
                                    const records::Manifest& target);

// The plan for bringing install_dir to target. Never fails and changes nothing on disk.
InstallPlan plan_install(const std::filesystem::path& install_dir, const records::Manifest& target);
// What planning read, handed over to the steps of the same install run, under the install folder's
// lock: nothing but the run's own apply step changes the index before the last step, and nothing
// changes installed.json before it. The loaded index and the chunk sources (when there are files to
// write) serve the apply step, which starts with them, or the last step when nothing was placed;
// the installed paths the target drops serve the last step's deletions.
struct PlanReading {
  LocalIndex index;
  bool installed_is_target = false;
  std::vector<std::string> dropped;  // files_to_delete of the installed build, or empty
  std::optional<ChunkSources> sources;
};
// The metadata pass of a large release runs on threads of its own beside the index's loading
// (EngineLimits::plan_stat_threads).
InstallPlan plan_install_reading(const std::filesystem::path& install_dir,
                                 const records::Manifest& target, PlanReading& reading,
                                 const EngineLimits& limits = EngineLimits{});

}  // namespace quarvel::install
