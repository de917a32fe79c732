def main():
    total = 0
    for i in range(10000000):
        if i % 3 == 0:
            total = total + i * 2
        else:
            total = total - i % 7
    print(total)


main()
