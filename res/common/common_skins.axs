# The page frame, colour schemes, gadget buttons and navigation.
[system.skins]
# The skin draws each gadget of the frame and the page's warnings.
import web.tags
import system.skin_default
max_dismissed = 50
def style1(state, g, number):
    esc = web.tags.esc
    if number >= 3:
        print '<a name="' + system.skin_default.anchor(g['name'], state['session']['pd']['sid']) + '"></a>'
    caption = g.get('caption', '')
    if g.has_key('post'):
        web.tags.tag_form(state, g['post'], {'tags': 'form_' + g['name']})
    frame = state.get('colors', system.skin_default.schemes['default'])['gcaption-bg']
    if caption == '' or caption == '*':
        border = ' style="border: 1px solid ' + frame + ';"'
        if caption == '*':
            border = ''
        print '<div class="gcontent"' + border + '>'
        g['draw'](state, g, {})
        print '</div>'
    else:
        print '<table width="100%" cellspacing="0" cellpadding="2" border="0" style="border: 1px solid ' + frame + ';"><tr><td class="gcaption">' + esc(caption) + '</td></tr>'
        if g.get('visible', 0) <> 1:
            print '<tr><td class="gcontent">'
            g['draw'](state, g, {})
            print '</td></tr>'
        print '</table>'
    if g.has_key('post'):
        print '</form>'
# The skins by the user setting "skin"; one is all the agent has.
skins = {'style1': style1}
def gadget(state, g, number):
    name = state['session']['ud'].get('skin', 'style1')
    if not skins.has_key(name):
        name = 'style1'
    skins[name](state, g, number)
def dismissed(state):
    d = state['session']['sd'].get('dismissed', [])
    if type(d) <> 'ListType':
        return []
    return d
# The state's warnings the session has not dismissed, each with the link that dismisses it.
def warnings(state):
    esc = web.tags.esc
    gone = dismissed(state)
    shown = []
    for w in state.get('warnings', []):
        if str(w) not in gone:
            shown.append(str(w))
    if len(shown) == 0:
        return
    print '<div class="warnings"><b>Warnings...</b><br>'
    for w in shown:
        print esc(w) + ' ',
        # The warning's text stays in the page's link table; the link carries only its token.
        web.tags.tag_a(state, ['system.skins', 'dismiss', w], {'hint': 'Dismiss this warning'}, '[Dismiss]')
        print '<br>'
    print '</div>'
def dismiss(state):
    url = state['url']
    if len(url) < 5:
        return
    gone = dismissed(state)
    if url[4] not in gone:
        gone.append(url[4])
    while len(gone) > max_dismissed:
        gone = gone[1:]
    state['session']['sd']['dismissed'] = gone
[system.skin_links]
[system.skin_tabs]
[system.skins.navigate]
[system.skins.publicaccess]
