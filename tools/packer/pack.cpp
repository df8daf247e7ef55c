// The release packer: the folder walk, chunking and compression, the manifest and the channel
// index.
#include "tools/packer/pack.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <set>
#include <system_error>
#include <vector>

#include "core/base/constants.hpp"
#include "core/json/writer.hpp"
#include "core/platform/files.hpp"
#include "core/records/channel_index.hpp"
#include "core/records/manifest_check.hpp"
#include "core/text/safe_path.hpp"
#include "core/text/sha256.hpp"

namespace quarvel::packer {
namespace {

Status write_out(const std::filesystem::path& file, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec)
    return fail(os_error("create folder", file.parent_path().string(), ec.value()));
  return platform::write_file_atomic(file, bytes, {.sync_folder = false});
}

Result<std::string> compress(std::string_view bytes, int level) {
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), level);
  if (ZSTD_isError(n))
    return fail(ErrorKind::other, "zstd: {}", ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

std::string now_iso() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// The release's regular files as '/'-separated paths, in byte order.
Result<std::vector<std::string>> list_files(const std::filesystem::path& input) {
  std::vector<std::string> out;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(input, ec), end;
  if (ec)
    return fail(os_error("list", input.string(), ec.value()));
  for (; it != end; it.increment(ec)) {
    if (ec)
      return fail(os_error("list", input.string(), ec.value()));
    const auto status = it->symlink_status(ec);
    if (ec)
      return fail(os_error("stat", it->path().string(), ec.value()));
    if (std::filesystem::is_directory(status))
      continue;
    const std::string path = it->path().lexically_relative(input).generic_string();
    if (!std::filesystem::is_regular_file(status))
      return fail(ErrorKind::invalid, "not a regular file in the release: {}", path);
    if (!text::is_safe_relative_path(path))
      return fail(ErrorKind::invalid, "unsafe path in the release: {}", path);
    out.push_back(path);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Reads the next piece of at most size bytes; empty at the end.
Result<std::string> read_piece(int fd, const std::filesystem::path& file, std::uint64_t size) {
  std::string out(static_cast<std::size_t>(size), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return fail(os_error("read", file.string(), errno));
    }
    if (n == 0)
      break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

}  // namespace

std::filesystem::path chunk_file(const std::filesystem::path& root, std::string_view hash) {
  return root / "chunks" / std::string(hash.substr(0, 2)) / fmt::format("{}.zst", hash);
}

Result<PackResult> pack_release(const PackOptions& options) {
  if (options.chunk_size == 0 || options.chunk_size > constants::max_outside_bytes)
    return fail(ErrorKind::invalid, "chunk size {} out of range", options.chunk_size);
  auto files = list_files(options.input);
  if (!files)
    return fail(std::move(files.error()));

  PackResult result;
  records::Manifest& m = result.manifest;
  m.schema = records::manifest_schema;
  m.game = std::string(records::manifest_game);
  m.channel = options.channel;
  m.platform = options.platform;
  m.version = options.version;
  m.created = options.created.empty() ? now_iso() : options.created;
  m.notes = options.notes;
  std::set<std::string> seen;
  std::uint64_t build_size = 0;
  for (const std::string& path : *files) {
    const std::filesystem::path source = options.input / path;
    const int fd = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
      return fail(os_error("open", source.string(), errno));
    records::FileEntry entry;
    entry.path = path;
    text::Sha256 whole;
    Status status;
    for (;;) {
      auto piece = read_piece(fd, source, options.chunk_size);
      if (!piece) {
        status = fail(std::move(piece.error()));
        break;
      }
      if (piece->empty())
        break;
      whole.update(*piece);
      records::Chunk chunk{text::sha256_hex(*piece), piece->size(), 0};
      auto stored = compress(*piece, options.level);
      if (!stored) {
        status = fail(std::move(stored.error()));
        break;
      }
      chunk.z = stored->size();
      entry.size += chunk.s;
      if (seen.insert(chunk.h).second) {
        ++result.chunks;
        const auto target = chunk_file(options.output, chunk.h);
        if (!std::filesystem::exists(target)) {
          if (status = write_out(target, *stored); !status)
            break;
          ++result.chunks_written;
        }
      }
      entry.chunks.push_back(std::move(chunk));
    }
    ::close(fd);
    if (!status)
      return fail(std::move(status.error()));
    entry.sha256 = whole.finish_hex();
    build_size += entry.size;
    m.files.push_back(std::move(entry));
  }
  m.exe = !options.exe.empty() ? options.exe : (m.files.empty() ? "game" : m.files.front().path);

  result.manifest_text = records::write_manifest_text(m);
  if (auto check = records::validate_manifest(result.manifest_text); !check)
    return fail(std::move(check.error()).wrap("packed manifest"));
  result.manifest_sha256 = text::sha256_hex(result.manifest_text);

  const std::filesystem::path release = options.output / options.channel / options.platform;
  if (auto s = write_out(release / "current.json", result.manifest_text); !s)
    return fail(std::move(s.error()));
  auto packed = compress(result.manifest_text, options.level);
  if (!packed)
    return fail(std::move(packed.error()));
  if (auto s = write_out(release / "current.json.zst", *packed); !s)
    return fail(std::move(s.error()));

  records::ChannelIndex index;
  const std::filesystem::path channels = options.output / "channels.json";
  if (std::filesystem::exists(channels)) {
    auto text = platform::read_file(channels, constants::max_outside_bytes);
    if (!text)
      return fail(std::move(text.error()));
    auto read = records::parse_channels_json(*text);
    if (!read)
      return fail(std::move(read.error()).wrap("parse channels.json"));
    index = std::move(*read);
  }
  index.channels[options.channel][options.platform] =
      records::ChannelEntry{m.version, build_size, m.created, result.manifest_sha256};
  json::Ordered doc = json::Ordered::object();
  json::Ordered all = json::Ordered::object();
  for (const auto& [channel, platforms] : index.channels) {
    json::Ordered by_platform = json::Ordered::object();
    for (const auto& [platform, e] : platforms) {
      by_platform[platform] = json::Ordered{{"version", e.version},
                                            {"size", e.size},
                                            {"created", e.created},
                                            {"manifest_sha256", e.manifest_sha256}};
    }
    all[channel] = std::move(by_platform);
  }
  doc["channels"] = std::move(all);
  if (auto s = write_out(channels, json::write_pretty(doc)); !s)
    return fail(std::move(s.error()));
  return result;
}

}  // namespace quarvel::packer
