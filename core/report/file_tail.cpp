// Log tails for the reports and the game watch, and the game log's location.
#include "core/report/file_tail.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "core/env/env.hpp"
#include "core/log/log.hpp"
#include "core/platform/file.hpp"
#include "core/platform/folders.hpp"
#include "core/text/utf8.hpp"

namespace quarvel::report {
namespace {

constexpr std::string_view game_log_setting = "GAME_LOG";
constexpr std::string_view engine_folder = "godot";
constexpr std::array<std::string_view, 3> game_folders = {"QUARVEL", "OSKIRA", "PELLMARSH"};

}  // namespace

std::optional<FileTail> read_file_tail(const std::filesystem::path& path, std::uint64_t limit) {
  // What goes out with a report comes from the player's folders: only a regular file is read, never
  // what a link in its place leads to (a key, say), and judged on the opened descriptor.
  auto file = platform::File::open(path, {.follow_link = false, .regular_only = true});
  if (!file)
    return std::nullopt;
  auto info = file->stat();
  if (!info)
    return std::nullopt;
  const std::uint64_t file_bytes = info->size;
  const std::uint64_t start = file_bytes >= limit ? file_bytes - limit : 0;
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(std::min(limit, file_bytes - start)));
  std::size_t got = 0;
  while (got < bytes.size()) {
    auto n = file->read_at(start + got, std::span<char>(bytes).subspan(got));
    if (!n)
      return std::nullopt;
    if (*n == 0)
      break;  // the file shrank while it was read
    got += *n;
  }
  bytes.resize(got);
  std::string text = text::to_utf8_lossy(bytes);
  const bool cut = file_bytes > limit;
  if (cut) {
    if (const auto feed = text.find('\n'); feed != std::string::npos)
      text.erase(0, feed + 1);
  }
  return FileTail{log::redact_log_line(log::redact_profile_path(text)), file_bytes, cut};
}

std::optional<std::filesystem::path> game_log_path() {
  if (auto set = env::env_setting(game_log_setting))
    return std::filesystem::path(*set);
  const auto root = platform::local_app_data_folder();
  if (!root)
    return std::nullopt;
  std::optional<std::filesystem::path> first;
  for (std::string_view game : game_folders) {
    auto candidate = *root / engine_folder / "app_userdata" / game / "logs" / "godot.log";
    std::error_code ec;
    if (std::filesystem::status(candidate, ec).type() != std::filesystem::file_type::not_found) {
      if (!ec)
        return candidate;
    }
    if (!first)
      first = std::move(candidate);
  }
  return first;
}

}  // namespace quarvel::report
