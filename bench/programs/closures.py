def make_counter():
    n = 0

    def counter():
        nonlocal n
        n = n + 1
        return n

    return counter


def make_adder(k):
    return lambda x: x + k


def main():
    next_ = make_counter()
    add = make_adder(3)
    total = 0
    for _ in range(1500000):
        total = total + next_()
        total = add(total) % 1000003
    print(total, next_())


main()
