// The report upload, the crash-report task and the two report commands.
#include "app/reports/report_upload.hpp"

#include <fmt/format.h>

#include <utility>

#include "app/page_codes/page_codes.hpp"
#include "app/state/route.hpp"
#include "core/api/service_requests.hpp"
#include "core/async/on_pool.hpp"
#include "core/async/spawn_logged.hpp"
#include "core/log/log.hpp"
#include "core/report/file_tail.hpp"

namespace quarvel::reports {
namespace {

// Returns a copy of the token, so the session lock is not held while the report is built and sent.
std::optional<std::string> session_token(const state::Launcher& launcher) {
  return launcher.session.with(
      [](const std::optional<state::Session>& s) -> std::optional<std::string> {
        if (!s)
          return std::nullopt;
        return s->token;
      });
}

}  // namespace

asio::awaitable<Status> upload_report(ReportEnv env, std::string kind) {
  const state::LauncherPtr launcher = env.system.launcher;
  // Taken before the build, which spares the work without a session. The upload keeps this copy,
  // so a session that changes meanwhile does not alter the token sent.
  std::optional<std::string> token = session_token(*launcher);
  if (!token)
    co_return fail(page_codes::refusal(page_codes::session_expired));
  // env is copied, not moved, because its pool is needed again for the document below.
  auto building = build_report(env, kind);
  report::Report built = co_await std::move(building);
  // The job owns the report, so nothing in this frame has to stay unchanged while the pool writes
  // the document.
  auto write = [r = std::move(built)]() mutable { return report::report_json(r); };
  auto written = co_await async::on_pool(env.system.pool, std::move(write), "report document");
  if (!written) {
    // The writer failed inside the launcher (what escaped it): said here, where it is understood;
    // the page is told "network", as for every failure without a code of its own.
    log::log_line(fmt::format("launcher: {}", written.error().full_text()));
    // The error is moved out here, so the log line above has to come first.
    co_return fail(std::move(written.error()).wrap("write the {} report", kind));
  }
  std::string body = std::move(*written);
  // Logged before the send, which moves body away; the line therefore tells that a document was
  // ready, not that it arrived.
  log::log_line(fmt::format("launcher: report {}: {} bytes", kind, body.size()));
  // The route is read only now, after the build, so a switch made in the meantime applies to this
  // upload.
  auto [base, client] = state::api_base_for_route(*launcher);
  auto sending = api::send_report(api::ApiContext{std::move(base), std::move(client)},
                                  std::move(*token), std::move(body));
  auto sent = co_await std::move(sending);
  if (!sent)
    co_return fail(std::move(sent.error()).wrap("send the {} report", kind));
  co_return Status{};
}

asio::awaitable<void> crash_report_task(ReportEnv env) {
  // Copied before env is moved into the upload, since the event is emitted after that call has
  // finished.
  auto sink = env.sink;
  auto uploading = upload_report(std::move(env), std::string(report::kind_crash));
  const Status sent = co_await std::move(uploading);
  if (sent) {
    sink->emit(event_report_sent, std::string(report_sent_crash));
    co_return;
  }
  // The page's code first, then why, unless the code is all there is to say.
  const std::string code = page_codes::page_code(sent.error());
  // Compared with the code to avoid saying it twice: if both are "network", the line ends in
  // "crash report: network", not "network: network".
  const std::string why = sent.error().full_text();
  log::log_line(why == code ? fmt::format("launcher: crash report: {}", code)
                            : fmt::format("launcher: crash report: {}: {}", code, why));
}

// The task's frame takes env over, so the caller may drop its own references as soon as this
// returns.
void start_crash_report(async::SerialExecutor runtime, ReportEnv env) {
  async::spawn_logged(runtime, crash_report_task(std::move(env)), "crash report");
}

asio::awaitable<Status> send_report_command(ReportEnv env) {
  auto uploading = upload_report(std::move(env), std::string(report::kind_manual));
  co_return co_await std::move(uploading);
}

// Uses the same build as the manual upload, but each call builds afresh, so a log that grows
// between preview and sending can make the two differ.
asio::awaitable<Result<std::string>> report_preview_command(ReportEnv env) {
  const state::LauncherPtr launcher = env.system.launcher;
  auto building = build_report(env, std::string(report::kind_manual));
  report::Report r = co_await std::move(building);
  json::Sorted out = json::Sorted::object();
  out["system"] = system::system_info_json(r.system);
  // A report has no game when no installed manifest was read or the pool job failed; the page then
  // gets null, with the key still present.
  out["game"] = r.game ? *r.game : json::Sorted(nullptr);
  out["files"] = report::preview_files_json(r.files);
  out["launcherLog"] = *report::log_path_display(launcher_log_path(*launcher));
  // The game log's path is optional, unlike the launcher's own, so it is tested before use.
  const auto game_log = report::log_path_display(report::game_log_path());
  out["gameLog"] = game_log ? json::Sorted(*game_log) : json::Sorted(nullptr);
  // Tells the page only whether a session is held; the token itself stays out of the preview.
  out["signedIn"] =
      launcher->session.with([](const std::optional<state::Session>& s) { return s.has_value(); });
  co_return json::write_compact(out);
}

}  // namespace quarvel::reports
