// quarvel-launcher-probe: main only; the body is run_probe (tests/shell/launcher_probe.cpp).
#include "tests/shell/launcher_probe.hpp"

int main(int argc, char** argv) {
  return quarvel::testing::run_probe(argc, argv);
}
