-- mapkeys: a table with int keys and string keys: 400,000 inserts, 1,200,000
-- lookups of which a third miss, then 400,000 updates of present entries.

local function main()
  local n = 200000
  local m = {}
  local size = 0
  for i = 0, n - 1 do
    m[i * 3] = i % 1000
    m["key" .. i] = (i * 7) % 1000
    size = size + 2
  end
  local total = 0
  local rounds = 3
  for r = 0, rounds - 1 do
    for i = 0, n - 1 do
      local a = m[(i + r) * 2]
      if a ~= nil then
        total = (total + a) % 1000003
      end
      local b = m["key" .. ((i * 3 + r) % (n + n // 2))]
      if b ~= nil then
        total = (total + b) % 1000003
      end
    end
  end
  for i = 0, n - 1 do
    local k = "key" .. ((i * 13) % n)
    m[k] = (m[k] + i) % 1000
    local j = ((i * 11) % n) * 3
    m[j] = (m[j] + 1) % 1000
  end
  for i = 0, n - 1, 5 do
    total = (total + m[i * 3] + m["key" .. i]) % 1000003
  end
  print("mapkeys " .. size .. " " .. total)
end

main()
