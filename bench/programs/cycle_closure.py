# Makes a recursive function literal per iteration: the closure captures the variable
# that holds it, so each one is a reference cycle the program drops at once.
def make():
    def f(n):
        if n == 0:
            return 0
        return 1 + f(n - 1)
    return f


def main():
    total = 0
    for _ in range(3000000):
        total = total + make()(2)
    print(total)


main()
