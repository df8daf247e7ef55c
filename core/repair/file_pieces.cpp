// Opening a game file for the scan through its handle, and the length rules of each read.
#include "core/repair/file_pieces.hpp"

#include <algorithm>

#include "core/platform/files.hpp"

namespace quarvel::repair {

std::optional<CheckedFile> open_checked(const platform::Dir& folder, std::string_view name,
                                        std::uint64_t size) {
  platform::OpenOptions options;
  options.follow_link = true;
  auto opened = folder.open_file(name, options);
  if (!opened)
    return std::nullopt;
  // Through the open handle: the length and time belong to the file that is read, even when the
  // path is replaced meanwhile.
  const auto info = opened->stat();
  if (!info || info->type != platform::EntryType::file || info->size != size)
    return std::nullopt;
  return CheckedFile{std::move(*opened), size, platform::index_time_ns(info->mtime_ns)};
}

Piece read_piece(const CheckedFile& f, std::uint64_t offset, std::span<char> part) {
  const std::uint64_t remaining = f.size - std::min(f.size, offset);
  // One byte past the length tells a file that grew (saturating at the largest count).
  const std::uint64_t allowed = remaining == UINT64_MAX ? remaining : remaining + 1;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(part.size(), allowed));
  const auto read = f.file.read_at(offset, part.first(want));
  if (!read)
    return {0, PieceEnd::failed};
  const std::size_t length = *read;
  const std::uint64_t total = offset + length;
  if (total > f.size)
    return {length, PieceEnd::failed};  // longer than its length
  if (length == 0)
    return {0, total == f.size ? PieceEnd::end : PieceEnd::failed};  // shorter: it shrank
  // A read that stops short of what was asked right at the length is the file's end; one that
  // stops short elsewhere is only a short read, and the next read tells.
  if (total == f.size && length < want)
    return {length, PieceEnd::end};
  return {length, PieceEnd::more};
}

}  // namespace quarvel::repair
