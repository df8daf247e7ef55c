// Test releases on real files: manifests built from file contents, game files written into an
// install folder, and the index and installed.json that make them current.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/install/layout.hpp"
#include "core/install/local_index.hpp"
#include "core/platform/files.hpp"
#include "core/records/manifest.hpp"
#include "core/text/sha256.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::install::test {

// A stored size that differs from the raw one, so sums of z and s tell the two apart.
inline std::uint64_t stored_size(std::uint64_t raw) {
  return raw / 2 + 7;
}

inline records::Chunk chunk_of(std::string_view bytes) {
  return {text::HexDigest::of(bytes), bytes.size(), stored_size(bytes.size())};
}

// A file entry for content cut into chunks at the given lengths (the last piece takes the rest).
inline records::FileEntry file_entry(std::string path, std::string_view content,
                                     std::vector<std::size_t> cuts = {}) {
  records::FileEntry entry;
  entry.path = std::move(path);
  entry.size = content.size();
  entry.sha256 = text::HexDigest::of(content);
  std::size_t at = 0;
  for (const std::size_t cut : cuts) {
    entry.chunks.push_back(chunk_of(content.substr(at, cut)));
    at += cut;
  }
  if (at < content.size() || entry.chunks.empty())
    entry.chunks.push_back(chunk_of(content.substr(at)));
  if (content.empty())
    entry.chunks.clear();
  return entry;
}

inline records::Manifest manifest(std::string version, std::vector<records::FileEntry> files) {
  records::Manifest m;
  m.schema = 1;
  m.game = "quarvel";
  m.channel = "stable";
  m.platform = "linux-x86_64";
  m.version = std::move(version);
  m.created = "2026-01-01T00:00:00Z";
  m.exe = files.empty() ? "game" : files.front().path;
  m.files = std::move(files);
  return m;
}

inline std::filesystem::path game_file(const std::filesystem::path& install_dir,
                                       std::string_view manifest_path) {
  return *install_path(install_dir, manifest_path);
}

inline void write_game_file(const std::filesystem::path& install_dir,
                            std::string_view manifest_path, std::string_view content) {
  const auto file = game_file(install_dir, manifest_path);
  std::filesystem::create_directories(file.parent_path());
  testing::write_text(file, content);
}

// The index entry that makes the file on disk current, read back from the file as placed.
inline records::IndexEntry current_entry(const std::filesystem::path& install_dir,
                                         const records::FileEntry& entry) {
  const auto mtime = platform::last_write_time_ns(game_file(install_dir, entry.path));
  return {entry.size, mtime.value_or(0), entry.sha256.hex()};
}

// Writes every file of m with its content, an index that holds them all and, when asked, m as
// installed.json: the state a completed install leaves.
inline void place_release(const std::filesystem::path& install_dir, const records::Manifest& m,
                          const std::vector<std::string>& contents, bool write_installed = true) {
  LocalIndex index;
  for (std::size_t i = 0; i < m.files.size(); ++i) {
    write_game_file(install_dir, m.files[i].path, contents[i]);
    index.insert_or_assign(m.files[i].path, current_entry(install_dir, m.files[i]));
  }
  if (!compact_index(install_dir, index))
    throw std::runtime_error("place_release: compact_index failed");
  if (write_installed && !records::write_manifest(m, installed_manifest_path(install_dir)))
    throw std::runtime_error("place_release: write_manifest failed");
}

}  // namespace quarvel::install::test
