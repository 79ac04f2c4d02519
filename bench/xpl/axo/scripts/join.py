parts = []
i = 0
while i < 200000:
    parts.append('p' + str(i))
    i = i + 1
text = ','.join(parts)
print(len(text))
