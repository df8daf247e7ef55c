// One game file read for the repair scan: opened and checked against its expected length, then
// read piece by piece with the length rules (internal to the scan).
//
// Blocking file work, on whichever scan thread calls it; an open file is read by one thread at a
// time. Links are followed; nothing is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/platform/dir.hpp"
#include "core/platform/file.hpp"
#include "core/repair/file_hash.hpp"

namespace quarvel::repair {

// A file that opened as a regular file of the expected length, and its last-write time (the
// index's rule) taken before any read.
struct CheckedFile {
  platform::File file;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;
};

// Opens the file name in folder (following a link, never waiting on a FIFO) and looks at it
// through the open handle. None when the open or the metadata fails, it is no regular file or its
// length is not size: such a file is not read at all.
std::optional<CheckedFile> open_checked(const platform::Dir& folder, std::string_view name,
                                        std::uint64_t size);

// How a piece ends its file: more follows, the file's end, or a failure (a read error, or the file
// turned out longer or shorter than its length while it was read).
enum class PieceEnd { more, end, failed };

struct Piece {
  std::size_t length = 0;
  PieceEnd end = PieceEnd::more;
};

// Reads the piece at offset (the bytes read so far) into part. It asks for one byte past the
// expected length, so a file that grew is caught by its last read; a read that stops short of
// the length at the file's end fails the file.
Piece read_piece(const CheckedFile& f, std::uint64_t offset, std::span<char> part);

}  // namespace quarvel::repair
