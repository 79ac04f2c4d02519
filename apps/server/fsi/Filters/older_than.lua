-- apps/server/fsi/Filters/older_than.lua — older_than(days[, 'YYYY-MM-DD']): files last modified
-- more than `days` days before the reference day (today when none is given and the state has
-- the os library; a restricted state needs the reference).
local limit_days = 0
local reference_day = nil

-- Days since 1970-01-01 of a proleptic Gregorian date.
local function days_from_civil(year, month, day)
  if month <= 2 then
    year = year - 1
  end
  local era = math.floor(year / 400)
  local yoe = year - era * 400
  local mp = (month + 9) % 12
  local doy = math.floor((153 * mp + 2) / 5) + day - 1
  local doe = yoe * 365 + math.floor(yoe / 4) - math.floor(yoe / 100) + doy
  return era * 146097 + doe - 719468
end

local function day_of(text)
  local y, m, d = string.match(tostring(text or ""), "^(%d+)-(%d+)-(%d+)")
  if y == nil then
    return nil
  end
  return days_from_civil(tonumber(y), tonumber(m), tonumber(d))
end

function before(...)
  local args = ...
  if type(args) ~= "table" then
    args = { ... }
  end
  limit_days = tonumber(args[1]) or 0
  if args[2] ~= nil then
    reference_day = day_of(args[2])
    if reference_day == nil then
      error("older_than: '" .. tostring(args[2]) .. "' is not a date")
    end
  elseif os ~= nil and os.time ~= nil then
    reference_day = math.floor(os.time() / 86400)
  else
    error("older_than: give the reference day, e.g. older_than(30, '2024-01-31')")
  end
  return { "Modified" }
end

function during(modified)
  local day = day_of(modified)
  return day ~= nil and reference_day - day > limit_days
end
