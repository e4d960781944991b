# mapmem: a dict of 1,000,000 int keys to short strings, read back once.
def main():
    n = 1000000
    m = {}
    for i in range(n):
        m[i] = "v" + str(i)
    total = 0
    for i in range(0, n, 7):
        total = (total + len(m[i])) % 1000003
    print("mapmem " + str(len(m)) + " " + str(total))
main()
