import re, time
def main(d):
    with open(d + "/regex.txt", "rb") as f:
        text = f.read().decode()
    t0 = time.perf_counter()
    r = re.compile(r"[a-z]+a\b")
    found = r.findall(text)
    t1 = time.perf_counter()
    print("regex_all %d %s" % (len(found), found[100]))
    return int((t1 - t0) * 1000)


if __name__ == "__main__":
    import sys
    print("ms %d" % main(sys.argv[1] if len(sys.argv) > 1 else "/tmp/qm_bulk"))
