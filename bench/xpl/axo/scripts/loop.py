s = 0
i = 1
while i <= 5000000:
    s = s + i
    i = i + 1
print(s)
