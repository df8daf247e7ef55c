// The SHA-256 of game files on disk for the repair scan, read in order with the task's pause gate
// between pieces.
//
// Blocking file work on the calling thread, which does the hashing; with read-ahead one helper
// thread of its own (joined before returning) does the reading. Reads only; links are followed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "core/base/error.hpp"
#include "core/install/engine_limits.hpp"
#include "core/install/task_control.hpp"

namespace quarvel::repair {

// One file to read and the length it must have. No file: the file fails without being looked at.
struct FileCheck {
  std::optional<std::filesystem::path> file;
  std::uint64_t size = 0;
};

// A file read whole with the expected length: its last-write time taken before the read
// (platform::last_write_time_ns) and the SHA-256 of its content as 64 lower-case hex digits.
struct FileDigest {
  std::uint64_t mtime = 0;
  std::string sha256;

  bool operator==(const FileDigest&) const = default;
};

// Reads and hashes each file in order. on_piece gets the length of each piece as it is hashed;
// on_file gets each file's index and its digest, or none when the file is missing, has another
// length, cannot be opened or read, or turns out longer while it is read (files of another length
// are not read at all). Before each file and each piece the pause gate holds while the task is
// paused; a cancel ends the whole read with "cancelled" (cancelled) before the next piece.
Status hash_files(std::span<const FileCheck> files, const install::TaskControl& control,
                  const std::function<void(std::uint64_t)>& on_piece,
                  const std::function<void(std::size_t, std::optional<FileDigest>)>& on_file,
                  const install::EngineLimits& limits = {});

}  // namespace quarvel::repair
