// The one door through which events leave the native side for the page.
//
// The desktop shell implements it (posting to the UI thread); tests record events with a fake.
// emit may be called from any thread, never blocks and must not be called while a Launcher lock (a
// Guarded lock) is held: debug builds count every emit made holding one (expect_no_guarded_lock),
// and a test during which one was made fails. The Launcher's task_events, which only orders the
// task's pushes, is no Guarded lock and is held around them by design. The payload is JSON text
// written by the JSON writer; it is handed to the page as data, never as script.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/base/guarded.hpp"

namespace quarvel::state {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Pushes event `name` with the JSON payload to every page view. A failure to push is dropped by
  // every caller, so there is nothing to return.
  void emit(std::string_view name, std::string payload_json) {
    expect_no_guarded_lock();
    push(name, std::move(payload_json));
  }

 protected:
  // The push itself, as the implementation makes it.
  virtual void push(std::string_view name, std::string payload_json) = 0;
};

// Event names pushed to the page.
inline constexpr std::string_view event_progress = "progress";
inline constexpr std::string_view event_task_done = "task_done";
inline constexpr std::string_view event_remote = "remote";

}  // namespace quarvel::state
