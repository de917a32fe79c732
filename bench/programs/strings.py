def main():
    total = 0
    s = ""
    for i in range(300000):
        t = "item" + str(i)
        u = "%d:%s" % (i, t)
        total = total + len(u)
        s = s + "x"
        if len(s) > 100:
            s = ""
    print(total, len(s))


main()
