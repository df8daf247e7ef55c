// The launcher log file: the process-wide slot, line writes, start-up rewrite and rotation.
#include "core/log/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "core/base/constants.hpp"
#include "core/platform/fd.hpp"
#include "core/platform/files.hpp"
#include "core/platform/process.hpp"
#include "core/text/utf8.hpp"

namespace quarvel::log {
namespace {

// The log slot: one open descriptor or -1, behind the log lock.
std::mutex log_mutex;
int log_fd = -1;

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
  (void)platform::write_file_atomic(file, redacted, {.owner_only = false, .sync_folder = false});
}

}  // namespace

void open_launcher_log(const std::filesystem::path& path) {
  std::filesystem::path previous = path;
  previous.replace_extension("log.1");
  redact_file(path);
  redact_file(previous);

  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > rotate_bytes) {
    (void)::rename(path.c_str(), previous.c_str());
  }

  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return;
  std::lock_guard lock(log_mutex);
  if (log_fd >= 0)
    ::close(log_fd);
  log_fd = fd;
}

void log_line(std::string_view text) {
  const std::string line = redact_profile_path(redact_log_line(text));
  std::string echo = line;
  echo.push_back('\n');
  (void)platform::write_all(STDERR_FILENO, echo);

  const std::string record = std::to_string(platform::unix_seconds_now()) + " " + echo;
  std::lock_guard lock(log_mutex);
  if (log_fd >= 0)
    (void)platform::write_all(log_fd, record);
}

void flush_log() {
  std::lock_guard lock(log_mutex);
}

void close_launcher_log_for_tests() {
  std::lock_guard lock(log_mutex);
  if (log_fd >= 0)
    ::close(log_fd);
  log_fd = -1;
}

}  // namespace quarvel::log
