#!/usr/bin/env bash
# Sets up a fresh machine, builds the project and runs every test: the plain build, the same tests
# under AddressSanitizer and UndefinedBehaviorSanitizer, the tests labelled tsan under
# ThreadSanitizer, and a short bounded run of each fuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

# Every process of this run carries its marker, so that the end can tell what the tests left
# running (display servers, services, browsers, stand-in games, programs under test): any such
# process fails the command, passed or not, and is ended.
export QUARVEL_TEST_RUN="$$-$(date +%s%N)"
finish() {
  local status=$?
  echo "== nothing the tests started is left running"
  python3 "$root/scripts/leftovers.py" || status=1
  exit "$status"
}
trap finish EXIT

bash scripts/setup.sh

# Tests must never reach the real home folder or an earlier run's environment.
unset QUARVEL_LOG_URLS OSKIRA_LOG_URLS PELLMARSH_LOG_URLS || true
# Tests talk to loopback only; a proxy set on the machine must not take their requests.
export NO_PROXY=127.0.0.0/8,localhost,::1 no_proxy=127.0.0.0/8,localhost,::1

echo "== page logic (node's test runner over every *.test.cjs and *.test.mjs under ui/ and tests/ui/)"
mapfile -t page_tests < <(find ui tests/ui -name '*.test.cjs' -o -name '*.test.mjs' 2>/dev/null | sort)
node --test "${page_tests[@]}"

configure_and_test() {
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
}

echo "== the clean-up removes by descriptor only"
# No tree removal by path, no recursive iteration and no link-following folder test in legacy/.
if grep -rnE 'remove_all|recursive_directory_iterator|is_directory *\(' legacy/; then
  echo "legacy/ must walk folders through the platform's Dir handles" >&2
  exit 1
fi

echo "== source rules (no poll loop, the engine's health from its context, raw file calls in core/platform)"
python3 tools/fence/check_sources.py "$root"

echo "== plain build"
configure_and_test build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo "== AddressSanitizer + UndefinedBehaviorSanitizer (clang-16)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Built with clang-16: a second compiler over the whole suite (the product compiler is g++ 12).
configure_and_test build/asan -DCMAKE_BUILD_TYPE=Debug -DQUARVEL_SANITIZE=address,undefined \
  -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16

echo "== ThreadSanitizer (the tests labelled tsan: the shared state and the engine's concurrency)"
cmake -S "$root" -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARVEL_SANITIZE=thread \
  -DQUARVEL_BUILD_BENCH=OFF
cmake --build build/tsan -j "$jobs" --target tsan_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan -L tsan --output-on-failure -j "$jobs" --timeout 600

echo "== fuzzers (bounded)"
fuzz_seconds=${QUARVEL_FUZZ_SECONDS:-20}
cmake -S "$root" -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARVEL_FUZZ=ON \
  -DQUARVEL_BUILD_TESTS=OFF -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16
cmake --build build/fuzz -j "$jobs" --target fuzzers
for fuzzer in build/fuzz/fuzz/fuzz_*; do
  [ -x "$fuzzer" ] || continue
  name=$(basename "$fuzzer")
  corpus_seed="fuzz/corpus/${name#fuzz_}"
  work=$(mktemp -d)
  [ -d "$corpus_seed" ] && cp -r "$corpus_seed"/. "$work"/
  echo "-- $name for ${fuzz_seconds}s"
  "$fuzzer" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -print_final_stats=0 "$work" 2>&1 | tail -n 3
  rm -rf "$work"
done
echo "fuzz: no crash"
echo "window screenshots (CI artefacts): build/release/screenshots/ and build/asan/screenshots/"
