// The assembly of a crash or manual report from the Launcher: the machine description, the two
// log tails, the installed build, the last exit and the graphics members of the diagnostics.
//
// Reads launcher.log in the data folder, the game log (game_log_path) and the channel's
// installed.json; writes nothing. The tails, the manifest and the document are read and written on
// the blocking pool, never on the runtime's thread; the settings, last-exit and session locks are
// taken one at a time, each only for a copy. Any number of reports may be built at once.
#pragma once

#include <asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/state/event_sink.hpp"
#include "app/system/system_info.hpp"
#include "core/json/writer.hpp"
#include "core/report/report.hpp"

namespace quarvel::reports {

// What a report needs: the machine description's collection (which holds the Launcher and the
// blocking pool) and the page's events ("report_sent").
struct ReportEnv {
  system::SystemEnv system;
  std::shared_ptr<state::EventSink> sink;
};

// launcher.log in the Launcher's data folder.
std::filesystem::path launcher_log_path(const state::Launcher& launcher);

// The LastExit code as a signed 64-bit value: none without a last exit, for a null code (a death
// by a signal, a failed wait), a fraction or a value that does not fit.
std::optional<std::int64_t> exit_code_of(const std::optional<json::Sorted>& last_exit);

// {"class","graphics","lastExit","why"} from the diagnostics object: "class" and "why" from its
// "system" (null when that is not an object), each missing member null.
json::Sorted report_graphics(const json::Sorted& diagnostics);

// The report of this kind. Never fails: a failed pool job leaves the attachments and the game out.
asio::awaitable<report::Report> build_report(ReportEnv env, std::string kind);

}  // namespace quarvel::reports
