// quarvel-launcher-driven: main only; the body is run_driven_launcher (launcher_driver.cpp).
#include "tests/shell/launcher_driver.hpp"

int main(int argc, char** argv) {
  return quarvel::testing::run_driven_launcher(argc, argv);
}
