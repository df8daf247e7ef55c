// The report record, its document with the size cap, and the preview's file list and paths.
#include "core/report/report.hpp"

#include <algorithm>
#include <utility>

#include "core/base/constants.hpp"
#include "core/env/env.hpp"
#include "core/log/log.hpp"
#include "core/report/file_tail.hpp"
#include "core/text/utf8.hpp"

namespace quarvel::report {
namespace {

using json::append_key;
using json::append_string;

// A log whose tail cannot be read adds no entry and raises no error, so the report still goes out
// with whatever else it holds.
void attach(std::vector<ReportFile>& files, std::string_view name,
            const std::filesystem::path& path, std::uint64_t limit) {
  if (auto tail = read_file_tail(path, limit))
    files.push_back(
        ReportFile{std::string(name), std::move(tail->text), tail->file_bytes, tail->cut});
}

// The member order is simply the order of these appends, so moving a block changes the document.
// Each key must be followed by exactly one value, which is why an absent game or exit code is
// written as null and not skipped.
std::string write_document(const Report& r) {
  std::string out = "{";
  append_key(out, "kind");
  append_string(out, r.kind);
  out += ',';
  append_key(out, "launcher");
  append_string(out, r.launcher);
  out += ',';
  append_key(out, "platform");
  append_string(out, r.platform);
  out += ',';
  append_key(out, "game");
  out += r.game ? json::write_compact(*r.game) : std::string("null");
  out += ',';
  append_key(out, "exitCode");
  out += r.exit_code ? std::to_string(*r.exit_code) : std::string("null");
  out += ',';
  append_key(out, "graphics");
  out += json::write_compact(r.graphics);
  out += ',';
  append_key(out, "system");
  records::write_system_info(r.system, out);
  out += ',';
  append_key(out, "files");
  report_files_json(r.files, out);
  out += '}';
  return out;
}

// The attachment the cap shortens: the longest text, the later one on equal lengths.
ReportFile& longest_text(std::vector<ReportFile>& files) {
  // The list must not be empty, because the iterator is dereferenced at the end; report_json
  // checks that before it calls.
  auto longest = files.begin();
  for (auto it = files.begin(); it != files.end(); ++it) {
    if (it->text.size() >= longest->text.size())
      longest = it;
  }
  return *longest;
}

// Drops the text's first `cut` bytes (moved forward to a character boundary), then everything
// through the next line feed; nothing is left when no line feed follows.
void drop_start(std::string& text, std::size_t cut) {
  std::size_t start = std::min(cut, text.size());
  // UTF-8 continuation bytes have the form 10xxxxxx, which the mask turns into 0x80. With "é\nab"
  // (C3 A9 0A 61 62) and a cut of 1, start moves from 1 to 2, the line feed is found at 2, and
  // three bytes go, leaving "ab".
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0U) == 0x80U)
    ++start;
  const std::size_t feed = text.find('\n', start);
  if (feed == std::string::npos)
    text.clear();
  else
    text.erase(0, feed + 1);
}

}  // namespace

Report new_report(std::string_view kind, records::SystemInfo system) {
  Report r;
  r.kind = std::string(kind);
  r.launcher = std::string(constants::version);
  r.platform = std::string(env::platform_name());
  r.graphics = json::Sorted(nullptr);
  r.system = std::move(system);
  return r;
}

Report new_report(std::string_view kind, records::SystemInfo system,
                  const std::filesystem::path& launcher_log,
                  const std::optional<std::filesystem::path>& game_log) {
  Report r = new_report(kind, std::move(system));
  // The attach order fixes the order of the files array, and with it which text gives way first
  // when both are equally long.
  attach(r.files, launcher_log_name, launcher_log, launcher_log_tail_bytes);
  if (game_log)
    attach(r.files, game_log_name, *game_log, game_log_tail_bytes);
  return r;
}

void report_files_json(const std::vector<ReportFile>& files, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < files.size(); ++i) {
    const ReportFile& f = files[i];
    if (i > 0)
      out += ',';
    out += '{';
    append_key(out, "name");
    append_string(out, f.name);
    out += ',';
    append_key(out, "fileBytes");
    out += std::to_string(f.file_bytes);
    out += ',';
    append_key(out, "text");
    append_string(out, f.text);
    out += ',';
    append_key(out, "cut");
    out += f.cut ? "true" : "false";
    out += '}';
  }
  out += ']';
}

std::string report_json(Report& report, CapPasses* passes) {
  // Each pass either returns or takes at least one byte from a text that is not empty, so the loop
  // ends. The size is measured on the written document because JSON escaping can make a text
  // longer than its byte count.
  for (;;) {
    std::string document = write_document(report);
    if (passes != nullptr)
      ++passes->writes;
    if (document.size() <= report_cap_bytes || report.files.empty())
      return document;
    ReportFile& longest = longest_text(report.files);
    // An empty longest text means that every attachment is empty.
    if (longest.text.empty())
      return document;  // nothing left to take: sent over the cap, the service decides
    const std::size_t excess = document.size() - report_cap_bytes;
    document = {};  // the next pass writes anew; do not hold two documents at once
    // A document of 1,950,000 bytes is 50,000 over, so 50,000 + 5,000 + 1,024 = 56,024 bytes are
    // cut, plus the rest of that line. A text byte takes at least one byte in the document, so one
    // pass is enough when the text is that long; otherwise the next pass goes on with whichever
    // text is then the longest.
    drop_start(longest.text, excess + excess / 10 + cap_pass_extra_bytes);
    longest.cut = true;
  }
}

// The sizes are those of the texts as they stand: after report_json they show the shortened texts,
// before it the full tails. Escaping in the document is not counted.
json::Sorted preview_files_json(const std::vector<ReportFile>& files) {
  json::Sorted out = json::Sorted::array();
  for (const ReportFile& f : files) {
    out.push_back({{"cut", f.cut},
                   {"fileBytes", f.file_bytes},
                   {"name", f.name},
                   {"sentBytes", static_cast<std::uint64_t>(f.text.size())}});
  }
  return out;
}

std::optional<std::string> log_path_display(const std::optional<std::filesystem::path>& path) {
  if (!path)
    return std::nullopt;
  return log::redact_profile_path(text::to_utf8_lossy(path->string()));
}

}  // namespace quarvel::report
