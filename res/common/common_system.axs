# Sessions, the page call, tags, date masks, utilities and diagnostics pages.
[system.session]
# Anonymous sessions of the web pages: four parts kept in the global store, one key per session
# or page ("session_sd." + id), so one request reads only its own session.
letters = 'bcdfghjklmnpqrstvwxyz'
max_sessions = 1000
idle_seconds = 3600
max_pages = 50
def rstring(n):
    out = ''
    i = 0
    while i < n:
        out = out + rchoice(letters)
        i = i + 1
    return out
def now():
    return maketime(localtime())
def member(x, items):
    for y in items:
        if y == x:
            return 1
    return 0
def strip(text):
    i = 0
    n = len(text)
    while i < n and find(' \t', text[i]) >= 0:
        i = i + 1
    while n > i and find(' \t', text[n - 1]) >= 0:
        n = n - 1
    return text[i:n]
def fontsize(agent):
    # The first product version of the browser, or the one after "compatible; X ".
    size = 'x-small'
    rest = agent
    at = find(rest, '/')
    if at >= 0:
        v = rest[at + 1:at + 2]
        if v >= '5' and v <= '9':
            size = 'small'
    c = find(agent, 'compatible; ')
    if c >= 0:
        tail = agent[c + 12:]
        sp = find(tail, ' ')
        if sp >= 0:
            v = tail[sp + 1:sp + 2]
            if v >= '6' and v <= '9':
                size = 'small'
    return size
def user_defaults(state):
    agent = state['http'].get('user-agent:', 'Mozilla/4.0 (compatible; MSIE 5.0; Windows NT 5.0)')
    day = 86400
    dates = [('1 Day', day, 1, 'Day', {'color': '#000000'}), ('7 Days', 7 * day, 7, 'Day', {'color': '#000000'}), ('30 Days', 30 * day, 30, 'Day', {'color': '#008000'}), ('60 Days', 60 * day, 60, 'Day', {'color': '#4682B4'}), ('90 Days', 90 * day, 90, 'Day', {'color': '#800080'}), ('1 Year', 365 * day, 365, 'Day', {'color': '#DC143C'}), ('1 Year+', 0, 0, 'Day', {'color': '#515151'})]
    sizes = [('Small', 100 * 1024, 100, 'KB', {'color': '#000000'}), ('Medium', 1024 * 1024, 1, 'MB', {'color': '#008000'}), ('Large', 100 * 1024 * 1024, 100, 'MB', {'color': '#4682B4'}), ('Huge', 1024 * 1024 * 1024, 1, 'GB', {'color': '#DC143C'}), ('Massive', 0, 0, '', {'color': '#CC0000'})]
    return {'skin': 'style1', 'text_tabs': 1, 'fontsize': fontsize(agent), 'color_scheme': 'default', 'underline_links': 0, 'date_display': dates, 'size_display': sizes}
def ptoken(state):
    return state['session']['pd']['sid'] + rstring(5)
def forget(sid):
    sd = global_get('session_sd.' + sid, None)
    if sd <> None:
        for pid in sd.get('pids', []):
            global_delete('session_pd.' + pid)
    for part in ['sd', 'ud', 'vd']:
        global_delete('session_' + part + '.' + sid)
sweep_every = 50
def sweep(t):
    # The idle sessions go, then the oldest until there is room for the creations up to the next
    # sweep: the index never passes max_sessions.
    keys = global_execute('dict_keys', 'session_index')
    live = []
    for other in keys:
        seen = global_execute('dict_get', 'session_index', other, 0)
        if t - seen > idle_seconds:
            global_execute('dict_del', 'session_index', other)
            forget(other)
        else:
            live.append((seen, other))
    live.sort()
    room = max_sessions - sweep_every
    if room < 1:
        room = 1
    i = 0
    while len(live) - i >= room:
        global_execute('dict_del', 'session_index', live[i][1])
        forget(live[i][1])
        i = i + 1
