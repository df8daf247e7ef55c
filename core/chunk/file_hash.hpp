// The SHA-256 of one file on disk for the repair scan, read in pieces with the task's pause gate
// between them.
//
// Blocking file work on the calling thread; a large file is read ahead by one helper thread of its
// own (joined before returning), so reading and hashing overlap. Reads only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/base/error.hpp"
#include "core/install/engine_limits.hpp"
#include "core/install/task_control.hpp"

namespace quarvel::chunk {

// Hashes files one after another with one read buffer (EngineLimits::scan_read_buffer bytes)
// allocated once for all of them. One owner thread at a time.
class FileHasher {
 public:
  explicit FileHasher(const install::EngineLimits& limits = {});

  // Reads file (links followed) from its start to its end and returns the SHA-256 of its content
  // as 64 lower-case hex digits; none when it cannot be opened, a read fails, or it holds more
  // than max_bytes (reading stops there). on_piece gets the length of each piece as it is hashed.
  // Before each piece the pause gate holds while the task is paused; a cancel ends the read with
  // "cancelled" (cancelled).
  Result<std::optional<std::string>> hash(const std::filesystem::path& file,
                                          std::uint64_t max_bytes,
                                          const install::TaskControl& control,
                                          const std::function<void(std::uint64_t)>& on_piece);

 private:
  install::EngineLimits limits_;
  std::unique_ptr<char[]> buffer_;
};

}  // namespace quarvel::chunk
