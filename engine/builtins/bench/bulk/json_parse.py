import json, sys, time
def main(d):
    with open(d + "/json.txt", "rb") as f:
        text = f.read()
    t0 = time.perf_counter()
    root = json.loads(text)
    t1 = time.perf_counter()
    print("json_parse %d %s" % (len(root), root[7]["child"]["y"]))
    return int((t1 - t0) * 1000)


if __name__ == "__main__":
    import sys
    print("ms %d" % main(sys.argv[1] if len(sys.argv) > 1 else "/tmp/qm_bulk"))