def expire(before):
    # The day's change: every session last used before it goes with its pages, so yesterday's
    # links start new sessions.
    for sid in global_execute('dict_keys', 'session_index'):
        if global_execute('dict_get', 'session_index', sid, 0) < before:
            global_execute('dict_del', 'session_index', sid)
            forget(sid)
def admit(sid):
    # A sweep every sweep_every creations (not at each: it walks the whole index). The index
    # changes by single operations of the store, so two requests at once lose no entry.
    t = now()
    n = global_execute('inc', 'session_creates')
    if n >= global_get('session_next_sweep', 0):
        global_set('session_next_sweep', n + sweep_every)
        sweep(t)
    global_execute('dict_set', 'session_index', sid, t)
def create(state):
    sid = rstring(5)
    sd = {'cookie': rstring(64), 'accesstime': now(), 'sequence': 0, 'last_link': None, 'last_pid': '', 'disable_save': 0, 'pids': []}
    pd = {'sid': sid, 'pid': sid + rstring(5), 'navigation': [], 'link_lookup': {}, 'link_encode': {}, 'link_tokens': {}, 'secure_decodes': {}}
    state['session'] = {'sd': sd, 'ud': user_defaults(state), 'vd': {}, 'pd': pd}
    state['new_cookie'] = 1
    admit(sid)
def cookie_of(state):
    text = state['http'].get('cookie:', '')
    for piece in split(text, ';'):
        p = strip(piece)
        if p[0:6] == 'tfsid=':
            return p[6:]
    return ''
def load(state, pid):
    # Missing parts load empty; a session whose cookie the client does not send is not its own.
    sid = pid[0:5]
    sd = global_get('session_sd.' + sid, {})
    if len(sd) > 0:
        if cookie_of(state) <> sd['cookie']:
            raise SessionError, 'The session cookie does not match'
    state['session'] = {'sd': sd, 'ud': global_get('session_ud.' + sid, {}), 'vd': global_get('session_vd.' + sid, {}), 'pd': global_get('session_pd.' + pid, {})}
def save(state):
    s = state['session']
    sd = s['sd']
    pd = s['pd']
    if sd.get('disable_save', 0):
        return
    pid = pd['pid']
    sid = pd['sid']
    sd['last_pid'] = pid
    pids = sd.get('pids', [])
    if not member(pid, pids):
        pids.append(pid)
    while len(pids) > max_pages:
        global_delete('session_pd.' + pids[0])
        pids = pids[1:]
    sd['pids'] = pids
    global_execute('bulk_set', [('session_pd.' + pid, objectstrip(pd)), ('session_sd.' + sid, objectstrip(sd)), ('session_ud.' + sid, objectstrip(s['ud'])), ('session_vd.' + sid, objectstrip(s['vd']))])
    global_execute('dict_set', 'session_index', sid, now())
keep_child = ['parent', 'pid', 'sid', 'jid', 'report', 'module', 'scope', 'source', 'filter', 'options', 'drange', 'exception', 'navigation', 'subhead', 'progress_id', 'viewmode', 'navhead']
def init(state, name, heading):
    s = state['session']
    pd = s['pd']
    if not s['sd'].get('disable_save', 0):
        make = state.get('page', {}).get('make', '')
        if make == 'peer' or pd.get('name', '') == name:
            pd['pid'] = ptoken(state)
            pd['secure_decodes'] = {}
            for k in ['link_tokens', 'link_encode', 'heading']:
                if pd.has_key(k):
                    del pd[k]
            pd['pagetype'] = 'peer'
        else:
            old = pd.get('pid', '')
            for k in pd.keys():
                if not member(k, keep_child):
                    del pd[k]
            pd['parent'] = old
            pd['pid'] = ptoken(state)
            pd['windows'] = {}
            pd['pagetype'] = 'child'
    pd['name'] = name
    pd['heading'] = heading
    for k in ['link_lookup', 'link_encode', 'link_tokens', 'secure_decodes']:
        if not pd.has_key(k):
            pd[k] = {}
    import system.skin_default
    system.skin_default.init(state)
