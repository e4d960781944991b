# strbuild: lines of about 120 bytes built by concatenating short pieces and
# numbers turned to text, then measured, searched, upper-cased, replaced in
# and cut. 60,000 lines of 12 fields, 5 pieces a field: 3.6M pieces.


def main():
    lines = 60000
    fields = 12
    total = 0
    for i in range(lines):
        line = "row" + str(i) + ":"
        for j in range(fields):
            line = line + "k" + str(j) + "=" + str((i * 31 + j * 977) % 100000) + ";"
        up = line.upper()
        rep = line.replace(";", ", ")
        sub = line[8:40]
        total = (total + len(line)) % 1000003
        total = (total + line.find("k7=") + 1) % 1000003
        total = (total + up.find("K11=") + 1) % 1000003
        total = (total + len(rep) + rep.find(", k3") + 1) % 1000003
        total = (total + len(sub) + sub.find("=") + 1) % 1000003
    print("strbuild " + str(total))


main()
