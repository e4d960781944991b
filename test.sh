#!/usr/bin/env bash
# Installs what is missing, builds and runs every test, twice: an optimised
# build with assertions, then an AddressSanitizer + UBSan build.
#   ./test.sh            both builds
#   ./test.sh normal     only the optimised build
#   ./test.sh asan       only the sanitizer build
#   ./test.sh tsan       a ThreadSanitizer build (not part of the default run)
set -euo pipefail
cd "$(dirname "$0")"

bash scripts/setup

JOBS=$(nproc 2>/dev/null || echo 2)
CONFIGS=("$@")
[ ${#CONFIGS[@]} -eq 0 ] && CONFIGS=(normal asan)

run_config() {
  local name=$1 sanitize=$2
  local dir=build/$name
  echo "=== $name build ==="
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_SANITIZE="$sanitize" >/dev/null
  cmake --build "$dir" -j "$JOBS"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir "$dir" --output-on-failure -j "$JOBS" --timeout 300
}

for config in "${CONFIGS[@]}"; do
  case $config in
    normal) run_config normal "" ;;
    asan)   run_config asan address ;;
    tsan)   run_config tsan thread ;;
    *) echo "unknown configuration: $config" >&2; exit 2 ;;
  esac
done
echo "=== all tests passed ==="
