# mapkeys: a dict with int keys and string keys: 400,000 inserts, 1,200,000
# lookups of which a third miss, then 400,000 updates of present entries.


def main():
    n = 200000
    m = {}
    for i in range(n):
        m[i * 3] = i % 1000
        m["key" + str(i)] = (i * 7) % 1000
    total = 0
    rounds = 3
    for r in range(rounds):
        for i in range(n):
            a = m.get((i + r) * 2)
            if a is not None:
                total = (total + a) % 1000003
            b = m.get("key" + str((i * 3 + r) % (n + n // 2)))
            if b is not None:
                total = (total + b) % 1000003
    for i in range(n):
        k = "key" + str((i * 13) % n)
        m[k] = (m[k] + i) % 1000
        j = ((i * 11) % n) * 3
        m[j] = (m[j] + 1) % 1000
    for i in range(0, n, 5):
        total = (total + m[i * 3] + m["key" + str(i)]) % 1000003
    print("mapkeys " + str(len(m)) + " " + str(total))


main()
