-- apps/server/fsi/Schemas/FSI/Entity.lua — owners, groups and users of the scan.
function adjust(options)
  setFieldStyle("Name", "user")
end
