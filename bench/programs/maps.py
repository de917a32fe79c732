def main():
    words = []
    seed = 42
    for _ in range(1000000):
        seed = (seed * 1103515245 + 12345) % 2147483648
        words.append("w" + str(seed % 5000))
    text = " ".join(words)
    counts = {}
    for w in text.split(" "):
        c = counts.get(w)
        if c is not None:
            counts[w] = c + 1
        else:
            counts[w] = 1
    keys = sorted(counts.keys())
    print(len(keys), keys[0], counts[keys[0]], keys[len(keys) - 1], counts[keys[len(keys) - 1]])


main()