[system.page]
# One frame for every page: the gadget modules register their gadgets, then the frame prints.
import system.session
import skins.gadgets
def draw_page(state, name, heading, gadgets):
    pd = state['session']['pd']
    if heading == '' and pd.has_key('report_name'):
        heading = pd['report_name']
    if not state.has_key('page'):
        state['page'] = {}
    state['page']['heading'] = heading
    system.session.init(state, name, heading)
    overrides = state.get('overrides', {})
    if overrides.has_key('__page__'):
        for k in overrides['__page__'].keys():
            state['page'][k] = overrides['__page__'][k]
    state['add_gadget'] = skins.gadgets.add_gadget
    for entry in gadgets:
        # Only the modules of the page table: a name from outside never picks code.
        parts = split(entry, ':')
        fname = 'setup'
        if len(parts) > 1:
            fname = parts[1]
        state['module'](parts[0])[fname](state)
    import system.skin_default
    system.skin_default.draw(state)
    system.session.save(state)
[web.tags]
# Links and forms: every target is a token of the page's link tables.
def esc(text):
    t = str(text)
    t = join(split(t, '&'), '&amp;')
    t = join(split(t, '<'), '&lt;')
    t = join(split(t, '>'), '&gt;')
    t = join(split(t, '"'), '&quot;')
    return join(split(t, "'"), '&#39;')
def token_for(state, paths):
    pd = state['session']['pd']
    if len(paths) == 0:
        return ''
    lookup = pd['link_lookup']
    numbers = []
    for item in paths:
        if not lookup.has_key(item):
            lookup[item] = len(lookup) + 1
        numbers.append(str(lookup[item]))
    key = join(numbers, ' ')
    encode = pd['link_encode']
    if encode.has_key(key):
        return encode[key]
    tokens = pd['link_tokens']
    import system.session
    t = system.session.rstring(5)
    while tokens.has_key(t):
        t = system.session.rstring(5)
    tokens[t] = 1
    encode[key] = t
    return t
def decode(pd, token):
    # The path items a token stands for, or None.
    encode = pd.get('link_encode', {})
    for key in encode.keys():
        if encode[key] == token:
            lookup = pd.get('link_lookup', {})
            names = {}
            for item in lookup.keys():
                names[str(lookup[item])] = item
            items = []
            for n in split(key, ' '):
                items.append(names[n])
            return items
    return None
def target(state, paths):
    pd = state['session']['pd']
    return '/' + state['linkpath'] + '/' + pd['sid'] + '/' + pd['pid'][5:] + token_for(state, paths)
def tag_a(state, paths, extras, value):
    if state.get('media', 'web') <> 'web':
        print esc(value),
        return
    t = target(state, paths) + extras.get('ext', '')
    hint = extras.get('hint', '')
    if hint[0:4] == 'todo' and not global_get('_debug', 0):
        hint = ''
    more = extras.get('tags', '')
    if more <> '':
        more = ' ' + more
    if state.get('in_form', 0):
        print '<a href="javascript:postto(\'' + t + '\')" title="' + esc(hint) + '"' + more + '>' + value + '</a>',
    else:
        print '<a href="' + t + '" title="' + esc(hint) + '"' + more + '>' + value + '</a>',
def tag_post(state, gadget, action, extras, value):
    if gadget[0:1] == '$':
        import system.session
        key = system.session.rstring(5)
        state['session']['pd']['secure_decodes'][key] = action
        action = key
    print '<a href="javascript:postgadget(\'' + esc(gadget) + '\',\'' + esc(action) + '\')">' + value + '</a>',
def tag_img(state, paths, name, width, height, extras):
    align = extras.get('align', 'bottom')
    if align == 'center':
        align = 'middle'
    img = '<img src="' + state['options']['images_url'] + name + '" width="' + str(width) + '" height="' + str(height) + '" border="0" align="' + align + '" alt="">'
    if len(paths) > 0:
        tag_a(state, paths, extras, img)
    else:
        print img,
