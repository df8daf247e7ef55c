// The site opener of this platform: the player's browser started on one link through xdg-open.
#pragma once

#include <string>

#include "core/base/error.hpp"

namespace quarvel::shell {

// Starts xdg-open (looked up in PATH) with the link as its one argument, directly, never through
// a command interpreter, and returns without waiting for it; a thread of its own reaps it. Fails
// with the system's text when it cannot be started.
Status open_in_browser(const std::string& url);

}  // namespace quarvel::shell
