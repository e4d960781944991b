#!/usr/bin/env bash
# --log-dir: the runner makes the folder and the engine's error lines reach
# DIR/log/qm+.log besides the console.
#   log_dir_test.sh QUILLMAR WORK_DIR
set -euo pipefail
quillmar=$1 work=$2
rm -rf "$work"
mkdir -p "$work"
printf 'function main() {\n}\nprint 1;\n' >"$work/broken.qm"
status=0
"$quillmar" --log-dir "$work/logs/deep" "$work/broken.qm" >/dev/null 2>"$work/stderr" </dev/null || status=$?
expected='[broken.qm:3] "print": unknow! are you missing '"'"'{'"'"' or '"'"'}'"'"
if [ "$status" -ne 2 ]; then echo "log_dir_test: status $status, expected 2"; cat "$work/stderr"; exit 1; fi
grep -qF "$expected" "$work/stderr" || { echo "log_dir_test: no console line"; cat "$work/stderr"; exit 1; }
grep -qF "[ERROR] $expected" "$work/logs/deep/log/qm+.log" ||
  { echo "log_dir_test: the log file lacks the line"; ls -R "$work/logs"; exit 1; }
echo "log_dir_test: passed"
