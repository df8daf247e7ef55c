// The graphics choice before each start: the player's fixed mode, else the crash fallback, else
// the machine's class.
//
// Holds one Launcher lock at a time: settings only for the copy, then system_info only while
// classifying. Nothing is stored; the choice follows the settings, PC_CLASS and the cached
// description of the moment. Safe from any thread.
#pragma once

#include <string>

#include "app/state/launcher.hpp"

namespace quarvel::system {

struct GraphicsChoice {
  bool compat = false;  // start the game with the compatibility renderer
  std::string reason;   // "manual", "crash", "weak", "auto" or "unknown"
  bool operator==(const GraphicsChoice&) const = default;
};

GraphicsChoice resolve_graphics_mode(const state::Launcher& launcher);

}  // namespace quarvel::system