def tag_spacer(state, width, height):
    return '<img src="' + state['options']['images_url'] + 'dot.gif" width="' + str(width) + '" height="' + str(height) + '" alt="">'
def tag_form(state, paths, extras):
    if state.get('media', 'web') <> 'web':
        return
    name = 'mainform'
    if extras.has_key('tags'):
        name = extras['tags']
    print '<form method="POST" name="' + name + '" action="' + target(state, paths) + '">'
[system.skin_default]
# The frame: begin, header with the tabs, body areas with the gadgets, end.
import web.tags
import system.session
default_tabs = [{'name': 'Drives', 'module': 'menu.localdrives', 'modes': ['login']}, {'name': 'Status', 'module': 'menu.status', 'modes': ['login']}, {'name': 'Schedule', 'module': 'menu.schedule', 'modes': ['login']}, {'name': 'Capture', 'module': 'menu.capture', 'modes': ['login']}]
# The colour schemes by the user setting "color_scheme"; "browser" takes the system's colours.
schemes = {'default': {'body-bg': '#FFFFFF', 'body-fg': '#000000', 'body-button': '#000000', 'body-shadow': '#CCCCCC', 'gcaption-bg': '#336699', 'gcaption-fg': '#FFFFFF', 'gcaption-ln': 'red', 'gcontent-ln': 'darkblue', 'gcontent-hi': 'red', 'gshaded-fg': '#000000', 'gshaded-bg': '#BBBBBB', 'gshaded-hi': '#FF0000'}, 'browser': {'body-bg': 'window', 'body-fg': 'windowtext', 'body-button': 'buttontext', 'body-shadow': 'threedshadow', 'gcaption-bg': 'activecaption', 'gcaption-fg': 'captiontext', 'gcaption-ln': 'captiontext', 'gcontent-ln': 'highlight', 'gcontent-hi': 'highlight', 'gshaded-fg': 'menutext', 'gshaded-bg': 'menu', 'gshaded-hi': 'highlight'}}
def scheme(ud):
    name = ud.get('color_scheme', 'default')
    if not schemes.has_key(name):
        name = 'default'
    out = clone(schemes[name])
    if name == 'default' and ud.get('link_color', '') <> '':
        out['gcontent-ln'] = ud['link_color']
    return out
highlights = {'yellow': '#ffff66', 'green': '#99ff99', 'blue': '#A0FFFF', 'pink': '#ff9999', 'gray': '#cccccc'}
anchor_letters = {'0': 'b', '1': 'c', '2': 'd', '3': 'f', '4': 'v', '5': 'h', '6': 'w', '7': 'k', '8': 'z', '9': 'm', 'A': 'n', 'B': 'x', 'C': 'l', 'D': 'r', 'E': 's', 'F': 't'}
def anchor(name, sid):
    digest = upper(md5(name + sid))
    out = ''
    i = 0
    while i < 10:
        out = out + anchor_letters[digest[i:i + 1]]
        i = i + 1
    return out
def init(state):
    page = state['page']
    if not page.has_key('columns'):
        page['columns'] = 1
    page['draw_subhead'] = []
    state['gadgets'] = []
def larger(size):
    if size == 'x-small':
        return 'medium'
    if size == 'small':
        return 'large'
    return size
