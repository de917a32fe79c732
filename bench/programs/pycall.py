from pyhelp import add

total = 0
for i in range(1000000):
    total += add(i, 2)
print(total)
