// The set-up hook: run once on the UI thread when the event loop is ready. It creates window
// "main" fitted to the primary monitor, zooms the page when the window had to shrink, and starts
// the background tasks in their order.
#pragma once

#include <functional>
#include <vector>

#include "app/context/app_context.hpp"
#include "app/shell/shell.hpp"
#include "core/base/error.hpp"

namespace quarvel::startup {

// Each starts one background task and returns at once; the tasks are detached.
using TaskStarter = std::function<void()>;

// The fit factor for the primary monitor of the list (1.0 when the list failed or holds none).
double fit_for(const Result<std::vector<app::Monitor>>& monitors);

// Fails only when window "main" cannot be created; then no task is started and the program ends.
[[nodiscard]] Status setup_hook(app::Shell& shell, const context::AppContext& context,
                                const std::vector<TaskStarter>& tasks);

}  // namespace quarvel::startup
