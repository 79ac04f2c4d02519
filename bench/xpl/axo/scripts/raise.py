n = 0
i = 0
while i < 200000:
    try:
        raise KeyError('missing')
    except KeyError:
        n = n + 1
    i = i + 1
print(n)
