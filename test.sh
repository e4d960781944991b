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
#   ./test.sh split      only a compile of every test file on its own, the form
#                        without -DQM_UNITY_TESTS=ON (build/split, the target
#                        qm_test_objects: test objects, nothing linked or run)
# With several configurations, the next one builds while the previous one's
# tests run, at the lowest scheduling priority: the tests keep the processors
# they use, and the build takes what they leave idle (many tests mostly wait).
# A configuration without tests (split) builds right after the one before it,
# in the same background step: by default beside the ThreadSanitizer tests
# and then the fuzz run.
# At the end it prints the wall time of each configuration's build and tests.
set -euo pipefail
cd "$(dirname "$0")"

bash scripts/setup

JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
# Tests run twice as many at a time as there are build jobs: many of them
# spend most of their time waiting (peers, time-outs, paced threads), and on
# two cores one job per core left the processors half idle.
TEST_JOBS=${TEST_JOBS:-$((JOBS * 2))}
CONFIGS=("$@")
[ ${#CONFIGS[@]} -eq 0 ] && CONFIGS=(normal asan tsan-concurrency fuzz split)

# build_config <configuration>: configures and builds what its tests need.
build_config() {
  case $1 in
    normal) build_tree build/normal "" ON ;;
    asan)   build_tree build/asan address ON ;;
    tsan)   build_tree build/tsan thread ON ;;
    # Only what the concurrency tests need (it shares its build folder with
    # the full tsan configuration). CMake collects the targets: see
    # qm_add_gtest's CONCURRENCY and the script tests' labels.
    tsan-concurrency) build_tree build/tsan thread ON --target qm_concurrency_tests ;;
    fuzz)   build_fuzz ;;
    # Each test file compiled on its own, as a tree without the unity option
    # builds it; only the objects, since the form differs in nothing else,
    # and without debug information, since nothing reads them.
    split)  build_tree build/split "" OFF -DQM_DEBUG_INFO=-g0 --target qm_test_objects ;;
    *) echo "unknown configuration: $1" >&2; return 2 ;;
  esac
}

# test_config <configuration>: runs its tests (built by build_config).
test_config() {
  case $1 in
    normal) run_ctest build/normal ;;
    asan)   run_ctest build/asan ;;
    tsan)   run_ctest build/tsan ;;
    tsan-concurrency) run_ctest build/tsan -L concurrency ;;
    fuzz)   run_fuzz ;;
    split)  echo "split: every test file compiled on its own; nothing to run" ;;
  esac
}

