# Value markup per column style.
[format.strings]
[format.numbers]
[format.dates]
[format.flags]
[format.trees]
