local values = {}
for i = 0, 499999 do values[i + 1] = i * 7919 % 500009 end
table.sort(values)
print(values[1] .. ' ' .. values[250001] .. ' ' .. values[500000])
