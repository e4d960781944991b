import time
def main(d):
    with open(d + "/split.txt", "rb") as f:
        text = f.read().decode()
    t0 = time.perf_counter()
    parts = text.split(",")
    t1 = time.perf_counter()
    print("str_split %d %s" % (len(parts), parts[12345]))
    return int((t1 - t0) * 1000)


if __name__ == "__main__":
    import sys
    print("ms %d" % main(sys.argv[1] if len(sys.argv) > 1 else "/tmp/qm_bulk"))
