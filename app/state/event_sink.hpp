// The one door through which events leave the native side for the page.
//
// The desktop shell implements it (posting to the UI thread); tests record events with a fake.
// emit may be called from any thread, never blocks and must not be called while a Launcher lock is
// held. The payload is JSON text written by the JSON writer; it is handed to the page as data,
// never as script.
#pragma once

#include <string>
#include <string_view>

namespace quarvel::state {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Pushes event `name` with the JSON payload to every page view. A failure to push is dropped by
  // every caller, so there is nothing to return.
  virtual void emit(std::string_view name, std::string payload_json) = 0;
};

// Event names pushed to the page.
inline constexpr std::string_view event_progress = "progress";
inline constexpr std::string_view event_task_done = "task_done";
inline constexpr std::string_view event_remote = "remote";

}  // namespace quarvel::state
