# objmem: a list of 1,000,000 two-field objects, read back once.
class Pair:
    def __init__(self, x, y):
        self.a = x
        self.b = y

def main():
    n = 1000000
    items = []
    for i in range(n):
        items.append(Pair(i % 1000, i % 7))
    total = 0
    for i in range(n):
        p = items[i]
        total = (total + p.a + p.b) % 1000003
    print("objmem " + str(len(items)) + " " + str(total))
main()
