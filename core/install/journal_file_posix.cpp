// The one-write journal append through the File handle: append mode, no link followed, the last
// byte read back first, and the optional flush of the records.
#include <cerrno>
#include <span>
#include <string>

#include "core/install/journal_file.hpp"
#include "core/platform/file.hpp"

namespace quarvel::install {

Status append_record(const std::filesystem::path& file, std::string_view record,
                     const AppendOptions& options) {
  const std::string subject = file.string();
  auto opened = platform::File::open(file, {.access = platform::Access::read_write,
                                            .create = platform::Create::if_missing,
                                            .append = true});
  if (!opened)
    return fail(std::move(opened.error()).wrap("open journal {}", subject));
  platform::File journal = std::move(*opened);

  auto info = journal.stat();
  if (!info)
    return fail(std::move(info.error()).wrap("stat journal {}", subject));
  if (info->type != platform::EntryType::file)
    return fail(os_error("open journal", subject, EINVAL));

  bool needs_line_feed = false;
  if (info->size > 0) {
    char last = 0;
    auto got = journal.read_at(info->size - 1, std::span<char>(&last, 1));
    if (!got)
      return fail(std::move(got.error()).wrap("read journal {}", subject));
    needs_line_feed = *got == 1 && last != '\n';
  }

  std::string buffer;
  std::string_view bytes = record;
  if (needs_line_feed) {
    buffer.reserve(record.size() + 1);
    buffer += '\n';
    buffer += record;
    bytes = buffer;
  }
  // One write call: a reader meanwhile sees the records whole or a torn last line, never two
  // records interleaved. A short write (a full disk) is an error; what it left is a torn line.
  auto written = journal.write_once(bytes);
  if (!written)
    return fail(std::move(written.error()).wrap("append to journal {}", subject));
  if (*written != bytes.size())
    return fail(os_error("append to journal", subject, ENOSPC));
  if (options.sync) {
    if (auto synced = journal.sync_data(); !synced)
      return fail(std::move(synced.error()).wrap("append to journal {}", subject));
  }
  if (auto closed = journal.close(); !closed)
    return fail(std::move(closed.error()).wrap("close journal {}", subject));
  return {};
}

}  // namespace quarvel::install