# build_tree <dir> <sanitizer> <unity tests: ON|OFF> [-D settings] [cmake --build arguments]
build_tree() {
  local dir=$1 sanitize=$2 unity=$3 settings=()
  shift 3
  while [ $# -gt 0 ] && [ "${1#-D}" != "$1" ]; do
    settings+=("$1")
    shift
  done
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_SANITIZE="$sanitize" -DQM_UNITY_TESTS=$unity \
    "${settings[@]}" >/dev/null
  cmake --build "$dir" -j "$JOBS" "$@"
}

run_ctest() {
  local dir=$1
  shift
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir "$dir" --output-on-failure -j "$TEST_JOBS" --timeout 300 "$@"
}

# Every fuzz target, one per reader of outside input: its path in the build
# tree, then its seed folder in the source tree.
FUZZ_TARGETS=(
  "common/fuzz/json_fuzz common/fuzz/seeds/json"
  "common/fuzz/ini_fuzz common/fuzz/seeds/ini"
  "engine/compiler/fuzz/compiler_fuzz engine/compiler/fuzz/seeds"
  "engine/compiler/fuzz/script_fuzz engine/compiler/fuzz/script_seeds"
  "engine/host/fuzz/run_fuzz tests/scripts"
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

# The fuzz targets' build; without clang or libFuzzer it leaves a notice in
# build/fuzz/skipped and the run skips them.
build_fuzz() {
  local dir=build/fuzz
  mkdir -p "$dir"
  rm -f "$dir/skipped"
  if ! command -v clang++ >/dev/null || ! command -v clang >/dev/null; then
    echo "fuzz: clang++ not found; fuzz run skipped" | tee "$dir/skipped"
    return 0
  fi
  if ! echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' |
      clang++ -x c++ -fsanitize=fuzzer - -o "$dir/libfuzzer-probe" 2>/dev/null; then
    echo "fuzz: clang++ cannot link libFuzzer; fuzz run skipped" | tee "$dir/skipped"
    return 0
  fi
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DQM_BUILD_TESTS=OFF -DQM_FUZZ=ON >/dev/null
  local entry path targets=()
  for entry in "${FUZZ_TARGETS[@]}"; do
    path=${entry%% *}
    targets+=("${path##*/}")
  done
  cmake --build "$dir" -j "$JOBS" --target "${targets[@]}"
}

run_fuzz() {
  # Every target first runs all its seeds, whatever its budget; the
  # budget is the search for new inputs beyond them.
  local dir=build/fuzz seconds=${FUZZ_SECONDS:-8}
  if [ -f "$dir/skipped" ]; then
    cat "$dir/skipped"
    return 0
  fi
  local entry path seeds target corpus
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

# ./test.sh --build <configuration>: only its build (the background step).
if [ "${1:-}" = "--build" ]; then
  build_config "$2"
  exit
fi

# Configurations built in the background, one after another, each in a
# process group of its own (stopped with the run): each writes its output to
# its log and, when done, its status and the times it started and finished.
LOGS=build/logs
mkdir -p "$LOGS"
start_build() {
  local config
  for config in "$@"; do rm -f "$LOGS/$config.status"; done
  (
    for config in "$@"; do
      started=$(date +%s)
      setsid nice -n 19 bash ./test.sh --build "$config" >"$LOGS/$config.log" 2>&1 &
      echo $! >"$LOGS/builder.pid"
      status=0
      wait $! || status=$?
      echo "$status $started $(date +%s)" >"$LOGS/$config.status"
    done
  ) &
  BUILDER=$!
  BUILDING=("$@")
}

print_times() {
  echo "=== wall time per configuration (m:ss; a build beside earlier tests waited for only its rest) ==="
  printf '%s\n' "${TIMES[@]}"
  echo "total $(mmss "$SECONDS")"
}

# A failing run stops the background build and still shows what it timed.
on_exit() {
  if [ -n "$BUILDER" ] && [ ! -f "$LOGS/${BUILDING[-1]}.status" ]; then
    # The queue first, so that it starts no further build.
    kill "$BUILDER" 2>/dev/null || true
    kill -- -"$(cat "$LOGS/builder.pid")" 2>/dev/null || true
  fi
  if [ "$FINISHED" = no ] && [ ${#TIMES[@]} -gt 0 ]; then
    print_times
  fi
}
BUILDER=""
BUILDING=()
FINISHED=no
TIMES=()
trap on_exit EXIT

# finish_build <config>: waits for its background build and shows its
# output; false when it failed. Sets BUILT_AT (seconds into the run) and
# BUILD_TIME.
finish_build() {
  local config=$1 status started finished
  while [ ! -f "$LOGS/$config.status" ] && kill -0 "$BUILDER" 2>/dev/null; do sleep 1; done
  cat "$LOGS/$config.log"
  if [ ! -f "$LOGS/$config.status" ]; then
    echo "$config: its background build ended without a status" >&2
    return 1
  fi
  read -r status started finished <"$LOGS/$config.status"
  BUILT_AT=$((finished - RUN_STARTED))
  BUILD_TIME=$((finished - started))
  return "$status"
}

RUN_STARTED=$(($(date +%s) - SECONDS))
queued=0  # the last configuration built or queued so far
for i in "${!CONFIGS[@]}"; do
  config=${CONFIGS[$i]}
  echo "=== $config build ==="
  if [ "$i" -eq 0 ]; then
    build_started=$SECONDS
    build_config "$config"
    build_time=$((SECONDS - build_started))
    waited=$build_time
  else
    waiting_from=$SECONDS
    finish_build "$config"
    build_time=$BUILD_TIME
    waited=$((BUILT_AT > waiting_from ? BUILT_AT - waiting_from : 0))
  fi
  # The next configuration builds while these tests run, and after it every
  # configuration right behind it that has no tests of its own (split), whose
  # build goes on beside the next tests too.
  if [ "$queued" -eq "$i" ] && [ $((i + 1)) -lt ${#CONFIGS[@]} ]; then
    queued=$((i + 1))
    queue=("${CONFIGS[$queued]}")
    while [ $((queued + 1)) -lt ${#CONFIGS[@]} ] && [ "${CONFIGS[$((queued + 1))]}" = split ]; do
      queued=$((queued + 1))
      queue+=("${CONFIGS[$queued]}")
    done
    start_build "${queue[@]}"
  fi
  echo "=== $config tests ==="
  tests_started=$SECONDS
  test_config "$config"
  TIMES+=("$(printf '%-18s build %5s (%5s waited for)   tests %5s' "$config" "$(mmss "$build_time")" \
    "$(mmss "$waited")" "$(mmss $((SECONDS - tests_started)))")")
done
FINISHED=yes
print_times
echo "=== all tests passed ==="
