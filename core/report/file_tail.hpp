// The report side's log reading: the tail of a log file as redacted text, and where the game
// writes its log.
//
// Reads only; a log that another process is still writing can be read (POSIX never locks a
// reader out). Safe from any thread; blocks on the file system, so it runs off the async runtime.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quarvel::report {

struct FileTail {
  std::string text;              // the tail as UTF-8, redacted
  std::uint64_t file_bytes = 0;  // the whole file's size when it was read
  bool cut = false;              // the text is not the whole file
};

// The last `limit` bytes of the file (a start inside the file drops its partial first line up to
// and including the first line feed, when there is one), invalid UTF-8 replaced by U+FFFD, the
// profile folder shown as "~" and the log redaction applied; cut when the file is larger than
// limit. None when the file cannot be opened, sized, positioned or read, and when the path names a
// link (never followed) or anything but a regular file: such a file counts as absent.
[[nodiscard]] std::optional<FileTail> read_file_tail(const std::filesystem::path& path,
                                                     std::uint64_t limit);

// The game's log file: the GAME_LOG setting as given (unchecked); else, in the engine's user-data
// folder under the local application data folder ("godot/app_userdata/{QUARVEL|OSKIRA|PELLMARSH}/
// logs/godot.log"), the first candidate that exists, or the QUARVEL one when none does; none when
// the local application data folder is unknown.
[[nodiscard]] std::optional<std::filesystem::path> game_log_path();

}  // namespace quarvel::report
