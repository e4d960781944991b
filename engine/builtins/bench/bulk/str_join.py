import time
def main(d):
    with open(d + "/split.txt", "rb") as f:
        text = f.read().decode()
    parts = text.split(",")
    t0 = time.perf_counter()
    joined = ""
    for i in range(5):
        joined = ";".join(parts)
    t1 = time.perf_counter()
    print("str_join %d %s" % (len(joined), joined[1000:1020]))
    return int((t1 - t0) * 1000)


if __name__ == "__main__":
    import sys
    print("ms %d" % main(sys.argv[1] if len(sys.argv) > 1 else "/tmp/qm_bulk"))
