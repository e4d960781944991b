-- objmem: an array of 1,000,000 two-field objects, read back once.
local Pair = {}
Pair.__index = Pair
function Pair.new(x, y)
  return setmetatable({a = x, b = y}, Pair)
end

local function main()
  local n = 1000000
  local items = {}
  for i = 0, n - 1 do
    items[#items + 1] = Pair.new(i % 1000, i % 7)
  end
  local total = 0
  for i = 1, n do
    local p = items[i]
    total = (total + p.a + p.b) % 1000003
  end
  print("objmem " .. #items .. " " .. total)
end
main()
