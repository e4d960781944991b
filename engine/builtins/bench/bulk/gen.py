#!/usr/bin/env python3
"""Writes the data files of the bulk benchmarks into the folder given (default /tmp/qm_bulk).

json.txt   ~20 MB JSON array of records (strings with escapes, ints, floats, literals, nesting)
big.txt    100 MB of text lines
lines.txt  10 MB of text lines of varied length
split.txt  8 MB of comma-separated words
regex.txt  500 KB of prose-like text
"""
import json
import os
import random
import sys

out = sys.argv[1] if len(sys.argv) > 1 else "/tmp/qm_bulk"
os.makedirs(out, exist_ok=True)
rnd = random.Random(7)
words = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta", "iota", "kappa",
         "lambda", "mu", "nu", "xi", "omicron", "pi", "rho", "sigma", "tau", "upsilon"]


def line(n):
    return " ".join(rnd.choice(words) for _ in range(n))


records = []
size = 0
i = 0
while size < 20 << 20:
    r = {"id": i * 7919, "name": "record \"%d\" caf\u00e9" % i, "score": (i % 1000) + 0.25,
         "ok": i % 2 == 1, "none": None, "tags": ["a", "b\n", i % 10], "child": {"x": -1, "y": line(3)}}
    s = json.dumps(r, ensure_ascii=False, separators=(",", ":"))
    size += len(s.encode()) + 1
    records.append(s)
    i += 1
with open(os.path.join(out, "json.txt"), "w", encoding="utf-8") as f:
    f.write("[" + ",".join(records) + "]")


def lines_file(name, total, lo, hi):
    with open(os.path.join(out, name), "w") as f:
        written = 0
        while written < total:
            s = line(rnd.randint(lo, hi)) + "\n"
            f.write(s)
            written += len(s)


lines_file("big.txt", 100 << 20, 5, 30)
lines_file("lines.txt", 10 << 20, 1, 20)
with open(os.path.join(out, "split.txt"), "w") as f:
    parts = []
    written = 0
    while written < 8 << 20:
        w = rnd.choice(words) + str(rnd.randint(0, 999))
        parts.append(w)
        written += len(w) + 1
    f.write(",".join(parts))
lines_file("regex.txt", 500 << 10, 5, 15)
