// Sending a report: the upload to the service's "/report", the crash-report task that the game's
// end starts, and the bodies of the page commands "send_report" and "report_preview".
//
// upload_report copies the session's token (nothing is built, read or logged without one), builds
// the report, writes its document on the blocking pool within the size cap, logs its size and
// posts it on the route's API base. The token goes only into the Authorization header. The held
// session is never cleared here, whatever the service answers. A manual and a crash report may
// run at once; they share only the Launcher's brief locks and the log. Coroutines on the async
// runtime; start_crash_report may be called from any thread.
//
// The crash report is not a long task of tasks/long_task.hpp: the game's end starts it, not the
// page; it takes no task slot (a manual report, an update or a new game may run beside it); it has
// no progress and no control to pause or cancel it, and its end is "report_sent" or one log line,
// never "task_done".
#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/reports/report_build.hpp"
#include "core/async/executors.hpp"

namespace quarvel::reports {

// The page event of a sent crash report, and its payload.
inline constexpr std::string_view event_report_sent = "report_sent";
inline constexpr std::string_view report_sent_crash = R"({"kind":"crash"})";

// Done when the service took the report. Else: the refusal "session-expired" without a session
// (nothing built or sent); the service call's failure, its code kept ("network",
// "bad-credentials", "http-{}", the service's own such as "too-large" or "bad-report"), with the
// report's kind as its subject; a document that could not be written (logged where it failed; the
// page's "network").
[[nodiscard]] asio::awaitable<Status> upload_report(ReportEnv env, std::string kind);

// One upload of kind "crash": "report_sent" {"kind":"crash"} on success, else the log line
// "launcher: crash report: {code}: {why}" (the page's code of the failure, then its full text;
// the code alone where it is the whole text). No retry.
asio::awaitable<void> crash_report_task(ReportEnv env);

// Starts crash_report_task on the runtime (not awaited; an escaped failure is logged) and returns
// at once. Callable from any thread: the game's end starts it from the watch thread.
void start_crash_report(async::SerialExecutor runtime, ReportEnv env);

// "send_report": a manual upload, as upload_report says. Pushes no event.
[[nodiscard]] asio::awaitable<Status> send_report_command(ReportEnv env);

// "report_preview": the manual report as the page lists it, with sorted keys: {"files" (cut,
// fileBytes, name, sentBytes; no cap applied), "game", "gameLog" (the path's display text even
// when nothing is there; null without a path), "launcherLog", "signedIn", "system"}. Built signed
// in or not; never fails. The compact JSON text.
[[nodiscard]] asio::awaitable<Result<std::string>> report_preview_command(ReportEnv env);

}  // namespace quarvel::reports
