-- apps/server/fsi/Schemas/FSI/Path.lua — folder rows with the totals of their subtrees from the
-- path-level index (located by the folder number): the largest folders report ranks by these.
function adjust(options)
  addFieldShadow("size", "Number", { FTable = "PathLevel", FShow = "TreeSize", style = "bytes" })
  addFieldShadow("space", "Number", { FTable = "PathLevel", FShow = "TreeSpace", style = "bytes" })
  addFieldShadow("files", "Number", { FTable = "PathLevel", FShow = "TreeFiles" })
  setFieldStyle("Path", "pathname")
end
