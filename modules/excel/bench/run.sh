#!/bin/bash
# Times and peak memory of large-sheet loads and saves, against openpyxl and
# Python's csv module on the same input (which openpyxl generates).
# Usage: run.sh BUILD_DIR [ROWS] [COLS]   (BUILD_DIR configured with -DQM_BENCH=ON)
# When BUILD_DIR also has the command-line runner and the modules (targets
# quillmar_cli and quillmar_modules), the build, load and saves are timed
# from a script as well.
set -e
build=${1:?build folder}
rows=${2:-100000}
cols=${3:-10}
bench=${BENCH:-$build/modules/excel/bench/excel_bench}
work=$(mktemp -d /tmp/qm-excel-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$work" "$rows" "$cols" <<'PY'
import csv, sys, openpyxl
work, rows, cols = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def value(r, c):
    return r * cols + c if c % 2 == 0 else 'text %d-%d' % (r % 1000, c)
wb = openpyxl.Workbook()
ws = wb.active
for r in range(rows):
    ws.append([value(r, c) for c in range(cols)])
wb.save(work + '/in.xlsx')
with open(work + '/in.csv', 'w', newline='') as f:
    w = csv.writer(f)
    for r in range(rows):
        w.writerow([value(r, c) for c in range(cols)])
PY

# Runs a command under /usr/bin/time; prints its label, wall and CPU time
# (user + system: on a loaded machine the fairer figure), peak resident
# memory and its output.
measure() {
  local label=$1
  shift
  /usr/bin/time -v "$@" > "$work/out" 2> "$work/time" || { cat "$work/out" "$work/time"; return 1; }
  local wall rss
  wall=$(grep 'Elapsed (wall clock)' "$work/time" | sed 's/.*): //')
  rss=$(grep 'Maximum resident' "$work/time" | awk '{print int($NF / 1024)}')
  cpu=$(awk -F': ' '/User time|System time/ {sum += $2} END {printf "%.2f", sum}' "$work/time")
  printf '%-26s wall %9s  cpu %7s s  peak %6s MB   %s\n' "$label" "$wall" "$cpu" "$rss" "$(tr '\n' ' ' < "$work/out")"
}

echo "$rows rows x $cols columns"
measure "quillmar load xlsx" "$bench" load "$work/in.xlsx"
# The save's own cost is build+save less build.
measure "quillmar build" "$bench" build "$rows" "$cols"
measure "quillmar build+save xlsx" "$bench" build-save "$rows" "$cols" "$work/out.xlsx"
measure "quillmar build+save csv" "$bench" build-save "$rows" "$cols" "$work/out.csv"
measure "quillmar load+save xlsx" "$bench" load-save "$work/in.xlsx" "$work/again.xlsx"
measure "quillmar load csv" "$bench" load "$work/in.csv"
# Every cell's text dropped in turn: the table is renumbered once, not per drop.
measure "quillmar retype xlsx" "$bench" retype "$work/in.xlsx" "$work/retyped.xlsx"
# The same from a script: the engine's clock times each step apart (the
# save of a workbook made in memory, and the load and save of a file).
runner=${RUNNER:-$build/samples/quillmar}
if [ -x "$runner" ]; then
  cat > "$work/script.qm" <<QM
import QMExcel.code;

function main() {
    var t0 = GetMillSecond();
    var book = new Excel();
    var sheet = book.addWorksheet("Sheet");
    for (var r = 0; r < $rows; r++) {
        for (var c = 0; c < $cols; c++) {
            var cell = sheet.addCell(r, c);
            if (c % 2 == 0) {
                cell.set(r * $cols + c);
            } else {
                cell.set("text " + (r % 1000) + "-" + c);
            }
        }
    }
    var t1 = GetMillSecond();
    var saved = book.save("$work/script.xlsx");
    var t2 = GetMillSecond();
    print "build " + (t1 - t0) + " ms, save " + (t2 - t1) + " ms " + saved;
}

function load() {
    var t0 = GetMillSecond();
    var book = new Excel();
    var loaded = book.load("$work/in.xlsx");
    var t1 = GetMillSecond();
    var saved = book.save("$work/script-again.xlsx");
    var t2 = GetMillSecond();
    print "load " + (t1 - t0) + " ms, save " + (t2 - t1) + " ms " + loaded + " " + saved;
}
QM
  measure "script build+save xlsx" env LD_LIBRARY_PATH="$build/lib" "$runner" "$work/script.qm"
  measure "script load+save xlsx" env LD_LIBRARY_PATH="$build/lib" "$runner" -e load "$work/script.qm"
fi
measure "openpyxl load" /usr/bin/python3 -c "
import openpyxl, sys
wb = openpyxl.load_workbook(sys.argv[1])
print(sum(1 for r in wb.active.iter_rows() for c in r))" "$work/in.xlsx"
measure "openpyxl build" /usr/bin/python3 -c "
import openpyxl, sys
rows, cols = int(sys.argv[1]), int(sys.argv[2])
wb = openpyxl.Workbook(); ws = wb.active
for r in range(rows):
    ws.append([r * cols + c if c % 2 == 0 else 'text %d-%d' % (r % 1000, c) for c in range(cols)])" "$rows" "$cols"
measure "openpyxl build+save" /usr/bin/python3 -c "
import openpyxl, sys
rows, cols = int(sys.argv[1]), int(sys.argv[2])
wb = openpyxl.Workbook(); ws = wb.active
for r in range(rows):
    ws.append([r * cols + c if c % 2 == 0 else 'text %d-%d' % (r % 1000, c) for c in range(cols)])
wb.save(sys.argv[3])" "$rows" "$cols" "$work/py.xlsx"
measure "python csv load" /usr/bin/python3 -c "
import csv, sys
print(sum(len(r) for r in csv.reader(open(sys.argv[1], newline=''))))" "$work/in.csv"
