# Gadget placement and the tools over result tables.
[skins.gadgets]
[tools.system]
[system.rfilter]
[dtools]
