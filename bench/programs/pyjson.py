import json

m = {}
for i in range(10000):
    m["key" + str(i)] = i * 3
total = 0
for round in range(20):
    text = json.dumps(m)
    back = json.loads(text)
    total += back["key" + str(round * 100)]
print(total)
