from pyhelp import Account

acct = Account()
total = 0
for i in range(1000000):
    total += acct.balance
    acct.deposit(i)
print(total, acct.deposits)
