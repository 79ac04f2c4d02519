values = []
i = 0
while i < 500000:
    values.append(i * 7919 % 500009)
    i = i + 1
values.sort()
print(values[0], values[250000], values[499999])
