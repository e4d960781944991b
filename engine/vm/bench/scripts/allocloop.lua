-- allocloop: making and dropping small arrays and objects in a loop.
local Point = {}
Point.__index = Point
function Point.new(a, b)
  return setmetatable({x = a, y = b}, Point)
end

local function main()
  local n = 2000000
  local total = 0
  for i = 0, n - 1 do
    local a = {i % 100, i % 7, 3}
    local p = Point.new(a[1], a[2])
    local b = {}
    b[#b + 1] = p.x
    b[#b + 1] = p.y + a[3]
    total = (total + b[1] + b[2] + #b) % 1000003
  end
  print("allocloop " .. total)
end
main()
