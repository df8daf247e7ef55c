// The opener of open_site_url on this system: the link handed to xdg-open, the desktop's own way
// to open a web page in the player's default browser.
//
// xdg-open is started directly (found through PATH, never through a shell) by the launcher's one
// process starter (core/platform/spawn.hpp): a session of its own, standard streams on the null
// device, no descriptor of the launcher, the link as its one argument. Nobody waits for it to
// open the page: a thread of its own (one of core/async's background threads) waits for that
// child's pid alone and lets it go, so no ended opener stays behind as a zombie and no
// process-wide SIGCHLD setting is ever made (that would take the game's end from the play flow's
// own wait).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string_view>

#include "app/site/open_site_url.hpp"
#include "core/platform/spawn.hpp"

namespace quarvel::site {

// The program that opens a link in the player's browser.
inline constexpr std::string_view browser_program = "xdg-open";

// Told, on the waiting thread, how a started opener ended; tests watch the reaping through it.
using OpenerEnded = std::function<void(pid_t pid, const platform::ChildExit& exit)>;

// Starts browser_program with the link as its one argument and returns at once. Fails with
// "start xdg-open" caused by the system's error text when the process cannot be started.
Opener browser_opener(OpenerEnded ended = {});

}  // namespace quarvel::site
