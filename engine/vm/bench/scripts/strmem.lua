-- strmem: an array of 1,000,000 distinct short strings, read back once.
local function main()
  local n = 1000000
  local a = {}
  for i = 0, n - 1 do
    a[i + 1] = "v" .. i
  end
  local total = 0
  for i = 0, n - 1, 7 do
    total = (total + #a[i + 1]) % 1000003
  end
  print("strmem " .. #a .. " " .. total)
end
main()
