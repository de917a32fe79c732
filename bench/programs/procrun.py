import subprocess

# A thousand short children run to completion, their output captured.
ok = 0
for i in range(1000):
    r = subprocess.run(["/bin/true"], capture_output=True)
    if r.returncode == 0:
        ok += 1
print(ok)
