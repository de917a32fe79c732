import subprocess

# A million lines read one by one from a started child.
p = subprocess.Popen(["seq", "1000000"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
count = 0
total = 0
for line in p.stdout:
    count += 1
    total += len(line.rstrip("\n"))
print(count, total, p.wait())
