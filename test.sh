#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: an optimised build
# with assertions, an AddressSanitizer + UBSan build (pooled records
# poisoned, see QM_POOL_POISON), a ThreadSanitizer build of every test that
# starts threads, and a short libFuzzer run of every reader of outside input.
#   ./test.sh            normal, asan, tsan-concurrency and fuzz
#   ./test.sh normal     only the optimised build
#   ./test.sh asan       only the sanitizer build
#   ./test.sh tsan       a ThreadSanitizer build of everything (not part of the default run)
#   ./test.sh tsan-concurrency
#                        a ThreadSanitizer build of only what the tests labelled
#                        "concurrency" need (the target qm_concurrency_tests:
#                        every tests/concurrency/ folder, and the runner for
#                        labelled script tests), running those tests
#   ./test.sh fuzz       only the fuzz run (FUZZ_SECONDS per target, default 8);
#                        skipped with a notice when clang++ or libFuzzer is missing
# At the end it prints the wall time of each configuration.
set -euo pipefail
cd "$(dirname "$0")"

bash scripts/setup

JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
# Tests run twice as many at a time as there are build jobs: many of them
# spend most of their time waiting (peers, time-outs, paced threads), and on
# two cores one job per core left the processors half idle.
TEST_JOBS=${TEST_JOBS:-$((JOBS * 2))}
CONFIGS=("$@")
[ ${#CONFIGS[@]} -eq 0 ] && CONFIGS=(normal asan tsan-concurrency fuzz)

run_config() {
  local name=$1 sanitize=$2
  local dir=build/$name
  echo "=== $name build ==="
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_SANITIZE="$sanitize" -DQM_UNITY_TESTS=ON >/dev/null
  cmake --build "$dir" -j "$JOBS"
  BUILT=$SECONDS
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir "$dir" --output-on-failure -j "$TEST_JOBS" --timeout 300
}

# A thread-sanitizer build of only what the concurrency tests need (it
# shares its build folder with the full tsan configuration). CMake collects
# the targets: see qm_add_gtest's CONCURRENCY and the script tests' labels.
run_tsan_concurrency() {
  local dir=build/tsan
  echo "=== tsan build of the concurrency tests ==="
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_SANITIZE=thread -DQM_UNITY_TESTS=ON >/dev/null
  cmake --build "$dir" -j "$JOBS" --target qm_concurrency_tests
  BUILT=$SECONDS
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir "$dir" --output-on-failure -j "$TEST_JOBS" --timeout 300 -L concurrency
}

# Every fuzz target, one per reader of outside input: its path in the build
# tree, then its seed folder in the source tree.
FUZZ_TARGETS=(
  "common/fuzz/json_fuzz common/fuzz/seeds/json"
  "common/fuzz/ini_fuzz common/fuzz/seeds/ini"
  "engine/compiler/fuzz/compiler_fuzz engine/compiler/fuzz/seeds"
  "engine/compiler/fuzz/script_fuzz engine/compiler/fuzz/script_seeds"
  "engine/compiler/fuzz/run_fuzz tests/scripts"
  "engine/builtins/fuzz/zip_fuzz engine/builtins/fuzz/seeds"
  "engine/builtins/fuzz/json_text_fuzz engine/builtins/fuzz/json_seeds"
  "engine/debugger/fuzz/recvmsg_fuzz engine/debugger/fuzz/seeds"
  "engine/builtins/fuzz/decode_fuzz engine/builtins/fuzz/decode_seeds"
  "engine/builtins/fuzz/xml_fuzz engine/builtins/fuzz/xml_seeds"
  "modules/openssl/fuzz/cipher_fuzz modules/openssl/fuzz/seeds"
  "modules/excel/fuzz/csv_fuzz modules/excel/fuzz/seeds"
  "common/http/fuzz/http_range_fuzz common/http/fuzz/seeds/range"
  "common/http/fuzz/http_cookie_fuzz common/http/fuzz/seeds/cookie"
  "common/http/fuzz/http_form_fuzz common/http/fuzz/seeds/form"
  "common/http/fuzz/http_base64_fuzz common/http/fuzz/seeds/base64"
  "common/http/fuzz/http_line_fuzz common/http/fuzz/seeds/line"
  "modules/excel/fuzz/xlsx_fuzz modules/excel/fuzz/xlsx_seeds"
  "common/http/fuzz/http_request_fuzz common/http/fuzz/seeds/request"
  "common/http/fuzz/http_fileAnswer_fuzz common/http/fuzz/seeds/fileanswer"
  "common/http/fuzz/http_clientResponse_fuzz common/http/fuzz/seeds/clientresponse"
  "common/http/fuzz/http_socks5_fuzz common/http/fuzz/seeds/socks5"
  "common/http/fuzz/http_frame_fuzz common/http/fuzz/seeds/frame"
  "common/http/fuzz/http_frameDiff_fuzz common/http/fuzz/seeds/framediff"
)

run_fuzz() {
  # Every target first runs all its seeds, whatever its budget; the
  # budget is the search for new inputs beyond them.
  local dir=build/fuzz seconds=${FUZZ_SECONDS:-8}
  echo "=== fuzz run ==="
  if ! command -v clang++ >/dev/null || ! command -v clang >/dev/null; then
    echo "fuzz: clang++ not found; fuzz run skipped"
    return 0
  fi
  mkdir -p "$dir"
  if ! echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' |
      clang++ -x c++ -fsanitize=fuzzer - -o "$dir/libfuzzer-probe" 2>/dev/null; then
    echo "fuzz: clang++ cannot link libFuzzer; fuzz run skipped"
    return 0
  fi
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DQM_BUILD_TESTS=OFF -DQM_FUZZ=ON >/dev/null
  local entry path seeds target corpus targets=()
  for entry in "${FUZZ_TARGETS[@]}"; do
    path=${entry%% *}
    targets+=("${path##*/}")
  done
  cmake --build "$dir" -j "$JOBS" --target "${targets[@]}"
  BUILT=$SECONDS
  # The targets run JOBS at a time (each is one process for its seconds);
  # every one writes its own log, read when its batch is over.
  local running=() failed=0
  for entry in "${FUZZ_TARGETS[@]}"; do
    path=${entry%% *}
    seeds=${entry#* }
    target=${path##*/}
    corpus=$dir/corpus/$target
    mkdir -p "$corpus"
    echo "fuzz: $target for ${seconds}s"
    # The first directory collects new inputs; the seeds are only read.
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$dir/$path" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
      -artifact_prefix="$dir/$target-" "$corpus" "$seeds" </dev/null >"$dir/$target.log" 2>&1 &
    running+=("$!:$target")
    if [ ${#running[@]} -ge "$JOBS" ]; then
      fuzz_wait "$dir" "${running[@]}" || failed=1
      running=()
    fi
  done
  if [ ${#running[@]} -gt 0 ]; then
    fuzz_wait "$dir" "${running[@]}" || failed=1
  fi
  return $failed
}

# fuzz_wait <dir> <pid:target>...: waits for the fuzz runs and reports each.
fuzz_wait() {
  local dir=$1 run pid target status=0
  shift
  for run in "$@"; do
    pid=${run%%:*}
    target=${run#*:}
    if wait "$pid"; then
      grep -E "^Done|DONE" "$dir/$target.log" | tail -n 1 | sed "s/^/fuzz: $target: /" || true
    else
      tail -n 60 "$dir/$target.log"
      echo "fuzz: $target failed; the input is in $dir/ (named $target-...)" >&2
      status=1
    fi
  done
  return $status
}

mmss() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }

TIMES=()
for config in "${CONFIGS[@]}"; do
  started=$SECONDS
  BUILT=$SECONDS  # set again by the configuration once its build is done
  case $config in
    normal) run_config normal "" ;;
    asan)   run_config asan address ;;
    tsan)   run_config tsan thread ;;
    tsan-concurrency) run_tsan_concurrency ;;
    fuzz)   run_fuzz ;;
    *) echo "unknown configuration: $config" >&2; exit 2 ;;
  esac
  TIMES+=("$(printf '%-18s %4s  (build %s, tests %s)' "$config" "$(mmss $((SECONDS - started)))" \
    "$(mmss $((BUILT - started)))" "$(mmss $((SECONDS - BUILT)))")")
done
echo "=== wall time per configuration (m:ss) ==="
printf '%s\n' "${TIMES[@]}"
echo "=== all tests passed ==="
