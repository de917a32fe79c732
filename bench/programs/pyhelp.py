"""Python code the py benchmarks drive from kelda; their Python twins import it too."""


def add(a, b):
    return a + b


class Account:
    def __init__(self):
        self.balance = 1
        self.deposits = 0

    def deposit(self, n):
        self.deposits += n


def numbers(n):
    return list(range(n))
