class Node:
    __slots__ = ("left", "right")

    def __init__(self, left, right):
        self.left = left
        self.right = right


def make(depth):
    if depth == 0:
        return Node(None, None)
    return Node(make(depth - 1), make(depth - 1))


def count(n):
    total = 1
    l = n.left
    if l is not None:
        total = total + count(l)
    r = n.right
    if r is not None:
        total = total + count(r)
    return total


def main():
    long = make(16)
    total = 0
    for _ in range(4):
        total = total + count(make(16))
    print(count(long), total)


main()
