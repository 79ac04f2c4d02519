# The tree gadget and its post handler.
[tree]
[tree.post]
