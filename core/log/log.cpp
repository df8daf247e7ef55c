// The launcher log file: the process-wide slot, line writes, start-up rewrite and rotation.
#include "core/log/log.hpp"

#include <unistd.h>

#include <mutex>

#include "core/base/constants.hpp"
#include "core/platform/dir.hpp"
#include "core/platform/fd.hpp"
#include "core/platform/file.hpp"
#include "core/platform/files.hpp"
#include "core/platform/process.hpp"
#include "core/text/utf8.hpp"

namespace quarvel::log {
namespace {

// The log slot: the open log file or an empty handle, behind the log lock.
std::mutex log_mutex;
platform::File log_file;

// The log is appended to, created owner-only when missing; a link in its place is followed, as
// the user may keep the log elsewhere.
constexpr platform::OpenOptions append_options{.access = platform::Access::write,
                                               .create = platform::Create::if_missing,
                                               .append = true,
                                               .follow_link = true,
                                               .mode = 0600};

// Renames launcher.log to launcher.log.1 when it is larger than rotate_bytes; every failure leaves
// the log where it is (it then keeps growing in the same file).
void rotate_oversized(const std::filesystem::path& path, const std::filesystem::path& previous) {
  auto current = platform::File::open(path, {.follow_link = true});
  if (!current)
    return;
  const auto info = current->stat();
  if (!info || info->size <= rotate_bytes)
    return;
  std::filesystem::path folder = path.parent_path();
  if (folder.empty())
    folder = ".";
  auto dir = platform::Dir::open(folder, /*follow_link=*/true);
  if (!dir)
    return;
  static_cast<void>(dir->rename(path.filename().string(), *dir,
                                previous.filename().string()));  // failure ignored, as above
}

// Re-redacts an existing log file in place, so lines written with redaction off or by an earlier
// version lose their addresses once redaction applies again. A missing, unreadable or non-UTF-8
// file is left untouched. The new text replaces the file through the atomic write, so a crash
// during start-up never leaves a half-rewritten log.
void redact_file(const std::filesystem::path& file) {
  auto content = platform::read_file(file, constants::max_outside_bytes);
  if (!content || !text::is_valid_utf8(*content))
    return;
  const std::string redacted = redact_profile_path(redact_log_line(*content));
  if (redacted == *content)
    return;
  // A failed rewrite leaves the old text; the log still opens.
  static_cast<void>(
      platform::write_file_atomic(file, redacted, {.owner_only = false, .sync_folder = false}));
}

}  // namespace

void open_launcher_log(const std::filesystem::path& path) {
  std::filesystem::path previous = path;
  previous.replace_extension("log.1");
  redact_file(path);
  redact_file(previous);

  rotate_oversized(path, previous);

  auto opened = platform::File::open(path, append_options);
  if (!opened)
    return;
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
