# The paused notice, about box, help mode and layout views.
[shared.paused.info]
[shared.about]
[shared.help]
[shared.guide]
[shared.views]
[shared.views_list]
[shared.views_edit]
[shared.views_post]
