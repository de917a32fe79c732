"""Keeps the language reference true: every `kelda` block in it is a whole program that
the toolchain checks without a diagnostic, and one followed by an `output` block prints
exactly that when run. The example program of the agent primer that `kelda new` writes
checks without a diagnostic too, and every member of every standard-library module, as
the primer's generated inventory lists them, is described in the reference as
`module.member`.

    examples.py KELDA REFERENCE
"""
import os
import re
import subprocess
import sys
import tempfile

kelda, reference = os.path.abspath(sys.argv[1]), sys.argv[2]
text = open(reference, encoding="utf-8").read()
failures = []

blocks = re.finditer(r"```kelda\n(.*?)```\n(?:\n```output\n(.*?)```\n)?", text, re.S)
count = 0
with tempfile.TemporaryDirectory() as tmp:
    for m in blocks:
        count += 1
        source, want = m.group(1), m.group(2)
        line = text.count("\n", 0, m.start()) + 1
        path = os.path.join(tmp, f"example_{line}.kd")
        with open(path, "w", encoding="utf-8") as f:
            f.write(source)
        argv = [kelda, "run" if want is not None else "check", path]
        done = subprocess.run(argv, cwd=tmp, capture_output=True, text=True,
                              stdin=subprocess.DEVNULL)
        if done.returncode != 0 or (want is not None and done.stdout != want):
            failures.append(f"example at line {line}: status {done.returncode}\n"
                            f"stdout:\n{done.stdout}stderr:\n{done.stderr}"
                            f"wanted:\n{want}")
    if count == 0:
        failures.append("no examples found")

    subprocess.run([kelda, "new", "p"], cwd=tmp, check=True, capture_output=True)
    primer = open(os.path.join(tmp, "p", "AGENTS.md"), encoding="utf-8").read()
    # The primer's example program type-checks too.
    for i, source in enumerate(re.findall(r"```kelda\n(.*?)```", primer, re.S)):
        path = os.path.join(tmp, f"primer_{i}.kd")
        with open(path, "w", encoding="utf-8") as f:
            f.write(source)
        done = subprocess.run([kelda, "check", path], cwd=tmp, capture_output=True, text=True)
        if done.returncode != 0:
            failures.append(f"primer example {i}: {done.stderr}")
    modules = re.findall(r"^- `(\w+)`: (.*)$", primer, re.M)
    if not modules:
        failures.append("no module inventory in the primer")
    for module, members in modules:
        for member in members.split(", "):
            if f"`{module}.{member}" not in text:
                failures.append(f"{module}.{member} is not described in the reference")

for f in failures:
    print(f, file=sys.stderr)
print(f"{count} examples, {len(failures)} failures")
sys.exit(1 if failures else 0)
