local d = {}
for i = 0, 199999 do d['k' .. i] = i end
local s = 0
for i = 0, 199999 do s = s + d['k' .. i] end
print(string.format("%d", s))
