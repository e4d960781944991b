import time
def main(d):
    t0 = time.perf_counter()
    n = 0
    nbytes = 0
    with open(d + "/lines.txt", "rb") as f:
        line = f.readline()
        while line:
            n += 1
            nbytes += len(line)
            line = f.readline()
    t1 = time.perf_counter()
    print("read_line %d %d" % (n, nbytes))
    return int((t1 - t0) * 1000)


if __name__ == "__main__":
    import sys
    print("ms %d" % main(sys.argv[1] if len(sys.argv) > 1 else "/tmp/qm_bulk"))
