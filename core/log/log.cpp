// The launcher log file: the process-wide slot, line writes, start-up rewrite and rotation.
#include "core/log/log.hpp"

#include <unistd.h>

#include <mutex>

#include "core/base/constants.hpp"
#include "core/platform/dir.hpp"
#include "core/platform/fd.hpp"
#include "core/platform/file.hpp"
#include "core/platform/process.hpp"
#include "core/text/utf8.hpp"

namespace quarvel::log {
namespace {

// The log slot: the open log file or an empty handle, behind the log lock.
std::mutex log_mutex;
platform::File log_file;

// The log files are opened only as regular files and never through a link: a link in their place
// (to a key, say) would otherwise be appended to, copied into the log by the rewrite below and sent
// with the reports. The log is appended to, created owner-only when missing.
constexpr platform::OpenOptions append_options{.access = platform::Access::write,
                                               .create = platform::Create::if_missing,
                                               .append = true,
                                               .follow_link = false,
                                               .mode = 0600,
                                               .regular_only = true};
constexpr platform::OpenOptions read_options{.follow_link = false, .regular_only = true};
constexpr unsigned permission_bits = 0777;

// Renames launcher.log to launcher.log.1 when it is a regular file larger than rotate_bytes; every
// failure leaves the log where it is (it then keeps growing in the same file).
void rotate_oversized(const platform::Dir& dir, std::string_view name, std::string_view previous) {
  const auto entry = dir.stat_entry(name);
  if (!entry || !*entry || (*entry)->type != platform::EntryType::file ||
      (*entry)->size <= rotate_bytes) {
    return;
  }
  static_cast<void>(dir.rename(name, dir, previous));  // failure ignored, as above
}

// Re-redacts an existing log file in place, so lines written with redaction off or by an earlier
// version lose their addresses once redaction applies again. A missing, linked, unreadable or
// non-UTF-8 file, or anything but a regular file, is left untouched. The new text replaces the file
// in one step in the same folder with the same mode, so a crash during start-up never leaves a
// half-rewritten log.
void redact_file(const platform::Dir& dir, std::string_view name) {
  auto file = dir.open_file(name, read_options);
  if (!file)
    return;
  const auto info = file->stat();
  auto content = file->read_all(constants::max_outside_bytes);
  if (!info || !content || !text::is_valid_utf8(*content))
    return;
  const std::string redacted = redact_profile_path(redact_log_line(*content));
  if (redacted == *content)
    return;
  // A failed rewrite leaves the old text; the log still opens.
  static_cast<void>(dir.replace_file(name, redacted, info->mode & permission_bits));
}

}  // namespace

void open_launcher_log(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty())
    folder = ".";
  // The data folder itself is never a link (its creation refuses one); its entries are worked on
  // through this handle.
  auto dir = platform::Dir::open(folder);
  if (!dir)
    return;
  std::filesystem::path previous = path;
  previous.replace_extension("log.1");
  const std::string name = path.filename().string();
  const std::string previous_name = previous.filename().string();
  redact_file(*dir, name);
  redact_file(*dir, previous_name);

  rotate_oversized(*dir, name, previous_name);

  auto opened = dir->open_file(name, append_options);
  if (!opened) {
    const auto entry = dir->stat_entry(name);
    if (entry && *entry && (*entry)->type != platform::EntryType::file) {
      log_line(
          fmt::format("launcher: {} is not a regular file: not followed, logging to standard "
                      "error only",
                      text::to_utf8_lossy(path.native())));
    }
    return;
  }
  std::lock_guard lock(log_mutex);
  log_file = std::move(*opened);  // the handle held before is closed here
}

void log_line(std::string_view text) {
  const std::string line = redact_profile_path(redact_log_line(text));
  std::string echo = line;
  echo.push_back('\n');
  // A process without standard error, or a failed write there, changes nothing else.
  static_cast<void>(platform::write_all(STDERR_FILENO, echo));

  const std::string record = std::to_string(platform::unix_seconds_now()) + " " + echo;
  std::lock_guard lock(log_mutex);
  if (log_file)
    static_cast<void>(log_file.write_all(record));  // a failed append is ignored; the next tries
}

void flush_log() {
  std::lock_guard lock(log_mutex);
}

void close_launcher_log_for_tests() {
  std::lock_guard lock(log_mutex);
  log_file = platform::File();
}

}  // namespace quarvel::log