def begin(state):
    ud = state['session']['ud']
    sd = state['session']['sd']
    reply = ['HTTP/1.0 200 OK', 'Server: TFSRM/3.0', 'MIME-version: 1.0', 'Content-type: text/html; charset=UTF-8', 'Cache-control: no-cache', 'Expires: -1']
    if state.get('new_cookie', 0):
        reply.append('Set-Cookie: tfsid=' + sd['cookie'] + '; Path=/; HttpOnly; SameSite=Strict')
    for line in state.get('extra_http_headers', []):
        reply.append(line)
    state['reply'] = reply
    colors = scheme(ud)
    state['colors'] = colors
    state['separator'] = '<font color="' + colors['body-shadow'] + '">|</font>'
    state['style_lhs'] = 'background-color: #eeeeee; border: 1px solid silver;'
    state['style_footer'] = 'background-color: #eeeeee; border: 1px solid silver;'
    state['style_rhs'] = 'border: 1px solid silver;'
    size = state['page'].get('fontsize', ud.get('fontsize', 'x-small'))
    underline = 'none'
    if ud.get('underline_links', 0):
        underline = 'underline'
    hl = ud.get('highlight', 'yellow')
    hl = highlights.get(hl, hl)
    print '<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 4.01 Transitional//EN" "http://www.w3.org/TR/html4/loose.dtd">'
    print '<html><head>'
    head = state['page'].get('html_head', '')
    if head[0:1] == '*':
        parts = split(head[1:], ',')
        if len(parts) > 1 and system.session.strip(parts[1]) == 'redirect':
            wait = '5'
            if len(parts) > 2:
                wait = str(long(system.session.strip(parts[2])))
            print '<meta http-equiv="refresh" content="' + wait + '">'
    print '<title>' + web.tags.esc(state['page'].get('heading', '')) + '</title>'
    print '<script type="text/javascript">function postto(t){var f=document.forms["mainform"];f.action=t;f.submit();}function postgadget(g,a){var f=document.forms["mainform"];f.gadget.value=g;f.action.value=a;f.submit();}</script>'
    print '<style type="text/css">'
    print 'body, form { margin: 0px; } body { background-color: ' + colors['body-bg'] + '; color: ' + colors['body-fg'] + '; } body, td, p, div { font-size: ' + size + '; font-family: Verdana, sans-serif; }'
    print 'input, select { color: ' + colors['body-button'] + '; }'
    print 'a { color: ' + colors['gcontent-ln'] + '; text-decoration: ' + underline + '; } a:hover { color: ' + colors['gcontent-hi'] + '; }'
    print '.heading { font-weight: bold; font-size: ' + larger(size) + '; }'
    print '.gcaption { background-color: ' + colors['gcaption-bg'] + '; color: ' + colors['gcaption-fg'] + '; font-weight: bold; } .gcaption a { color: ' + colors['gcaption-ln'] + '; }'
    print '.gcontent { background-color: ' + colors['body-bg'] + '; color: ' + colors['body-fg'] + '; }'
    print '.gshaded { background-color: ' + colors['gshaded-bg'] + '; color: ' + colors['gshaded-fg'] + '; } .gshaded a:hover { color: ' + colors['gshaded-hi'] + '; }'
    print '.gtabs { background-color: ' + colors['gcaption-bg'] + '; color: ' + colors['gcaption-fg'] + '; }'
    print '.gtabs a { color: ' + colors['gcaption-fg'] + '; }'
    print '.red { color: #cc0000; } .highlight { background-color: ' + hl + '; }'
    print '</style></head>'
