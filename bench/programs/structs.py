class Vec:
    __slots__ = ("x", "y")

    def __init__(self, x, y):
        self.x = x
        self.y = y


class Acc:
    __slots__ = ("sum", "count")

    def __init__(self, sum, count):
        self.sum = sum
        self.count = count


def step(a, v):
    a.sum = a.sum + v.x * v.y
    a.count = a.count + 1
    return a


def main():
    acc = Acc(0, 0)
    v = Vec(1, 2)
    for i in range(1000000):
        v.x = i % 100
        v.y = v.x + 3
        acc = step(acc, v)
    print(acc.sum, acc.count, v.x, v.y)


main()
