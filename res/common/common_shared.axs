# The paused notice, about box, help mode and layout views.
[shared.paused.info]
def setup(state):
    state['add_gadget'](state, 'paused', draw, {'pos': 'body', 'caption': 'Server Has Been Paused...'})
def draw(state, layout, helpers):
    print '<p>This server has been paused...</p>'
[shared.about]
[shared.help]
[shared.guide]
[shared.views]
[shared.views_list]
[shared.views_edit]
[shared.views_post]