def header(state):
    pd = state['session']['pd']
    esc = web.tags.esc
    print '<body>'
    critical = global_get('_header_critical', '')
    if critical <> '':
        print '<div style="background-color: #cc0000; color: #ffffff;">' + esc(critical) + '</div>'
    warning = global_get('_header_warning', '')
    if warning <> '':
        print '<div style="background-color: #ffff66;">' + esc(warning) + '</div>'
    message = global_get('_header_message', '')
    if message <> '':
        print '<div>' + esc(message % global_get('_header_values', {})) + '</div>'
    tabs = global_get('tabs', default_tabs)
    modes = state['session']['sd'].get('tab_modes', ['login'])
    images = state['options']['images_url']
    print '<table width="100%" cellspacing="0" cellpadding="0" border="0" class="gtabs"><tr><td><table cellspacing="0" cellpadding="2" border="0"><tr>'
    for tab in tabs:
        shown = 0
        for m in tab.get('modes', ['login']):
            if system.session.member(m, modes):
                shown = 1
        if shown:
            print '<td valign="top"><img src="' + images + 'ctl_white.gif" width="4" height="5" alt=""></td><td class="gtabs">',
            web.tags.tag_a(state, [tab['module']], {'hint': tab.get('name', '')}, '<b>' + esc(tab.get('name', '')) + '</b>')
            print '</td><td valign="top"><img src="' + images + 'ctr_white.gif" width="4" height="5" alt=""></td>'
    print '</tr></table></td><td align="right"><img src="' + images + 'tf_tagline.gif" width="133" height="42" alt=""></td></tr></table>'
    print '<table width="100%" cellspacing="0" cellpadding="4" border="0"><tr><td class="heading">' + esc(state['page'].get('heading', '')) + '</td></tr></table>'
    nav = pd.get('navigation', [])
    here = (pd['pid'], state['page'].get('heading', ''))
    if pd.get('pagetype', '') == 'peer' and len(nav) > 0:
        nav[len(nav) - 1] = here
    else:
        nav.append(here)
    while len(nav) > 20:
        nav = nav[1:]
    pd['navigation'] = nav
    if len(nav) >= 2:
        prev = nav[len(nav) - 2]
        title = prev[1]
        dash = find(title, '-')
        if dash >= 0:
            title = title[0:dash]
        print '<div>[ Return to <a href="/' + state['linkpath'] + '/' + prev[0][0:5] + '/' + prev[0][5:] + '">' + esc(title) + '</a> ]</div>'
    post = state['page'].get('post', None)
    if post <> None:
        web.tags.tag_form(state, post.get('submit', []), {})
        print '<input type="hidden" name="gadget" value=""><input type="hidden" name="action" value="">'
        state['in_form'] = 1
    for f in state['page'].get('draw_subhead', []):
        f(state)
    if state.has_key('message'):
        print '<table cellpadding="6"><tr><td style="border: 2px solid #cc0000;">' + state['message'] + '</td></tr></table>'
def area(state, gadgets, pos):
    chosen = []
    for g in gadgets:
        if g.get('pos', 'body') == pos:
            chosen.append(g)
    return chosen
def body(state):
    import skins.gadgets
    import system.skins
    gadgets = []
    for g in state['gadgets']:
        if g.get('visible', 0) <> 2:
            gadgets.append(g)
    columns = state['page'].get('columns', 1)
    opts = state['session']['vd'].get(state['session']['pd']['name'], {}).get('__page__', {})
    columns = opts.get('columns', columns)
    number = 0
    layout = [['above']]
    if columns == 2:
        layout.append(['left', 'body'])
    elif columns == 3:
        layout.append(['left', 'body', 'right'])
    else:
        layout.append(['body'])
    layout.append(['below'])
    for row in layout:
        print '<table width="100%" cellspacing="4" cellpadding="0" border="0"><tr>'
        for pos in row:
            width = '100%'
            if pos == 'left':
                width = str(state['page'].get('lwidth', 25)) + '%'
            if pos == 'right':
                width = str(state['page'].get('rwidth', 20)) + '%'
            print '<td valign="top" width="' + width + '">'
            for g in skins.gadgets.ordered(area(state, gadgets, pos)):
                number = number + 1
                system.skins.gadget(state, g, number)
            print '</td>'
        print '</tr></table>'
def end(state):
    pd = state['session']['pd']
    esc = web.tags.esc
    if pd.has_key('filter') or pd.has_key('drange'):
        print '<div style="' + state['style_footer'] + '">' + esc(pd.get('filter', '')),
        dr = pd.get('drange', None)
        if type(dr) <> 'ListType' and type(dr) <> 'TupleType':
            dr = []
        if len(dr) >= 2:
            # The range as (first, last) times; its length in whole days.
            days = long(float(dr[1] - dr[0]) / float(86400))
            unit = 'Days'
            if days == 1:
                unit = 'Day'
            print '<br>' + esc('%D ... %D  ( %,I ' % (dr[0], dr[1], days) + unit + ' )'),
        print '</div>'
    import system.skins
    system.skins.warnings(state)
    if state.get('in_form', 0):
        print '</form>'
        state['in_form'] = 0
    print '</body></html>'
