// The install folder's metadata area ".pmh" (installed manifest, local index, staging), the paths
// of its files, the one join of manifest paths under an install folder, and the installed manifest.
//
// The install engine owns an install folder: game files at their manifest paths, and ".pmh" with
// "installed.json" (the build last completed there), "index.json" and "index.log" (the local file
// index, local_index.hpp) and "staging" ("chunks/{hash}" staged chunks, "chunks/{hash}.part" while
// written, "files/{sha256}.part" and "files/{n}.tmp" files being assembled). The engine never
// makes a link, so writes and deletions inside an install folder never go through one: folders are
// created with create_real_folders, which refuses a link on the way. Path builders are pure and
// safe from any thread; the rest is blocking file work.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.hpp"
#include "core/records/manifest.hpp"
#include "core/records/manifest_check.hpp"

namespace quarvel::install {

inline constexpr std::string_view meta_folder_name = records::metadata_folder_name;
inline constexpr std::string_view installed_manifest_name = "installed.json";
inline constexpr std::string_view staging_folder_name = "staging";
inline constexpr std::string_view staged_chunks_folder_name = "chunks";
inline constexpr std::string_view staged_files_folder_name = "files";
// A staged file still being written (a chunk) or assembled (a game file).
inline constexpr std::string_view part_suffix = ".part";

// install_dir / ".pmh".
std::filesystem::path meta_dir(const std::filesystem::path& install_dir);
// ".pmh" / "installed.json".
std::filesystem::path installed_manifest_path(const std::filesystem::path& install_dir);
// ".pmh" / "staging", and its "chunks" and "files" folders.
std::filesystem::path staging_dir(const std::filesystem::path& install_dir);
std::filesystem::path staged_chunks_dir(const std::filesystem::path& install_dir);
std::filesystem::path staged_files_dir(const std::filesystem::path& install_dir);

// Whether a hash or SHA-256 text may name a staged file: exactly 64 of "0123456789abcdef".
bool is_hash_file_name(std::string_view text);

// ".pmh" / "staging" / "chunks" / hash, or "invalid chunk hash" (invalid) for the value that names
// no hash.
Result<std::filesystem::path> chunk_stage_path(const std::filesystem::path& install_dir,
                                               const records::HexDigest& hash);

// ".pmh" / "staging" / "files" / "{sha256}.part", or none when the file's sha256 names no hash.
std::optional<std::filesystem::path> staged_file_path(const std::filesystem::path& install_dir,
                                                      const records::FileEntry& file);

// The game file at a manifest path: the install folder with the path's '/'-separated pieces
// appended one by one. Anything that is not a safe relative manifest path (empty, absolute, a '\'
// or ':', an empty, "." or ".." piece, a control character, or a first piece ".pmh") is refused
// with "unsafe path in manifest: {path}" (invalid), so no piece can replace or leave the folder.
Result<std::filesystem::path> install_path(const std::filesystem::path& install_dir,
                                           std::string_view manifest_path);

// A manifest path split at its last '/': the folder ("" at the top) and the file name.
std::pair<std::string_view, std::string_view> split_manifest_path(std::string_view path);
// The name of a file's staged copy in the staging files folder, "{sha256}.part", or none when the
// file's sha256 names no hash (staged_file_path's last piece).
std::optional<std::string> staged_file_name(const records::FileEntry& file);

// The installed build: ".pmh/installed.json" read and accepted by the manifest rules; none when it
// is missing, unreadable or refused (the error is dropped: no installed build).
std::optional<records::Manifest> read_installed_manifest(const std::filesystem::path& install_dir);

// Creates base (and its missing parents, as an ordinary folder chain: the install folder is the
// player's choice) and then each piece of relative below it, one by one. A piece below base that
// exists as anything but a real folder (a link, even to a folder, or a file) is refused with
// "refuse to use {path}: not a folder of this install" (io), so nothing is later written through
// a link planted inside the install folder. relative must be a plain relative path.
Status create_real_folders(const std::filesystem::path& base,
                           const std::filesystem::path& relative);

// create_real_folders for ".pmh" of an install folder.
Status create_meta_dir(const std::filesystem::path& install_dir);

}  // namespace quarvel::install
