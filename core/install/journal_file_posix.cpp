// The one-write journal append on POSIX: O_APPEND, O_NOFOLLOW, the last byte read back first.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/install/journal_file.hpp"
#include "core/platform/fd.hpp"

namespace quarvel::install {
namespace {

constexpr mode_t kJournalMode = 0644;  // less the umask

}  // namespace

Status append_record(const std::filesystem::path& file, std::string_view record) {
  const std::string subject = file.string();
  const int raw = platform::retry_eintr([&] {
    return ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY,
                  kJournalMode);
  });
  if (raw < 0)
    return fail(os_error("open journal", subject, errno));
  platform::UniqueFd fd(raw);

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return fail(os_error("stat journal", subject, errno));
  if (!S_ISREG(st.st_mode))
    return fail(os_error("open journal", subject, EINVAL));

  bool needs_line_feed = false;
  if (st.st_size > 0) {
    char last = 0;
    const ssize_t got =
        platform::retry_eintr([&] { return ::pread(fd.get(), &last, 1, st.st_size - 1); });
    if (got < 0)
      return fail(os_error("read journal", subject, errno));
    needs_line_feed = got == 1 && last != '\n';
  }

  std::string buffer;
  std::string_view bytes = record;
  if (needs_line_feed) {
    buffer.reserve(record.size() + 1);
    buffer += '\n';
    buffer += record;
    bytes = buffer;
  }
  // One write call: a reader meanwhile sees the record whole or a torn last line, never two records
  // interleaved. A short write (a full disk) is an error; what it left is a torn line.
  const ssize_t written =
      platform::retry_eintr([&] { return ::write(fd.get(), bytes.data(), bytes.size()); });
  if (written < 0)
    return fail(os_error("append to journal", subject, errno));
  if (static_cast<std::size_t>(written) != bytes.size())
    return fail(os_error("append to journal", subject, ENOSPC));
  if (const int error = fd.close(); error != 0)
    return fail(os_error("close journal", subject, error));
  return {};
}

}  // namespace quarvel::install
