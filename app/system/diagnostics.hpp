// The diagnostics object that get_state and the reports embed: {"graphics", "lastExit",
// "system"}, with the class and its reasons computed afresh from the cached description.
//
// Takes the system_info, settings and last_exit locks one at a time (resolve_graphics_mode takes
// its own in between), so it cannot deadlock against any other holder. Never starts the query:
// "system" is null until the description is cached. Safe from any thread.
#pragma once

#include "app/state/launcher.hpp"
#include "core/json/writer.hpp"

namespace quarvel::system {

json::Sorted diagnostics_json(const state::Launcher& launcher);

}  // namespace quarvel::system
