// Paths of the install folder's metadata area, the manifest path join, link-refusing folder
// creation and the installed manifest.
#include "core/install/layout.hpp"

#include <system_error>

#include "core/platform/files.hpp"
#include "core/text/safe_path.hpp"
#include "core/text/sha256.hpp"

namespace quarvel::install {

// Builds the metadata paths in layers, each from the one above it, so a change to one folder name
// reaches every path below. Staged names come from digests and are refused when the digest is
// invalid, while game file paths come from manifest text and are joined only after a safety check.
// The path builders touch no disk; folder creation checks every level below the base before going
// deeper, which callers need done before they write there.
std::filesystem::path meta_dir(const std::filesystem::path& install_dir) {
  return install_dir / meta_folder_name;
}

std::filesystem::path installed_manifest_path(const std::filesystem::path& install_dir) {
  return meta_dir(install_dir) / installed_manifest_name;
}

std::filesystem::path staging_dir(const std::filesystem::path& install_dir) {
  return meta_dir(install_dir) / staging_folder_name;
}

std::filesystem::path staged_chunks_dir(const std::filesystem::path& install_dir) {
  return staging_dir(install_dir) / staged_chunks_folder_name;
}

std::filesystem::path staged_files_dir(const std::filesystem::path& install_dir) {
  return staging_dir(install_dir) / staged_files_folder_name;
}

bool is_hash_file_name(std::string_view text) {
  return text::is_sha256_hex(text);
}

Result<std::filesystem::path> chunk_stage_path(const std::filesystem::path& install_dir,
                                               const records::HexDigest& hash) {
  if (!hash.valid())
    return fail(ErrorKind::invalid, "invalid chunk hash");
  return staged_chunks_dir(install_dir) / hash.hex();
}

std::optional<std::string> staged_file_name(const records::FileEntry& file) {
  if (!file.sha256.valid())
    return std::nullopt;
  std::string name = file.sha256.hex();
  name += part_suffix;
  return name;
}

std::optional<std::filesystem::path> staged_file_path(const std::filesystem::path& install_dir,
                                                      const records::FileEntry& file) {
  auto name = staged_file_name(file);
  if (!name)
    return std::nullopt;
  return staged_files_dir(install_dir) / *name;
}

std::pair<std::string_view, std::string_view> split_manifest_path(std::string_view path) {
  // "data/maps/a.pak" gives "data/maps" and "a.pak"; "a.pak" gives "" and "a.pak". Both halves are
  // views into path, so they are valid only as long as the caller's text.
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos)
    return {std::string_view(), path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

Result<std::filesystem::path> install_path(const std::filesystem::path& install_dir,
                                           std::string_view manifest_path) {
  // Accepted manifests hold only safe paths; this is the last line in front of every write and
  // deletion, so it holds for any text that reaches it.
  if (!text::is_safe_manifest_path(manifest_path))
    return fail(ErrorKind::invalid, "unsafe path in manifest: {}", manifest_path);
  std::filesystem::path out = install_dir;
  while (!manifest_path.empty()) {
    const std::size_t slash = manifest_path.find('/');
    out /= manifest_path.substr(0, slash);
    // "data/a.pak" appends "data", drops five characters, then appends "a.pak". With no slash left
    // the whole rest is dropped, which ends the loop; npos + 1 would wrap to 0 and drop nothing,
    // so it would never end.
    manifest_path.remove_prefix(slash == std::string_view::npos ? manifest_path.size() : slash + 1);
  }
  return out;
}

std::optional<records::Manifest> read_installed_manifest(const std::filesystem::path& install_dir) {
  auto manifest = records::load_manifest_file(installed_manifest_path(install_dir));
  if (!manifest)
    return std::nullopt;
  return std::move(*manifest);
}

Status create_real_folders(const std::filesystem::path& base,
                           const std::filesystem::path& relative) {
  // Appending a rooted path with / can replace the left side, which would take the folders out of
  // base.
  if (relative.has_root_path())
    return fail(ErrorKind::invalid, "not a relative folder: {}", relative.string());
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  if (ec)
    return fail(os_error("create folder", base.string(), ec.value()));
  std::filesystem::path folder = base;
  for (const auto& piece : relative) {
    if (piece.empty() || piece == ".")
      continue;  // a trailing separator
    // Found only when the walk reaches it, so "a/../b" is refused after "a" has been created.
    if (piece == "..")
      return fail(ErrorKind::invalid, "not a relative folder: {}", relative.string());
    folder /= piece;
    // An existing directory is no error here, and neither is a link to one, so success alone does
    // not prove that the piece is a real folder.
    std::filesystem::create_directory(folder, ec);
    if (ec)
      return fail(os_error("create folder", folder.string(), ec.value()));
    // Checked for new and existing pieces alike, and before the next piece is created, so nothing
    // is made beneath a link.
    if (!platform::is_real_folder(folder)) {
      return fail(ErrorKind::io, "refuse to use {}: not a folder of this install", folder.string());
    }
  }
  return {};
}

Status create_meta_dir(const std::filesystem::path& install_dir) {
  return create_real_folders(install_dir, meta_folder_name);
}

}  // namespace quarvel::install
