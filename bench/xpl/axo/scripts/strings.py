text = 'the quick brown fox'
n = 0
i = 0
while i < 250000:
    n = n + text.find('fox')
    r = text.replace('quick', 'slow')
    n = n + len(r.split(' '))
    n = n + r.find('slow')
    i = i + 1
print(n)
