local Counter = {}
Counter.__index = Counter
function Counter.new() return setmetatable({step = 1}, Counter) end
function Counter:bump(k) return k + self.step end
local c = Counter.new()
local s, i = 0, 0
while i < 1000000 do
  s = c:bump(s)
  i = i + 1
end
print(s)
