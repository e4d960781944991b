#!/usr/bin/env bash
# Runs the sample application's MainActivity against the JNI entry:
#   jni_test.sh WORK_DIR CLASS_DIR ASSET_DIR LIBRARY_DIR JAVA_COMMAND...
# JAVA_COMMAND is the java launcher, or a command that runs it (with the
# sanitizer runtime preloaded). The asset script prints through the engine
# and the entry answers its greeting; assets without the script answer
# "Load Err!".
set -euo pipefail
work=$1 classes=$2 assets=$3 libdir=$4
shift 4
java=("$@")

rm -rf "$work"
mkdir -p "$work/root" "$work/no-assets"

run() {
  "${java[@]}" -Xshare:auto -Djava.library.path="$libdir" -cp "$classes" org.quillmar.sample.MainActivity "$@" \
    2>"$work/stderr"
}

fail() {
  echo "jni_test: $1" >&2
  echo "--- stdout"; echo "$2"
  echo "--- stderr"; cat "$work/stderr"
  exit 1
}

out=$(run "$assets" "$work/root") || fail "the run failed" "$out"
expected=$'script from assets\nstringFromJNI: Hello from quillmar'
[ "$out" = "$expected" ] || fail "unexpected output" "$out"

out=$(run "$work/no-assets" "$work/root") || fail "the run without assets failed" "$out"
expected=$'Load Err!\nstringFromJNI: Load Err!'
[ "$out" = "$expected" ] || fail "unexpected output without assets" "$out"
grep -q 'not find file!' "$work/stderr" || fail "no kernel line for the missing script" "$out"
echo "jni_test: passed"
