# allocloop: making and dropping small lists and objects in a loop.
class Point:
    def __init__(self, a, b):
        self.x = a
        self.y = b

def main():
    n = 2000000
    total = 0
    for i in range(n):
        a = [i % 100, i % 7, 3]
        p = Point(a[0], a[1])
        b = []
        b.append(p.x)
        b.append(p.y + a[2])
        total = (total + b[0] + b[1] + len(b)) % 1000003
    print("allocloop " + str(total))
main()
