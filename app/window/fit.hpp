// The fit of window "main" to the primary monitor: the factor k and the window's fitted size.
//
// Pure functions. GTK 3 reports monitor geometry in logical units already, so the GTK layer passes
// W and H multiplied by the scale factor (physical pixels), and the formula divides them again.
#pragma once

#include <cstdint>

namespace quarvel::window {

// The formula's fixed numbers: the shipped window size and the height kept free on the monitor.
inline constexpr double fit_width = 1280;
inline constexpr double fit_height = 760;
inline constexpr double fit_reserved_height = 56;
inline constexpr double fit_min = 0.5;
inline constexpr double fit_max = 1.0;

// k = min(W / s / 1280, (H / s - 56) / 760), clamped to 0.5 ... 1.0 (the first term when the
// second is not a number).
double fit_factor(std::uint32_t width_px, std::uint32_t height_px, double scale);

struct WindowSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const WindowSize&) const = default;
};

// width × k by height × k, each rounded to the nearest whole number, halves away from zero.
WindowSize fitted_size(std::uint32_t width, std::uint32_t height, double k);

// The page zoom of a window that had to shrink: the fitted size over the configured one, the
// smaller of the two ratios. Zooming by k itself would lay the page out a fraction of a pixel
// narrower than configured (1118 / 0.873684 = 1279.6), so the page would lose its last column;
// with this zoom it gets at least its configured width and height.
double page_zoom(WindowSize fitted, std::uint32_t width, std::uint32_t height);

}  // namespace quarvel::window
