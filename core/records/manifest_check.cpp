// The manifest acceptance rules, the product test and the chunk address helpers.
#include "core/records/manifest_check.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/env/env.hpp"
#include "core/text/sha256.hpp"

namespace quarvel::records {
namespace {

Error refused(std::string message) {
  return Error(std::move(message), ErrorKind::invalid);
}

// The file and folder names of a manifest as a tree of path parts, so that finding a path named
// twice, or named both as a file and as a folder of another file, costs one hash look-up per part.
class PathTree {
 public:
  explicit PathTree(std::size_t files) {
    children_.reserve(files * 2);
    kinds_.reserve(files * 2 + 1);
    kinds_.push_back(Kind::folder);  // the install folder itself
  }

  // Adds a path that passed text::is_safe_manifest_path; an error when it cannot be placed.
  // Releases list their files folder by folder: the folders a path shares with the one added
  // before are not looked up again (they are folders of the tree already).
  Status add(std::string_view path) {
    std::uint32_t node = 0;
    std::size_t start = 0;
    const std::size_t shared = shared_folders(path);
    if (shared > 0) {
      node = last_folder_nodes_[shared - 1];
      start = last_folder_ends_[shared - 1] + 1;
    }
    last_folder_nodes_.resize(shared);
    last_folder_ends_.resize(shared);
    last_path_ = path;
    for (;;) {
      const std::size_t slash = path.find('/', start);
      const bool last = slash == std::string_view::npos;
      const std::string_view part =
          path.substr(start, last ? std::string_view::npos : slash - start);
      const auto next = static_cast<std::uint32_t>(kinds_.size());
      auto [it, inserted] = children_.try_emplace(Key{node, part}, next);
      if (inserted) {
        kinds_.push_back(last ? Kind::file : Kind::folder);
      } else if (kinds_[it->second] == Kind::file) {
        if (last)
          return fail(refused(fmt::format("duplicate path in manifest: {}", path)));
        return fail(refused(fmt::format("path in manifest is both a file and a folder: {}",
                                        path.substr(0, slash))));
      } else if (last) {
        return fail(refused(fmt::format("path in manifest is both a file and a folder: {}", path)));
      }
      if (last)
        return {};
      node = it->second;
      last_folder_nodes_.push_back(node);
      last_folder_ends_.push_back(slash);
      start = slash + 1;
    }
  }

 private:
  enum class Kind : unsigned char { folder, file };
  struct Key {
    std::uint32_t parent;
    std::string_view part;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return std::hash<std::string_view>{}(k.part) ^
             (static_cast<std::size_t>(k.parent) * 0x9E3779B97F4A7C15ull);
    }
  };

  // How many of the folders of the path added last path begins with as well.
  std::size_t shared_folders(std::string_view path) const {
    std::size_t n = 0;
    while (n < last_folder_ends_.size()) {
      const std::size_t end = last_folder_ends_[n];
      if (path.size() <= end || path[end] != '/' || path.compare(0, end, last_path_, 0, end) != 0)
        break;
      ++n;
    }
    return n;
  }

