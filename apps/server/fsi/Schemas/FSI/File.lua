-- apps/server/fsi/Schemas/FSI/File.lua — file rows show their owner's name and folder path.
-- Owner reads the owner table through ModifiedBy, which only a scan with the "users" option
-- has; Path the folder table through PathNumber.
function adjust(options)
  if hasField("ModifiedBy") then
    addFieldShadow("Owner", "ModifiedBy", { FTable = "Entity", FKey = "Number", FShow = "Name", style = "user" })
  end
  if hasField("PathNumber") then
    addFieldShadow("Path", "PathNumber", { FTable = "Path", FShow = "Path", style = "pathname" })
  end
  setFieldStyle("Size", "bytes")
  setFieldStyle("Space", "bytes")
end
