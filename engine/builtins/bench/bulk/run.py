#!/usr/bin/env python3
"""Runs the bulk benchmarks: each .qm through the runner beside its .py, interleaved, pinned to one CPU.

  python3 gen.py                      # data into /tmp/qm_bulk (the .qm files read it there)
  python3 run.py RUNNER [--cpu N] [--runs N] [--only a,b]

Prints per benchmark the minimum of the timed part (ms, measured inside each program) and of the
whole process (/usr/bin/time), and the ratio engine/CPython of the timed part. The checksum lines
of the two programs must agree.
"""
import argparse
import os
import re
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
names = ["json_parse", "file_read", "read_line", "str_split", "str_join", "regex_all"]


def run(cmd, cpu):
    full = ["taskset", "-c", str(cpu), "/usr/bin/time", "-f", "TIME %e %M"] + cmd
    p = subprocess.run(full, capture_output=True, text=True)
    out = p.stdout.splitlines()
    wall = float(re.search(r"TIME ([\d.]+)", p.stderr).group(1))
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
    ap.add_argument("runner")
    ap.add_argument("--cpu", type=int, default=3)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--only", default="")
    a = ap.parse_args()
    chosen = a.only.split(",") if a.only else names
    print("%-11s %9s %9s %9s %9s %7s" % ("bench", "qm ms", "py ms", "qm s", "py s", "qm/py"))
    for name in chosen:
        best = {"qm": [None, None], "py": [None, None]}
        checks = {}
        for _ in range(a.runs):
            for lang, cmd in (("qm", [a.runner, os.path.join(here, name + ".qm")]),
                              ("py", [sys.executable, os.path.join(here, name + ".py")])):
                check, ms, wall = run(cmd, a.cpu)
                checks[lang] = check
                b = best[lang]
                b[0] = ms if b[0] is None or (ms is not None and ms < b[0]) else b[0]
                b[1] = wall if b[1] is None or wall < b[1] else b[1]
        same = "" if checks["qm"] == checks["py"] else "  CHECKSUMS DIFFER: %r / %r" % (checks["qm"], checks["py"])
        ratio = best["qm"][0] / max(best["py"][0], 1) if best["qm"][0] is not None else float("nan")
        print("%-11s %9s %9s %9.2f %9.2f %7.2f%s" % (name, best["qm"][0], best["py"][0], best["qm"][1],
                                                     best["py"][1], ratio, same))


main()
