-- apps/server/fsi/Schemas/FSI/File.lua — file rows show their owner's name and folder path.
-- Owner reads the owner table through ModifiedBy, Path the folder table through PathNumber.
function adjust(options)
  addFieldShadow("Owner", "ModifiedBy", { FTable = "Entity", FKey = "Number", FShow = "Name", style = "user" })
  addFieldShadow("Path", "PathNumber", { FTable = "Path", FShow = "Path", style = "pathname" })
  setFieldStyle("Size", "bytes")
  setFieldStyle("Space", "bytes")
end
