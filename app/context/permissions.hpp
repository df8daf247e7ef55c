// The shell operations that the page may call besides the launcher's own commands.
//
// One allow-list, fixed when the program is built, keyed by module and operation, for window
// "main" showing the app origin only. The launcher's own commands never go through it (they reach
// the command dispatcher directly). Read-only after start-up; checked on the UI thread.
#pragma once

#include <span>
#include <string_view>

namespace quarvel::context {

struct Permission {
  std::string_view module;
  std::string_view operation;
  bool operator==(const Permission&) const = default;
  auto operator<=>(const Permission&) const = default;
};

// The granted operations, sorted by module and operation. The shell here has only the event and
// window modules; the page uses listen and stop listening, minimize, close, start dragging and the
// toggle of the maximized state that a double press on a drag region sends.
inline constexpr Permission granted_operations[] = {
    {"event", "listen"},    {"event", "unlisten"},        {"window", "close"},
    {"window", "minimize"}, {"window", "start_dragging"}, {"window", "toggle_maximize"},
};

class PermissionTable {
 public:
  PermissionTable(std::span<const Permission> allowed, std::string_view window_label,
                  std::string_view origin);

  // Whether the page in the window with this label, showing this origin ("scheme://host"), may
  // call the operation. A refusal runs nothing.
  bool allows(std::string_view module, std::string_view operation, std::string_view window_label,
              std::string_view origin) const;

  std::span<const Permission> allowed() const { return allowed_; }

 private:
  std::span<const Permission> allowed_;
  std::string_view window_label_;
  std::string_view origin_;
};

}  // namespace quarvel::context
