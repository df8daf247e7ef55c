// Sending a report: the upload to the service's "/report", the crash-report task that the game's
// end starts, and the bodies of the page commands "send_report" and "report_preview".
//
// upload_report copies the session's token (nothing is built, read or logged without one), builds
// the report, writes its document on the blocking pool within the size cap, logs its size and
// posts it on the route's API base. The token goes only into the Authorization header. The held
// session is never cleared here, whatever the service answers. A manual and a crash report may
// run at once; they share only the Launcher's brief locks and the log. Coroutines on the async
// runtime; crash_report_hook's starter may be called from any thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/system/report_build.hpp"

namespace quarvel::system {

// The page event of a sent crash report, and its payload.
inline constexpr std::string_view event_report_sent = "report_sent";
inline constexpr std::string_view report_sent_crash = R"({"kind":"crash"})";

// None on success, else the page's code: "session-expired" without a session, else the code of
// the service call ("network", "bad-credentials", "http-{}", the service's own such as
// "too-large" or "bad-report"), unchanged.
[[nodiscard]] asio::awaitable<std::optional<std::string>> upload_report(ReportEnv env,
                                                                        std::string kind);

// One upload of kind "crash": "report_sent" {"kind":"crash"} on success, else the log line
// "launcher: crash report: {code}". No retry.
asio::awaitable<void> crash_report_task(ReportEnv env);

// The game end's report hook: each call starts crash_report_task on the runtime (not awaited; an
// escaped failure is logged) and returns at once.
std::function<void()> crash_report_hook(asio::any_io_executor runtime, ReportEnv env);

// A command's answer: the reply's JSON text, or the error code the page's promise rejects with.
using CommandReply = std::expected<std::string, std::string>;

// "send_report": a manual upload; "null", or the upload's code. Pushes no event.
[[nodiscard]] asio::awaitable<CommandReply> send_report_command(ReportEnv env);

// "report_preview": the manual report as the page lists it, with sorted keys: {"files" (cut,
// fileBytes, name, sentBytes; no cap applied), "game", "gameLog" (the path's display text even
// when nothing is there; null without a path), "launcherLog", "signedIn", "system"}. Built signed
// in or not; never rejects.
[[nodiscard]] asio::awaitable<CommandReply> report_preview_command(ReportEnv env);

}  // namespace quarvel::system