def draw(state):
    pd = state['session']['pd']
    if pd.has_key('custom_draw'):
        state['module'](pd['custom_draw'])['custom_draw'](state)
        return
    begin(state)
    header(state)
    body(state)
    end(state)
[date_formaing]
# A time (seconds) through a mask, local time: "yyyy" "yy" years; "mmmm" "mmm" "mm" "m" months
# (name, short name, two digits, digits); "dddd" "ddd" week days (name, short name), "dd" "d"
# days; "HH" "H" hours of 24, "hh" "h" hours of 12; "nn" minutes; "ss" seconds; "AM/PM" or
# "am/pm". Anything else is copied.
months = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September', 'October', 'November', 'December']
days = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday']
codes = ['yyyy', 'yy', 'mmmm', 'mmm', 'mm', 'm', 'dddd', 'ddd', 'dd', 'd', 'HH', 'H', 'hh', 'h', 'nn', 'ss', 'AM/PM', 'am/pm']
def two(n):
    if n < 10:
        return '0' + str(n)
    return str(n)
def field(code, t, day):
    hour12 = t[3] % 12
    if hour12 == 0:
        hour12 = 12
    if code == 'yyyy':
        return str(t[0])
    if code == 'yy':
        return two(t[0] % 100)
    if code == 'mmmm':
        return months[t[1] - 1]
    if code == 'mmm':
        return months[t[1] - 1][0:3]
    if code == 'mm':
        return two(t[1])
    if code == 'm':
        return str(t[1])
    if code == 'dddd':
        return days[day]
    if code == 'ddd':
        return days[day][0:3]
    if code == 'dd':
        return two(t[2])
    if code == 'd':
        return str(t[2])
    if code == 'HH':
        return two(t[3])
    if code == 'H':
        return str(t[3])
    if code == 'hh':
        return two(hour12)
    if code == 'h':
        return str(hour12)
    if code == 'nn':
        return two(t[4])
    if code == 'ss':
        return two(t[5])
    noon = 'AM'
    if t[3] >= 12:
        noon = 'PM'
    if code == 'am/pm':
        return lower(noon)
    return noon
def execute_mask(when, mask):
    t = localtime(when)
    day = weekday(t)
    out = ''
    i = 0
    while i < len(mask):
        found = ''
        for c in codes:
            if found == '' and mask[i:i + len(c)] == c:
                found = c
        if found == '':
            out = out + mask[i:i + 1]
            i = i + 1
        else:
            out = out + field(found, t, day)
            i = i + len(found)
    return out
[common.utils]
# CSV lines (fields separated by commas, a field in double quotes may hold commas and doubled
# quotes) and blanks.
def strip(text):
    i = 0
    n = len(text)
    while i < n and find(' \t\r\n', text[i:i + 1]) >= 0:
        i = i + 1
    while n > i and find(' \t\r\n', text[n - 1:n]) >= 0:
        n = n - 1
    return text[i:n]
def csv_split(line):
    fields = []
    current = ''
    quoted = 0
    i = 0
    n = len(line)
    while i < n:
        c = line[i:i + 1]
        if quoted:
            if c == '"':
                if line[i + 1:i + 2] == '"':
                    current = current + '"'
                    i = i + 1
                else:
                    quoted = 0
            else:
                current = current + c
        elif c == '"':
            quoted = 1
        elif c == ',':
            fields.append(current)
            current = ''
        elif c <> '\r' and c <> '\n':
            current = current + c
        i = i + 1
    fields.append(current)
    return fields
def csv_load(name):
    f = open(name)
    lines = f.readlines()
    f.close()
    rows = []
    for line in lines:
        if strip(line) <> '':
            rows.append(csv_split(line))
    return rows
[run_diagnostics.edecode]
[diagnostics.errors]
[shared.session.cleanup]
[threads.session_cleanup]
return
