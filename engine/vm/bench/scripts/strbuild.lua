-- strbuild: lines of about 120 bytes built by concatenating short pieces and
-- numbers turned to text, then measured, searched, upper-cased, replaced in
-- and cut. 60,000 lines of 12 fields, 5 pieces a field: 3.6M pieces.
-- string.find returns 1-based positions (nil when absent), so "find + 1" of
-- the other versions is the 1-based position here, or 0.

local function find(s, t)
  local p = string.find(s, t, 1, true)
  if p == nil then return 0 end
  return p
end

local function main()
  local lines = 60000
  local fields = 12
  local total = 0
  for i = 0, lines - 1 do
    local line = "row" .. i .. ":"
    for j = 0, fields - 1 do
      line = line .. "k" .. j .. "=" .. ((i * 31 + j * 977) % 100000) .. ";"
    end
    local up = string.upper(line)
    local rep = string.gsub(line, ";", ", ")
    local sub = string.sub(line, 9, 40)
    total = (total + #line) % 1000003
    total = (total + find(line, "k7=")) % 1000003
    total = (total + find(up, "K11=")) % 1000003
    total = (total + #rep + find(rep, ", k3")) % 1000003
    total = (total + #sub + find(sub, "=")) % 1000003
  end
  print("strbuild " .. total)
end

main()
