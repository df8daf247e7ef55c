// The graphics choice.
#include "app/system/graphics_mode.hpp"

#include "core/sysinfo/machine_class.hpp"

namespace quarvel::system {

// Picks the renderer by returning at the first source that settles it, so the machine is
// classified only when neither the mode nor the crash flag decides. With "auto", no crash flag and
// a weak machine, the result is compat with reason "weak".
GraphicsChoice resolve_graphics_mode(const state::Launcher& launcher) {
  // Both values are copied under one hold, so they belong to the same state of the settings.
  const auto [mode, crash_fallback] = launcher.settings.with(
      [](const state::Settings& s) { return std::make_pair(s.graphics_mode, s.crash_fallback); });
  if (mode == "full")
    return {false, "manual"};
  if (mode == "compat")
    return {true, "manual"};
  // Any other text ("auto", "Full", ...) is automatic.
  if (crash_fallback)
    return {true, "crash"};
  return launcher.system_info.with(
      [](const std::optional<records::SystemInfo>& cached) -> GraphicsChoice {
        if (!cached)
          return {false, "unknown"};
        switch (sysinfo::classify_machine(*cached).kind) {
          case sysinfo::MachineClassKind::weak:
            return {true, "weak"};
          case sysinfo::MachineClassKind::normal:
            return {false, "auto"};
          case sysinfo::MachineClassKind::unknown:
            break;
        }
        return {false, "unknown"};
      });
}

}  // namespace quarvel::system
