// The desktop shell as the launcher logic sees it: window "main", the monitors, the folder picker,
// events to the page, exit and restart, and the one door that is open to every thread.
//
// The shell owns the UI thread (its event loop). Every member below except post() belongs to that
// thread and is called only there; code on any other thread (a task, the blocking pool, the game
// watch, the exit thread) hands the work over with post(). Implementations check the thread in
// debug builds. The GTK implementation lives in shell/; tests use the recording fake of
// tests/support. Launcher logic never includes a GTK header.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/event_sink.hpp"
#include "core/base/error.hpp"

namespace quarvel::app {

// One monitor as the shell reports it: the whole monitor rectangle in physical pixels (not the
// work area) and its scale factor (physical pixels per logical unit, positive).
struct Monitor {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1.0;
  // The primary monitor, or, when the system names none, the one that holds the screen origin.
  bool primary = false;
  bool operator==(const Monitor&) const = default;
};

// What a window request does to window "main".
enum class WindowOp { hide, minimize, show, unminimize, focus, close };
std::string_view window_op_name(WindowOp op);

// The folder picker's answer: the chosen folder, nothing (cancelled, or a choice that is not a
// local path), or the failure of the dialog itself.
using PickResult = Result<std::optional<std::filesystem::path>>;
using PickDone = std::move_only_function<void(PickResult)>;

class Shell {
 public:
  virtual ~Shell() = default;

  // The one door open to every thread: runs closure on the UI thread, later, in the order posted.
  // Never blocks and never runs the closure inline. A closure posted after the event loop has
  // ended is destroyed without running.
  virtual void post(std::move_only_function<void()> closure) = 0;

  // The machine's monitors in the shell's order. Fails when the display cannot be asked; an empty
  // list means no monitor was found.
  [[nodiscard]] virtual Result<std::vector<Monitor>> monitors() = 0;

  // Creates window "main" with its web view and loads the page, with the inner size in logical
  // units; every other window setting is the built-in configuration's.
  [[nodiscard]] virtual Status create_main_window(std::uint32_t width, std::uint32_t height) = 0;
  // Whether window "main" exists (created and not yet closed).
  [[nodiscard]] virtual bool main_window_exists() = 0;
  // The page zoom of window "main"'s web view (1.0 is no zoom).
  [[nodiscard]] virtual Status set_zoom(double factor) = 0;
  // A request on window "main"; fails when the window does not exist.
  [[nodiscard]] virtual Status window(WindowOp op) = 0;

  // Opens the folder picker at start (a single folder, no owner window) and returns at once; done
  // runs later on the UI thread with the answer. No thread waits for the player meanwhile.
  virtual void pick_folder(std::filesystem::path start, PickDone done) = 0;

  // Pushes event name with its JSON payload to the page, as data. Other threads reach it through
  // event_sink() below.
  virtual void push_event(std::string_view name, std::string payload_json) = 0;

  // Asks the event loop to end and the process to exit with code. Returns at once; the process
  // ends after the loop has run its own clean-up.
  virtual void request_exit(int code) = 0;
  // Starts the program again with its saved arguments. Returns only when that failed.
  [[nodiscard]] virtual Status restart() = 0;
};

using ShellPtr = std::shared_ptr<Shell>;

// The EventSink of the launcher state on top of a shell: emit, from any thread, posts the event to
// the UI thread, where push_event hands it to the page. Events keep the order of their emits.
std::shared_ptr<state::EventSink> event_sink(ShellPtr shell);

// The monitor list read on the UI thread for a caller on another thread (never the UI thread
// itself): posts the reading and waits at most timeout for it. A reading that does not come in
// time, or is dropped because the loop has ended, is a failed request.
[[nodiscard]] Result<std::vector<Monitor>> request_monitors(Shell& shell,
                                                            std::chrono::milliseconds timeout);

}  // namespace quarvel::app
