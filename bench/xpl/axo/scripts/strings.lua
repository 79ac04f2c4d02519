local text = 'the quick brown fox'
local n = 0
for i = 1, 250000 do
  n = n + string.find(text, 'fox', 1, true) - 1
  local r = string.gsub(text, 'quick', 'slow')
  local parts = {}
  for w in string.gmatch(r, '[^ ]+') do parts[#parts + 1] = w end
  n = n + #parts
  n = n + string.find(r, 'slow', 1, true) - 1
end
print(n)
