# The chart gadget, its editor and links.
[chart]
[chart.edit]
[chart.links]
