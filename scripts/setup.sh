#!/usr/bin/env bash
# Installs, from Debian's packages, everything the build and the tests need, then the page's fonts
# (scripts/fonts.sh). Idempotent: only
# missing packages are installed, and the package lists are refreshed only when something is missing.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config clang-format
  # fuzzing (libFuzzer ships with clang's runtime)
  clang-16 libclang-rt-16-dev
  # libraries
  libfmt-dev nlohmann-json3-dev libasio-dev libcurl4-openssl-dev libssl-dev libzstd-dev
  libbrotli-dev liburing-dev
  # the window: GTK 3 and WebKitGTK, and the X server, tools and screenshots of the shell tests
  libwebkit2gtk-4.1-dev xvfb xauth x11-apps imagemagick x11-utils xdotool
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev python3 openssl
  # the power-cut test's own file system (a FUSE server on libfuse 3, mounted with fusermount3)
  fuse3 libfuse3-dev
  # site links (the browser opener) and the self-update's signing tool for the cross-check
  xdg-utils minisign
  # page art (tools/art) and the page's fonts (scripts/fonts.sh)
  librsvg2-bin webp
  # the page's browser tests (tests/ui, playwright-core from npm drives Debian's chromium)
  chromium chromium-driver
)
# The page logic's tests run on node's own test runner; Debian's nodejs only when no node is there.
# Their mocked clock needs node 20.11 or later; with an older node those cases skip and say so.
if ! command -v node >/dev/null 2>&1; then
  packages+=(nodejs)
fi
# Debian's node comes without npm; a node that brings its own npm needs no package for it.
if ! command -v npm >/dev/null; then
  packages+=(npm)
fi
# The end-to-end install benchmark's server and the tools it is compared with; installed only for
# `setup.sh --bench` (bench/install_e2e/run.sh), never for the build or the tests.
if [ "${1:-}" = "--bench" ]; then
  packages+=(nginx-light aria2 casync zstd curl time linux-perf)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#packages[@]} packages present"
else
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
  fi
  echo "setup: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

"$(dirname "$0")/fonts.sh"
npm ci --prefix "$(dirname "$0")/../tests/ui" --no-audit --no-fund --loglevel=error
