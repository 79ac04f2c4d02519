# Help panel texts; the program never registers this file.
[help]
[help.shared.menu]
