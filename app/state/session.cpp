// session.json: the reader, the compact writer and the serialised owner-only save.
#include "app/state/session.hpp"

#include <mutex>
#include <system_error>

#include "core/json/writer.hpp"
#include "core/log/log.hpp"
#include "core/platform/files.hpp"

namespace quarvel::state {
namespace {

// One save at a time, from the copy of the session to the rename or removal.
std::mutex session_save_mutex;

// The reader quotes a value it did not expect ("invalid type: string \"...\", expected i64"). A
// session's strings may be its token, so the quoted value is dropped and only its type kept.
std::string without_string_values(std::string message) {
  constexpr std::string_view opening = "string \"";
  const auto start = message.find(opening);
  if (start == std::string::npos)
    return message;
  auto end = message.rfind(", expected ");
  if (end == std::string::npos || end < start)
    end = message.rfind(" at line ");
  if (end == std::string::npos || end < start)
    end = message.size();
  message.replace(start, end - start, "string");
  return message;
}

Error scrubbed(const Error& e) {
  Error out(without_string_values(e.message()), e.kind());
  for (const std::string& cause : e.causes()) {
    out = std::move(out).caused_by(without_string_values(cause));
  }
  return out;
}

// The data folder is made owner-only first; the file goes through the one atomic write, whose
// temporary file is created exclusively and owner-only under the name ".session.json.tmp.{pid}.{n}"
// (n from its process-wide counter, 32 names tried), flushed and renamed over the target.
Status write_session_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty())
    dir = ".";
  if (auto made = platform::create_owner_only_folder(dir); !made)
    return made;
  return platform::write_file_atomic(path, bytes, {.owner_only = true, .sync_folder = true});
}

}  // namespace

Result<Session> parse_session(std::string_view bytes) {
  auto session = json::parse<Session>(bytes);
  if (!session)
    return fail(scrubbed(session.error()));
  return session;
}

std::string session_to_json(const Session& session) {
  return json::write_record_compact(session);
}

Status save_session(const std::filesystem::path& data_dir,
                    const Guarded<std::optional<Session>>& session,
                    const Guarded<Settings>& settings) {
  std::lock_guard save(session_save_mutex);
  const std::filesystem::path path = data_dir / session_file_name;
  const std::optional<Session> copy = session.get();
  const bool remember = settings.with([](const Settings& s) { return s.remember; });

  if (!copy || !remember) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return {};
  }
  auto written = write_session_file(path, session_to_json(*copy));
  if (!written)
    log::log_line("launcher: save session.json failed: " + written.error().full_text());
  return written;
}

}  // namespace quarvel::state
