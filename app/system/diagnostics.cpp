// The diagnostics object.
#include "app/system/diagnostics.hpp"

#include "app/system/graphics_mode.hpp"
#include "app/system/system_info.hpp"
#include "core/sysinfo/machine_class.hpp"

namespace quarvel::system {

// Gathers the cached machine description, the graphics choice and the last exit into one JSON
// object. Each part is read under its own lock at its own moment, so a description cached in
// between can leave "system" null beside a graphics reason of "weak".
json::Sorted diagnostics_json(const state::Launcher& launcher) {
  json::Sorted system(nullptr);
  if (const auto cached = launcher.system_info.get()) {
    const auto mc = sysinfo::classify_machine(*cached);
    system = json::Sorted::object();
    system["info"] = system_info_json(*cached);
    system["class"] = std::string(sysinfo::machine_class_json(mc));
    system["why"] = mc.reasons;
  }
  const GraphicsChoice choice = resolve_graphics_mode(launcher);
  // The mode as stored, even where the choice read it as automatic.
  std::string mode =
      launcher.settings.with([](const state::Settings& s) { return s.graphics_mode; });
  json::Sorted last_exit = launcher.last_exit.get().value_or(json::Sorted(nullptr));

  json::Sorted out = json::Sorted::object();
  out["system"] = std::move(system);
  // A stored "Full" is shown unchanged, next to a reason such as "auto" or "crash".
  out["graphics"] = {
      {"compat", choice.compat}, {"mode", std::move(mode)}, {"reason", choice.reason}};
  out["lastExit"] = std::move(last_exit);
  return out;
}

}  // namespace quarvel::system
