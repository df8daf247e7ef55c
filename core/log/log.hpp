// The launcher log: launcher.log in the data folder and its previous generation launcher.log.1.
//
// Every subsystem writes its messages through log_line, which redacts the text, echoes it to
// standard error and appends "{unix seconds} {line}\n" to the open log file. The file handle is one
// process-wide slot behind its own lock, opened once at start-up by open_launcher_log, which also
// re-redacts both existing files in place and rotates an oversized log. Both files are worked on by
// descriptor in the data folder and only as regular files: a link in their place is never
// followed, written through or replaced by a copy of what it leads to. The reports read the log
// file while it is open. Safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quarvel::log {

// launcher.log grows past this during one run; it is rotated at start-up when larger.
inline constexpr std::uint64_t rotate_bytes = 2 * 1024 * 1024;

// Opens path (the data folder's launcher.log) for appending after re-redacting launcher.log and
// launcher.log.1 and rotating an oversized launcher.log. Every failure is swallowed: without a file
// the launcher logs to standard error only (with a line saying so when something other than a
// regular file, a link say, is in the log's place).
void open_launcher_log(const std::filesystem::path& path);

// Redacts text and writes it to standard error and to the log file. Never fails.
void log_line(std::string_view text);

// Waits until no line is half written (before the process is ended).
void flush_log();

// Replaces the built-in endpoint addresses by short labels and hides other dotted IPv4 addresses
// (not 127.x), unless the LOG_URLS setting is exactly "1". Works on any text, also a whole file.
std::string redact_log_line(std::string_view text);

// Shows the user's profile folder as "~" (both with its own separators and with "\" turned into
// "/"). A profile folder text shorter than 4 bytes replaces nothing.
std::string redact_profile_path(std::string_view text);

// Closes the log file slot. For tests that open several logs in one process.
void close_launcher_log_for_tests();

}  // namespace quarvel::log
