-- apps/server/fsi/api_call.lua — the reference api_call of the server's demo application.
--
-- The report engine calls back into the caller's Lua state for what a site decides: the schema
-- script of a table, its default columns, the source of a filter function and the owner records
-- of the user index. This layer answers from the files beside it, and only for its own names:
-- a name is a plain identifier, never a path, so no request can reach another file.
--
--   api_call("ResolveTableScript", "Schemas/FSI/" .. table)  -> Lua source ("" when none)
--   api_call("ListMyColumns", "FSI", table)                  -> list of field names
--   api_call("ResolveIncludeScript", "FSI Filter: " .. name) -> Lua source defining before/during
--   api_call("GetImageEntitySchema")                          -> list of {name=, format=, style=}
--   api_call("GetImageEntity", parameters, record)            -> {column = text, ...}

local script_root = fsi_script_root or "apps/server/fsi"

local function is_plain_name(name)
  return type(name) == "string" and string.match(name, "^[A-Za-z_][A-Za-z0-9_]*$") ~= nil
end

local function read_script(folder, name)
  if not is_plain_name(name) then
    error("api_call: '" .. tostring(name) .. "' is not a script name", 2)
  end
  local file = io.open(script_root .. "/" .. folder .. "/" .. name .. ".lua", "rb")
  if file == nil then
    return nil
  end
  local text = file:read("*a")
  file:close()
  return text
end

-- Default columns of the scan tables, in the order reports show them.
local default_columns = {
  File = { "Name", "Path", "Size", "Space", "Modified", "Created", "Accessed", "Owner" },
  Path = { "Name", "Path", "Created", "Owner" },
  Entity = { "Number", "Name", "Type", "SID", "FullName" },
  PathDACL = { "Path", "FolderPath", "AceOrder", "AceType", "AceInherited", "AceSID" },
}

-- Columns of the user index, and how one owner record fills them.
local entity_schema = {
  { name = "Name", style = "user" },
  { name = "FullName" },
  { name = "SID" },
}

local function joined_name(value)
  if type(value) == "table" then
    return table.concat(value, "\\")
  end
  return tostring(value or "")
end

function api_call(command, ...)
  local first, second = ...
  if command == "ResolveTableScript" then
    local name = type(first) == "string" and string.match(first, "^Schemas/FSI/(.*)$") or nil
    return read_script("Schemas/FSI", name) or ""
  elseif command == "ListMyColumns" then
    if first ~= "FSI" then
      return {}
    end
    return default_columns[second] or {}
  elseif command == "ResolveIncludeScript" then
    local name = type(first) == "string" and string.match(first, "^FSI Filter: (.*)$") or nil
    local text = read_script("Filters", name)
    if text == nil then
      error("api_call: no filter function named '" .. tostring(name) .. "'", 2)
    end
    return text
  elseif command == "GetImageEntitySchema" then
    return entity_schema
  elseif command == "GetImageEntity" then
    local record = second or {}
    return {
      Name = joined_name(record.Name),
      FullName = tostring(record.FullName or ""),
      SID = tostring(record.SID or ""),
    }
  end
  error("api_call: unknown command '" .. tostring(command) .. "'", 2)
end
