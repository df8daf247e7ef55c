// Crash and manual reports: the record, its attachments (log tails), the compact document sent to
// the service with its size cap, and the preview's forms of the files and log paths.
//
// A report is built afresh for each upload or preview and dropped after it; nothing here keeps
// state. new_report reads launcher.log and the game log (blocking, up to 1.7 MiB: call it off the
// async runtime); the writers only compute. Every text in a report is already redacted: the tails
// pass the profile-folder and address redactions of the log, and the rest of the record (system,
// game, graphics) holds no path and no secret. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/writer.hpp"
#include "core/records/system_info.hpp"

namespace quarvel::report {

// The attachment names, whatever the files are called or where they lie.
inline constexpr std::string_view launcher_log_name = "launcher.log";
inline constexpr std::string_view game_log_name = "godot.log";
// The tails attached (the launcher log's last 512 KiB, the game log's last 1,200 KiB).
inline constexpr std::uint64_t launcher_log_tail_bytes = 524'288;
inline constexpr std::uint64_t game_log_tail_bytes = 1'228'800;
// The document's size cap: a document of exactly this many bytes is sent unchanged.
inline constexpr std::size_t report_cap_bytes = 1'900'000;
// Taken off the longest text per pass beyond the excess: a tenth of it plus this.
inline constexpr std::size_t cap_pass_extra_bytes = 1024;

// The two kinds of report.
inline constexpr std::string_view kind_manual = "manual";
inline constexpr std::string_view kind_crash = "crash";

struct ReportFile {
  std::string name;
  std::string text;              // the redacted tail, possibly shortened by the cap
  std::uint64_t file_bytes = 0;  // the whole file's size when it was read
  bool cut = false;              // text is not the whole file
};

struct Report {
  std::string kind;
  std::string launcher;  // the launcher's version
  std::string platform;
  std::optional<json::Sorted> game;       // {"channel","version"} of the installed build
  std::optional<std::int64_t> exit_code;  // the last game exit's code
  json::Sorted graphics;  // {"class","graphics","lastExit","why"}; null until filled
  records::SystemInfo system;
  std::vector<ReportFile> files;  // launcher.log first, then godot.log; at most two
};

// A report of this kind with this launcher's version, its platform and the given description, and
// no attachment; game and exit code absent, graphics null.
[[nodiscard]] Report new_report(std::string_view kind, records::SystemInfo system);

// A report of this kind with this launcher's version and platform and the given description;
// game and exit code absent, graphics null. Attaches the launcher log's tail, then the game log's
// (when a path is given); a file that cannot be read is left out. Blocking.
[[nodiscard]] Report new_report(std::string_view kind, records::SystemInfo system,
                                const std::filesystem::path& launcher_log,
                                const std::optional<std::filesystem::path>& game_log);

// Appends the document's "files" array: per attachment {"name","fileBytes","text","cut"}.
void report_files_json(const std::vector<ReportFile>& files, std::string& out);

// What the cap loop did, for the benchmark.
struct CapPasses {
  std::size_t writes = 0;  // documents written, the final one included
};

// The report document, compact, in the record's member order ("game" and "graphics" with sorted
// keys, absent members as null). While it is over report_cap_bytes and an attachment holds text,
// the longest text (the later one on equal lengths) loses its start: excess + excess/10 + 1024
// bytes, moved forward to a character boundary, then through the next line feed (all of it when
// none follows), its cut flag is set and the document is written again. Shortens the report's
// texts in place.
[[nodiscard]] std::string report_json(Report& report, CapPasses* passes = nullptr);

// The preview's "files": per attachment {"cut","fileBytes","name","sentBytes"}, sentBytes the
// text's length in bytes.
[[nodiscard]] json::Sorted preview_files_json(const std::vector<ReportFile>& files);

// A path as display text: lossy UTF-8, the profile folder as "~"; none for none. The file is not
// read and need not exist.
[[nodiscard]] std::optional<std::string> log_path_display(
    const std::optional<std::filesystem::path>& path);

}  // namespace quarvel::report
