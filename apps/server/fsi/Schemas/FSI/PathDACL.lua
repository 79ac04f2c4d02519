-- apps/server/fsi/Schemas/FSI/PathDACL.lua — permission rows show the folder they belong to.
function adjust(options)
  addFieldShadow("FolderPath", "Path", { FTable = "Path", FShow = "Path", style = "pathname" })
end