  std::unordered_map<Key, std::uint32_t, KeyHash> children_;
  std::vector<Kind> kinds_;
  // The path added last (a view of the caller's text, which outlives the tree), and for each of
  // its folders the folder's node and the offset of the '/' after it.
  std::string_view last_path_;
  std::vector<std::uint32_t> last_folder_nodes_;
  std::vector<std::size_t> last_folder_ends_;
};

Status check_file(const FileEntry& file) {
  if (!text::is_safe_manifest_path(file.path)) {
    return fail(refused(fmt::format("unsafe path in manifest: {}", file.path)));
  }
  if (!file.sha256.valid()) {
    return fail(refused(fmt::format("invalid file sha256 in manifest: {}", file.path)));
  }
  std::uint64_t sum = 0;
  for (const Chunk& chunk : file.chunks) {
    if (!chunk.h.valid()) {
      return fail(refused(fmt::format("invalid chunk hash in manifest for {}", file.path)));
    }
    if (chunk.s > max_chunk_bytes) {
      return fail(
          refused(fmt::format("chunk raw size {} exceeds limit in {}", chunk.s, file.path)));
    }
    if (chunk.z > max_chunk_bytes) {
      return fail(
          refused(fmt::format("chunk stored size {} exceeds limit in {}", chunk.z, file.path)));
    }
    if (chunk.s > std::numeric_limits<std::uint64_t>::max() - sum) {
      return fail(refused(fmt::format("chunk size overflow in {}", file.path)));
    }
    sum += chunk.s;
  }
  if (sum != file.size) {
    return fail(refused(fmt::format("chunk sizes of {} do not match the file size", file.path)));
  }
  return {};
}

// Paths in the order where '/' comes before every other byte: then a path's own files and folders
// follow it at once (nothing sorts between "a" and "a/b" that does not begin with "a/"), so a
// path named twice, or as a file and as a folder, shows in two neighbours.
bool folder_first_less(std::string_view a, std::string_view b) {
  const auto [at_a, at_b] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (at_a == a.end() || at_b == b.end())
    return at_a == a.end() && at_b != b.end();
  if (*at_a == '/' || *at_b == '/')
    return *at_a == '/';
  return static_cast<unsigned char>(*at_a) < static_cast<unsigned char>(*at_b);
}

// Whether any path is named twice or both as a file and as a folder of another file: the paths in
// folder-first order (sorted only when the release does not list them so), each beside the next.
bool any_path_clash(const std::vector<FileEntry>& files) {
  std::vector<std::string_view> paths;
  paths.reserve(files.size());
  for (const FileEntry& file : files)
    paths.emplace_back(file.path);
  if (!std::is_sorted(paths.begin(), paths.end(), folder_first_less))
    std::sort(paths.begin(), paths.end(), folder_first_less);
  for (std::size_t i = 1; i < paths.size(); ++i) {
    const std::string_view before = paths[i - 1];
    const std::string_view path = paths[i];
    if (path == before ||
        (path.size() > before.size() && path[before.size()] == '/' && path.starts_with(before)))
      return true;
  }
  return false;
}

// A path named twice, or named both as a file and as a folder of another file. The first one in
// the release's order is named: looked for path by path in a tree of the names, once the sorted
// check above has found that there is one.
Status check_path_clashes(const std::vector<FileEntry>& files) {
  if (!any_path_clash(files))
    return {};
  PathTree tree(files.size());
  for (const FileEntry& file : files) {
    if (auto s = tree.add(file.path); !s)
      return s;
  }
  return {};
}

}  // namespace

Status check_manifest_record(const Manifest& manifest) {
  if (manifest.schema != manifest_schema) {
    return fail(
        refused(fmt::format("manifest schema {} is not {}", manifest.schema, manifest_schema)));
  }
  for (const FileEntry& file : manifest.files) {
    if (auto s = check_file(file); !s)
      return s;
  }
  if (!text::is_safe_manifest_path(manifest.exe))
    return fail(refused("unsafe exe path"));
  return check_path_clashes(manifest.files);
}

Result<Manifest> validate_manifest(std::string_view bytes) {
  auto manifest = parse_manifest_json(bytes);
  if (!manifest)
    return fail(std::move(manifest.error()).wrap("parse manifest"));
  if (auto s = check_manifest_record(*manifest); !s)
    return fail(std::move(s.error()));
  return manifest;
}

Status check_product(const Manifest& manifest) {
  if (manifest.game != manifest_game)
    return fail(Error(std::string(wrong_product_text), ErrorKind::wrong_product));
  return {};
}

Result<Manifest> check_manifest(std::optional<std::string_view> expected_sha256,
                                std::string_view channel, std::string_view bytes) {
  if (expected_sha256 && text::sha256_hex(bytes) != *expected_sha256) {
    return fail(Error("manifest hash does not match channels.json", ErrorKind::hash_mismatch));
  }
  auto manifest = validate_manifest(bytes);
  if (!manifest)
    return manifest;
  if (auto product = check_product(*manifest); !product)
    return fail(std::move(product.error()));
  if (manifest->channel != channel || manifest->platform != env::platform_name()) {
    return fail(refused("manifest is for another channel or platform"));
  }
  return manifest;
}

Result<std::string> chunk_url(std::string_view base, const HexDigest& hash) {
  if (!hash.valid())
    return fail(refused("invalid chunk hash"));
  while (!base.empty() && base.back() == '/')
    base.remove_suffix(1);
  const std::string hex = hash.hex();
  return fmt::format("{}/chunks/{}/{}.zst", base, std::string_view(hex).substr(0, 2), hex);
}

std::string short_hash(std::string_view text) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool starts_character = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts_character && characters++ == short_hash_length)
      return std::string(text.substr(0, i));
  }
  return std::string(text);
}

std::string short_hash(const HexDigest& hash) {
  return hash.hex().substr(0, short_hash_length);
}

}  // namespace quarvel::records
