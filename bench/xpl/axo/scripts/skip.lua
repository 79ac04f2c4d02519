local i, n = 0, 0
while i < 200000 do
  if i < 0 then
    local x0 = i + 0
    local x1 = i + 1
    local x2 = i + 2
    local x3 = i + 3
    local x4 = i + 4
    local x5 = i + 5
    local x6 = i + 6
    local x7 = i + 7
    local x8 = i + 8
    local x9 = i + 9
    local x10 = i + 10
    local x11 = i + 11
    local x12 = i + 12
    local x13 = i + 13
    local x14 = i + 14
    local x15 = i + 15
    local x16 = i + 16
    local x17 = i + 17
    local x18 = i + 18
    local x19 = i + 19
    local x20 = i + 20
    local x21 = i + 21
    local x22 = i + 22
    local x23 = i + 23
    local x24 = i + 24
    local x25 = i + 25
    local x26 = i + 26
    local x27 = i + 27
    local x28 = i + 28
    local x29 = i + 29
    local x30 = i + 30
    local x31 = i + 31
    local x32 = i + 32
    local x33 = i + 33
    local x34 = i + 34
    local x35 = i + 35
    local x36 = i + 36
    local x37 = i + 37
    local x38 = i + 38
    local x39 = i + 39
  else
    n = n + 1
  end
  i = i + 1
end
print(string.format("%d", n))
