import re


def main():
    s = "The naïve café served 42 crêpes; 日本語のテキスト, ñandú_7 and Ωmega words. "
    for _ in range(17):
        s = s + s
    words = re.compile(r"\w+")
    found = list(words.finditer(s))
    last = found[-1]
    print(len(s), len(found), last.group(0), last.start(), last.end())
    pair = re.compile(r"(\w+) (\w+)")
    out = pair.sub(r"\2 \1", s)
    print(len(out), out[0:40])


main()
