# The page frame, colour schemes, gadget buttons and navigation.
[system.skin_default]
[system.skins]
[system.skin_links]
[system.skin_tabs]
[system.skins.navigate]
[system.skins.publicaccess]
