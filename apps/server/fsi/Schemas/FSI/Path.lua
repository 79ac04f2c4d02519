-- apps/server/fsi/Schemas/FSI/Path.lua — folder rows with their own totals from the path-level
-- index (located by the folder number).
function adjust(options)
  addFieldShadow("size", "Number", { FTable = "PathLevel", FShow = "Size", style = "bytes" })
  addFieldShadow("space", "Number", { FTable = "PathLevel", FShow = "Space", style = "bytes" })
  addFieldShadow("files", "Number", { FTable = "PathLevel", FShow = "Files" })
  setFieldStyle("Path", "pathname")
end
