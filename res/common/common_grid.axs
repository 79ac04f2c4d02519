# The table gadget with sorting, paging, editing and exports.
[grid]
[grid.edit]
[grid.edit_submit]
[grid.link_sort]
[grid.link_window]
[grid.export_csv]
[grid.export_excel]
