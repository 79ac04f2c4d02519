-- apps/server/fsi/Filters/ext.lua — ext('txt', 'doc'): files whose extension (after the last
-- ".", any letter case) is one of the arguments; ext() matches files without an extension.
local wanted = {}
local any = false

function before(...)
  local args = ...
  if type(args) ~= "table" then
    args = { ... }
  end
  for _, extension in ipairs(args) do
    wanted[string.lower(tostring(extension))] = true
    any = true
  end
  return { "Name" }
end

function during(name)
  local extension = string.match(tostring(name or ""), "%.([^.]*)$")
  if not any then
    return extension == nil
  end
  return extension ~= nil and wanted[string.lower(extension)] == true
end
