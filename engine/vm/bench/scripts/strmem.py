# strmem: a list of 1,000,000 distinct short strings, read back once.
def main():
    n = 1000000
    a = []
    for i in range(n):
        a.append("v" + str(i))
    total = 0
    for i in range(0, n, 7):
        total = (total + len(a[i])) % 1000003
    print("strmem " + str(len(a)) + " " + str(total))
main()
