class Counter:
    def __init__(self):
        self.step = 1
    def bump(self, k):
        return k + self.step
c = Counter()
s = 0
i = 0
while i < 1000000:
    s = c.bump(s)
    i = i + 1
print(s)
