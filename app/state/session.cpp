// session.json: the reader, the compact writer and the save with its exclusive temporary names.
#include "app/state/session.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "core/json/writer.hpp"
#include "core/log/log.hpp"
#include "core/platform/files.hpp"
#include "core/platform/process.hpp"

namespace quarvel::state {
namespace {

// One save at a time, from the copy of the session to the rename or removal.
std::mutex session_save_mutex;

// Numbers the temporary names of every save in this process; never reused.
std::atomic<std::uint64_t> temp_counter{0};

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

// create_file_exclusive reports a taken name with the OS text of EEXIST as its innermost cause.
bool name_taken(const Error& e) {
  const auto causes = e.causes();
  return !causes.empty() && causes.back() == std::generic_category().message(EEXIST);
}

// Writes bytes to a new owner-only temporary file beside path, then renames it over path.
Status write_session_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty())
    dir = ".";
  if (auto made = platform::create_owner_only_folder(dir); !made)
    return made;

  const std::string file_name = path.filename().string();
  const std::uint32_t pid = platform::process_id();
  std::filesystem::path temp;
  bool created = false;
  for (int attempt = 0; attempt < session_temp_name_tries && !created; ++attempt) {
    const std::uint64_t n = temp_counter.fetch_add(1, std::memory_order_relaxed);
    temp = dir / fmt::format(".{}.tmp.{}.{}", file_name, pid, n);
    auto written = platform::create_file_exclusive(temp, bytes, session_file_mode);
    if (written) {
      created = true;
    } else if (!name_taken(written.error())) {
      std::error_code ignored;
      std::filesystem::remove(temp, ignored);
      return written;
    }
  }
  if (!created)
    return fail(ErrorKind::io, "failed to allocate temp file");

  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return fail(os_error("rename", path.string(), ec.value()));
  }
  return platform::sync_folder(dir);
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

std::uint64_t peek_session_temp_counter() {
  return temp_counter.load(std::memory_order_relaxed);
}

}  // namespace quarvel::state
