from pyhelp import numbers

xs = numbers(1000000)
total = 0
for x in xs:
    total += x
print(total)
