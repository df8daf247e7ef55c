// The window fit formula.
#include "app/window/fit.hpp"

#include <algorithm>
#include <cmath>

namespace quarvel::window {

// Sizes the window for a monitor: fit_factor gives k, fitted_size applies it, page_zoom derives
// the zoom from the rounded result. At scale 1, 1280 x 720 gives k = 664 / 760 = 0.8737 and 1118 x
// 664.
double fit_factor(std::uint32_t width_px, std::uint32_t height_px, double scale) {
  double a = (static_cast<double>(width_px) / scale) / fit_width;
  double b = ((static_cast<double>(height_px) / scale) - fit_reserved_height) / fit_height;
  double m = std::isnan(b) ? a : std::min(a, b);
  // A height under the reserved 56 makes b negative; it ends here.
  if (m < fit_min) {
    m = fit_min;
  }
  if (m > fit_max) {
    m = fit_max;
  }
  return m;
}

WindowSize fitted_size(std::uint32_t width, std::uint32_t height, double k) {
  return {static_cast<std::uint32_t>(std::round(width * k)),
          static_cast<std::uint32_t>(std::round(height * k))};
}

double page_zoom(WindowSize fitted, std::uint32_t width, std::uint32_t height) {
  return std::min(static_cast<double>(fitted.width) / width,
                  static_cast<double>(fitted.height) / height);
}

}  // namespace quarvel::window
