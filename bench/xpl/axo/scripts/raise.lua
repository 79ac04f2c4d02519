local n = 0
local function fail() error('missing') end
for i = 1, 200000 do
  if not pcall(fail) then n = n + 1 end
end
print(n)
