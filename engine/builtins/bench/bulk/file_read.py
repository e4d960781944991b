import time
def main(d):
    t0 = time.perf_counter()
    with open(d + "/big.txt", "rb") as f:
        text = f.read()
    t1 = time.perf_counter()
    print("file_read %d" % len(text))
    return int((t1 - t0) * 1000)


if __name__ == "__main__":
    import sys
    print("ms %d" % main(sys.argv[1] if len(sys.argv) > 1 else "/tmp/qm_bulk"))
