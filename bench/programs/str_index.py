# Reads every character of a long text that is not all ASCII by index, then takes
# slices across it.
def main():
    pieces = ["a", "é", "x", "€", "b", "y", "😀", "z"]
    parts = []
    for i in range(100000):
        parts.append(pieces[(i * 7) % 8])
    s = "".join(parts)
    wide = 0
    for i in range(len(s)):
        c = s[i]
        if c == "é" or c == "€" or c == "😀":
            wide = wide + 1
    total = 0
    for i in range(2000):
        at = (i * 4999) % 99000
        total = total + len(s[at:at + 1000])
    print(len(s), wide, total)


main()
