// The manifest acceptance rules, the safe-path test and the chunk address helpers.
#include "core/records/manifest_check.hpp"

#include <cstddef>
#include <functional>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/env/env.hpp"
#include "core/text/sha256.hpp"

namespace quarvel::records {
namespace {

bool is_control_byte(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z')
      x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z')
      y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y)
      return false;
  }
  return true;
}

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

  // Adds a path that passed is_safe_manifest_path; an error when it cannot be placed.
  Status add(std::string_view path) {
    std::uint32_t node = 0;
    std::size_t start = 0;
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

  std::unordered_map<Key, std::uint32_t, KeyHash> children_;
  std::vector<Kind> kinds_;
};

Status check_file(const FileEntry& file) {
  if (!is_safe_manifest_path(file.path)) {
    return fail(refused(fmt::format("unsafe path in manifest: {}", file.path)));
  }
  if (!text::is_sha256_hex(file.sha256)) {
    return fail(refused(fmt::format("invalid file sha256 in manifest: {}", file.path)));
  }
  std::uint64_t sum = 0;
  for (const Chunk& chunk : file.chunks) {
    if (!text::is_sha256_hex(chunk.h)) {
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

// A path named twice, or named both as a file and as a folder of another file.
Status check_path_clashes(const std::vector<FileEntry>& files) {
  PathTree tree(files.size());
  for (const FileEntry& file : files) {
    if (auto s = tree.add(file.path); !s)
      return s;
  }
  return {};
}

}  // namespace

bool is_safe_manifest_path(std::string_view text) {
  if (text.empty() || text.front() == '/')
    return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\' || c == ':' || is_control_byte(c))
      return false;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F)
        return false;
    }
  }
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    const std::size_t slash = text.find('/', start);
    const std::string_view part = text.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..")
      return false;
    if (first && equals_ascii_nocase(part, metadata_folder_name))
      return false;
    if (slash == std::string_view::npos)
      return true;
    first = false;
    start = slash + 1;
  }
}

Result<Manifest> validate_manifest(std::string_view bytes) {
  auto manifest = parse_manifest_json(bytes);
  if (!manifest)
    return fail(std::move(manifest.error()).wrap("parse manifest"));
  if (manifest->schema != manifest_schema) {
    return fail(
        refused(fmt::format("manifest schema {} is not {}", manifest->schema, manifest_schema)));
  }
  for (const FileEntry& file : manifest->files) {
    if (auto s = check_file(file); !s)
      return fail(std::move(s.error()));
  }
  if (!is_safe_manifest_path(manifest->exe))
    return fail(refused("unsafe exe path"));
  if (auto s = check_path_clashes(manifest->files); !s)
    return fail(std::move(s.error()));
  return manifest;
}

Result<Manifest> check_manifest(std::optional<std::string_view> expected_sha256,
                                std::string_view channel, std::string_view bytes) {
  if (expected_sha256 && text::sha256_hex(bytes) != *expected_sha256) {
    return fail(Error("manifest hash does not match channels.json", ErrorKind::hash_mismatch));
  }
  auto manifest = validate_manifest(bytes);
  if (!manifest)
    return manifest;
  if (manifest->game != manifest_game) {
    return fail(ErrorKind::wrong_product, "this build is not {}", constants::product);
  }
  if (manifest->channel != channel || manifest->platform != env::platform_name()) {
    return fail(refused("manifest is for another channel or platform"));
  }
  return manifest;
}

Result<std::string> chunk_url(std::string_view base, std::string_view hash) {
  if (!text::is_sha256_hex(hash))
    return fail(refused("invalid chunk hash"));
  while (!base.empty() && base.back() == '/')
    base.remove_suffix(1);
  return fmt::format("{}/chunks/{}/{}.zst", base, hash.substr(0, 2), hash);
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

}  // namespace quarvel::records
