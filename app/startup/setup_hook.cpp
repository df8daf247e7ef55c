// The set-up hook: window fit, window creation, zoom and the start-up tasks.
#include "app/startup/setup_hook.hpp"

#include "app/window/fit.hpp"

namespace quarvel::startup {

double fit_for(const Result<std::vector<app::Monitor>>& monitors) {
  if (!monitors) {
    return window::fit_max;
  }
  for (const app::Monitor& m : *monitors) {
    // The first monitor marked primary decides; later ones are not looked at.
    if (m.primary) {
      return window::fit_factor(m.width, m.height, m.scale);
    }
  }
  return window::fit_max;
}

Status setup_hook(app::Shell& shell, const context::AppContext& context,
                  const std::vector<TaskStarter>& tasks) {
  // The context must hold at least one window entry, because front() on an empty vector is
  // undefined.
  const context::WindowConfig& entry = context.windows.front();
  double k = fit_for(shell.monitors());
  window::WindowSize size = window::fitted_size(entry.width, entry.height, k);
  if (auto created = shell.create_main_window(size.width, size.height); !created) {
    return fail(std::move(created.error()).wrap("create window {}", entry.label));
  }
  // At fit_max the page keeps its own zoom, so set_zoom is called only for a smaller factor.
  if (k < window::fit_max) {
    // A failed zoom leaves the page at 1.
    (void)shell.set_zoom(window::page_zoom(size, entry.width, entry.height));
  }
  // Starters run one after another on this thread, after the window exists, so a slow one delays
  // those behind it.
  for (const TaskStarter& start : tasks) {
    start();
  }
  return {};
}

}  // namespace quarvel::startup
