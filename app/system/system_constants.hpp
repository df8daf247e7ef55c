// The system side's fixed names and waits, in one place.
#pragma once

#include <chrono>
#include <string_view>

namespace quarvel::system {

// The page event pushed once the machine's description is known (payload null).
inline constexpr std::string_view event_system = "system";

// How long the collection waits for the UI thread's monitor list before it goes on without
// screens.
inline constexpr std::chrono::milliseconds monitor_request_timeout{5000};

}  // namespace quarvel::system
