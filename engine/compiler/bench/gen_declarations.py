#!/usr/bin/env python3
"""Writes a script of about LINES lines of top-level declarations, for timing
the compiler by hand (not a test):

    gen_declarations.py 200000 > /tmp/decl.qm
    time build/normal/samples/quillmar /tmp/decl.qm

On a busy machine count instructions instead of seconds (the "Collected"
line; it doubles with the size when compile time is linear):

    valgrind --tool=callgrind --callgrind-out-file=/dev/null \
        build/normal/samples/quillmar /tmp/decl.qm

Every fifth declaration is a class; the rest are functions with a local, a
call and a return; a module block holds a share of each. main() does nothing,
so the time is that of loading and linking."""
import sys


def main():
    lines = int(sys.argv[1]) if len(sys.argv) > 1 else 200000
    out = []
    n = 0
    while len(out) < lines:
        if n % 5 == 4:
            out.append("class C%d {" % n)
            out.append("  var v = %d;" % n)
            out.append("  function m(a) { return a + v; }")
            out.append("}")
        elif n % 50 == 1:
            out.append("module m%d {" % (n % 7))
            out.append("  function f%d(a) { return a * 2; }" % n)
            out.append("  class K%d { }" % n)
            out.append("}")
        else:
            out.append("function f%d(a) {" % n)
            out.append("  var b = a + %d;" % n)
            out.append("  return f%d(b);" % max(n - 1, 0))
            out.append("}")
        n += 1
    out.append("function main() { }")
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
