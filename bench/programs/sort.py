def main():
    xs = []
    seed = 7
    for _ in range(1000000):
        seed = (seed * 1103515245 + 12345) % 2147483648
        xs.append(seed % 1000000)
    ys = sorted(xs)
    evens = list(filter(lambda x: x % 2 == 0, ys))
    doubled = list(map(lambda x: x * 2, evens))
    print(len(ys), ys[0], ys[len(ys) - 1], len(evens), sum(doubled))


main()
