# Per iteration, a list holding a struct whose field is that same list: a reference
# cycle the program drops at once.
class Node:
    __slots__ = ("items", "id")

    def __init__(self, items, id):
        self.items = items
        self.id = id


def main():
    total = 0
    for i in range(3000000):
        xs = [Node([], 0)]
        n = Node(xs, i)
        xs[0] = n
        total = total + xs[0].id % 7 + len(xs[0].items)
    print(total)


main()
