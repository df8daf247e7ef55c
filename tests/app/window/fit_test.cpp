// The fit of window "main": the factor and the fitted size over the table of monitors.
#include "app/window/fit.hpp"

#include <gtest/gtest.h>

namespace quarvel::window {
namespace {

TEST(FitTest, WorkedValues) {
  struct Case {
    std::uint32_t w, h;
    double s;
    double k;
    WindowSize size;
  };
  const Case cases[] = {
      {1920, 1080, 1.0, 1.0, {1280, 760}},
      {3840, 2160, 2.5, 1.0, {1280, 760}},
      {1280, 816, 1.0, 1.0, {1280, 760}},
      {1280, 800, 1.0, 744.0 / 760, {1253, 744}},
      {1366, 768, 1.0, 712.0 / 760, {1199, 712}},
      {1920, 1080, 1.5, 664.0 / 760, {1118, 664}},
      {1280, 720, 1.0, 664.0 / 760, {1118, 664}},
      {2560, 1440, 2.0, 664.0 / 760, {1118, 664}},
      {1024, 768, 1.0, 0.8, {1024, 608}},
      {800, 600, 1.0, 0.625, {800, 475}},
      {1024, 576, 1.5, 0.5, {640, 380}},
      {1920, 56, 1.0, 0.5, {640, 380}},   // logical height 56: b = 0
      {1920, 40, 1.0, 0.5, {640, 380}},   // b below 0
      {100, 5000, 1.0, 0.5, {640, 380}},  // a below the floor
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << "@" << c.s);
    double k = fit_factor(c.w, c.h, c.s);
    EXPECT_DOUBLE_EQ(k, c.k);
    EXPECT_EQ(fitted_size(1280, 760, k), c.size);
  }
}

TEST(FitTest, TheZoomedPageKeepsAtLeastItsConfiguredSize) {
  // Every fitted size from the smallest to the full one: the page laid out at the window's size
  // over the zoom is never narrower or lower than 1280 x 760, and less than one window pixel more.
  for (int step = 0; step <= 500; ++step) {
    double k = 0.5 + step * 0.001;
    WindowSize size = fitted_size(1280, 760, k);
    double z = page_zoom(size, 1280, 760);
    SCOPED_TRACE(k);
    EXPECT_GE(size.width / z, 1280 - 1e-9);
    EXPECT_GE(size.height / z, 760 - 1e-9);
    EXPECT_LT(size.width / z, 1280 + 1 / z);
    EXPECT_LT(size.height / z, 760 + 1 / z);
  }
  EXPECT_DOUBLE_EQ(page_zoom({1118, 664}, 1280, 760), 1118.0 / 1280);
}

TEST(FitTest, HalvesRoundAwayFromZero) {
  EXPECT_EQ(fitted_size(1281, 761, 0.5), (WindowSize{641, 381}));
  EXPECT_EQ(fitted_size(1, 3, 0.5), (WindowSize{1, 2}));
  EXPECT_EQ(fitted_size(1279, 759, 0.5), (WindowSize{640, 380}));
}

}  // namespace
}  // namespace quarvel::window
