// pick_install_dir: the player's choice of the install folder through the shell's folder picker.
//
// Refused ("running", "busy") before the picker opens and again after it closes; the re-check and
// the replacement of installDir happen under one hold of the run-state lock (settings inside it),
// so no task or game can start between them. No lock is held while the picker is open, and no
// thread waits for the player: the picker answers on the UI thread and the command's task resumes
// on the runtime.
#pragma once

#include <asio/awaitable.hpp>
#include <string>

#include "app/shell/shell.hpp"
#include "app/state/launcher.hpp"

namespace quarvel::commands {

// Opens the picker (on the UI thread) at start and awaits its answer. A picker whose answer
// never comes (the loop ended) drops the waiting task.
asio::awaitable<app::PickResult> pick_folder(app::ShellPtr shell, std::filesystem::path start);

// Done (the reply null) when a folder was stored and saved, the picker cancelled, or the choice
// cannot be kept; refused "running" or "busy"; or the picker's own failure, whose full text the
// page is told.
asio::awaitable<Status> pick_install_dir(state::LauncherPtr launcher, app::ShellPtr shell);

}  // namespace quarvel::commands
