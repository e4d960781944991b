-- mapmem: a table of 1,000,000 int keys to short strings, read back once.
local function main()
  local n = 1000000
  local m = {}
  local count = 0
  for i = 0, n - 1 do
    m[i] = "v" .. i
    count = count + 1
  end
  local total = 0
  for i = 0, n - 1, 7 do
    total = (total + #m[i]) % 1000003
  end
  print("mapmem " .. count .. " " .. total)
end
main()
