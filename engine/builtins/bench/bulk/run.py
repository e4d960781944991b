#!/usr/bin/env python3
"""Runs the bulk benchmarks: each .qm through the runner beside its .py, interleaved, pinned to one CPU.

  python3 gen.py                      # data into /tmp/qm_bulk (the .qm files read it there)
  python3 run.py RUNNER [RUNNER ...] [--cpu N] [--runs N] [--only a,b]

Prints per benchmark and program the minimum of the timed part (ms of wall time, measured inside
each program) and of the whole process's CPU time (user + system, /usr/bin/time), and the ratio
to CPython of the timed part. Several runners (say a build before and after a change) are run
interleaved with CPython. The checksum lines of all programs must agree.
"""
import argparse
import os
import re
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
names = ["json_parse", "file_read", "read_line", "str_split", "str_join", "regex_all"]


def run(cmd, cpu):
    full = ["taskset", "-c", str(cpu), "/usr/bin/time", "-f", "TIME %U %S"] + cmd
    p = subprocess.run(full, capture_output=True, text=True)
    out = p.stdout.splitlines()
    times = re.search(r"TIME ([\d.]+) ([\d.]+)", p.stderr)
    wall = float(times.group(1)) + float(times.group(2))
    ms = None
    check = None
    for line in out:
        m = re.match(r"(?:main return:|ms )(-?\d+)$", line)
        if m:
            ms = int(m.group(1))
        elif line and not line.startswith("main thread end") and check is None:
            check = line
    return check, ms, wall


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("runners", nargs="+")
    ap.add_argument("--cpu", type=int, default=3)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--only", default="")
    a = ap.parse_args()
    chosen = a.only.split(",") if a.only else names
    print("%-11s %-40s %9s %9s %7s" % ("bench", "program", "op ms", "cpu s", "/py"))
    for name in chosen:
        programs = [(r, [r, os.path.join(here, name + ".qm")]) for r in a.runners]
        programs.append(("python3", [sys.executable, os.path.join(here, name + ".py")]))
        best = {label: [None, None] for label, _ in programs}
        checks = {}
        for _ in range(a.runs):
            for label, cmd in programs:
                check, ms, cpu = run(cmd, a.cpu)
                checks[label] = check
                b = best[label]
                b[0] = ms if b[0] is None or (ms is not None and ms < b[0]) else b[0]
                b[1] = cpu if b[1] is None or cpu < b[1] else b[1]
        py = max(best["python3"][0] or 1, 1)
        for label, _ in programs:
            ms, cpu = best[label]
            ratio = ms / py if ms is not None else float("nan")
            print("%-11s %-40s %9s %9.2f %7.2f" % (name, label[-40:], ms, cpu, ratio))
        if len(set(checks.values())) != 1:
            print("  CHECKSUMS DIFFER: %r" % checks)


main()
