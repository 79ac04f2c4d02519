# The agent's web handlers, error page and tabs.
[web.initial]
# Only a web request brings a state; an import alone draws nothing.
has_state = 1
try:
    s = state
except NameError:
    has_state = 0
if has_state:
    import web.initial.setup
    web.initial.setup.main(state)
[web.initial.setup]
import server_comms
import system.session
import system.page
import web.tags
def module(name):
    # The page modules a request may reach, imported when first named: links and chains name
    # only these, so a name from outside never picks code.
    if name == 'menu.localdrives':
        import menu.localdrives
        return {'main': menu.localdrives.main, 'setup': menu.localdrives.setup, 'graph': menu.localdrives.graph}
    if name == 'menu.status':
        import menu.status
        return {'main': menu.status.main, 'setup': menu.status.setup}
    if name == 'menu.schedule':
        import menu.schedule
        return {'main': menu.schedule.main, 'setup': menu.schedule.setup, 'refresh': menu.schedule.refresh}
    if name == 'menu.capture':
        import menu.capture
        return {'main': menu.capture.main, 'setup': menu.capture.setup, 'capture': menu.capture.capture}
    if name == 'web.error':
        import web.error
        return {'main': web.error.main, 'setup': web.error.setup}
    if name == 'shared.paused.info':
        import shared.paused.info
        return {'setup': shared.paused.info.setup}
    if name == 'chart.links':
        import chart.links
        return {'edit_show': chart.links.edit_show, 'edit_hide': chart.links.edit_hide, 'sortby': chart.links.sortby, 'window': chart.links.window}
    if name == 'chart.edit':
        import chart.edit
        return {'apply': chart.edit.apply}
    if name == 'system.skins':
        import system.skins
        return {'dismiss': system.skins.dismiss}
    raise KeyError, name
def complete(state):
    state['module'] = module
    state['draw_page'] = system.page.draw_page
    state['tag_a'] = web.tags.tag_a
    state['tag_img'] = web.tags.tag_img
    state['tag_form'] = web.tags.tag_form
    state['tag_post'] = web.tags.tag_post
    state['tag_spacer'] = web.tags.tag_spacer
    state['locks'] = {}
    state['temp'] = {}
    options = global_get('session_options', {})
    primary = global_get('options', {}).get('primary', '127.0.0.1:80')
    if primary[0:7] <> 'http://' and primary[0:8] <> 'https://':
        primary = 'http://' + primary
    # The pages refer to the primary's pictures: never with the address's user and password.
    primary = server_comms.shown_url(primary)
    options['classes_url'] = primary + '/classes/'
    options['images_url'] = primary + '/images/'
    state['options'] = options
def fresh(state):
    system.session.create(state)
    state['session']['sd']['accesstime'] = system.session.now()
    module('menu.localdrives')['main'](state)
def main(state):
    url = state['url']
    if len(url) > 0 and url[len(url) - 1] == 'favicon.ico':
        return
    complete(state)
    fresh(state)
[web.session]
import web.initial.setup
import system.session
import web.tags
import web.error
def run(state, module, function):
    state['module'](module)[function](state)
    count = 0
    while state.has_key('chainto'):
        target = state['chainto']
        del state['chainto']
        count = count + 1
        if count > 20:
            raise RuntimeError, 'Too many chained pages'
        parts = split(target, ':')
        fname = 'main'
        if len(parts) > 1:
            fname = parts[1]
        state['module'](parts[0])[fname](state)
def cycle(state):
    url = state['url']
    if len(url) < 3:
        web.initial.setup.fresh(state)
        return
    name = url[2]
    dot = find(name, '.')
    if dot >= 0:
        name = name[0:dot]
    token = url[1] + name
    if len(token) <> 10 and len(token) <> 15:
        web.initial.setup.fresh(state)
        return
    state['url'] = [url[0], token]
    state['token'] = token
    try:
        state['locks']['session'] = lock('user_session', token[0:5], 0)
    except:
        pass
    try:
        system.session.load(state, token[0:10])
        if len(token) == 15:
            pd = state['session']['pd']
            items = web.tags.decode(pd, token[10:15])
            if items == None:
                if len(pd) == 0:
                    raise KeyError, token
            else:
                for item in items:
                    state['url'].append(item)
    except:
        web.initial.setup.fresh(state)
        return
    sd = state['session']['sd']
    if sd.has_key('sequence'):
        sd['sequence'] = sd['sequence'] + 1
    sd['accesstime'] = system.session.now()
    if global_get('server_paused', 0):
        state['session']['pd']['name'] = 'shared.paused.info'
        state['draw_page'](state, 'shared.paused.info', 'Server Has Been Paused...', ['shared.paused.info'])
        return
    pd = state['session']['pd']
    link = [token, state['post']]
    if sd.get('last_link', None) == link and state['http'].get('type', '') == 'POST':
        last = global_get('session_pd.' + sd.get('last_pid', ''), None)
        if last <> None:
            state['session']['pd'] = last
        run(state, state['session']['pd']['name'], 'main')
        return
    sd['last_link'] = link
    if pd.has_key('subhead'):
        del pd['subhead']
    url = state['url']
    if len(url) >= 4:
        run(state, url[2], url[3])
    elif len(url) == 3:
        run(state, url[2], 'main')
    else:
        run(state, pd['name'], 'main')
    if len(state['reply']) == 0:
        # A link handler that draws nothing returns to its page.
        run(state, state['session']['pd']['name'], 'main')
has_state = 1
try:
    s = state
except NameError:
    has_state = 0
if has_state:
    web.initial.setup.complete(state)
    try:
        cycle(state)
    except Exception, e:
        web.error.report(state, e.details)
[web.error]
import web.tags
import system.session
def setup(state):
    # The page's title is the heading already: the gadget has no caption of its own.
    state['add_gadget'](state, 'error', draw, {'pos': 'body', 'caption': ''})
def trusted(state):
    # Backtraces and dumps show the program's insides: loopback peers or "_debug" only.
    peer = state['http'].get('peer', '')
    if peer[0:4] == '127.' or peer == '::1':
        return 1
    if global_get('_debug', 0):
        return 1
    return 0
def draw(state, layout, helpers):
    esc = web.tags.esc
    d = state['session']['pd'].get('exception', {})
    if type(d) <> 'DictType':
        d = {'raised': str(d)}
    print '<p><b>' + esc(d.get('raised', '')) + '</b></p>'
    print '<pre>' + esc(d.get('decode', '')) + '</pre>'
    if not trusted(state):
        return
    print '<table cellpadding="2" cellspacing="1">'
    for entry in d.get('backtrace', []):
        lines = split(str(entry), '\n')
        while len(lines) < 4:
            lines.append('')
        print '<tr><td bgcolor="#dddddd">' + esc(lines[0]) + '</td><td bgcolor="#dddddd">' + esc(lines[1]) + '</td><td bgcolor="#dddddd">[ ' + esc(lines[2]) + ' ]</td></tr>'
        print '<tr><td colspan="3"><b>' + esc(lines[3]) + '</b></td></tr>'
    print '</table>'
    # A back-frame: its caption, then each variable's name and its value dumped as it nests.
    for frame in d.get('backframe', []):
        text = split(str(frame), '\n')
        print '<p><b>' + esc(text[0]) + '</b>',
        for line in text[1:]:
            at = find(line, ' = ')
            if at < 0:
                print '<br>' + esc(line),
            else:
                print '<br><font color="blue">' + esc(line[0:at]) + '</font> = ' + dump(line[at + 3:]),
        print '</p>'
    for part in ['strings', 'numbers']:
        values = d.get(part, {})
        for k in values.keys():
            print esc(k) + ' = ' + esc(values[k]) + '<br>'
    words = []
    for w in d.get('cpustack', []):
        words.append(str(w))
    print '<p>' + esc(join(words, ' ')) + '</p>'
# A value's text as the stack capture made it (containers nest, strings quoted, "..." where it was
# cut) drawn nested: each entry of a container on a line of its own, indented, keys in bold.
closers = {'{': '}', '[': ']', '(': ')'}
def dump(text):
    out = []
    at = dump_value(text, 0, out)
    if at < len(text):
        out.append(web.tags.esc(text[at:]))
    return join(out, '')
def dump_value(text, at, out):
    esc = web.tags.esc
    n = len(text)
    if at >= n:
        return at
    c = text[at]
    if closers.has_key(c):
        close = closers[c]
        out.append(esc(c) + '<div style="margin-left: 2em">')
        at = at + 1
        first = 1
        while at < n and text[at:at + 1] <> close:
            if text[at:at + 3] == '...':
                if text[at + 3:at + 4] <> close:
                    # Cut here: the rest of the value is not in the text.
                    out.append('...</div>')
                    return n
                # Nested too deep to be shown.
                out.append('...')
                at = at + 3
            else:
                if not first:
                    out.append('<br>')
                first = 0
                if c == '{':
                    key = []
                    at = dump_value(text, at, key)
                    out.append('<b>' + join(key, '') + '</b>')
                    if text[at:at + 2] == ': ':
                        out.append(': ')
                        at = at + 2
                start = at
                at = dump_value(text, at, out)
                if at == start:
                    # Nothing this reader knows: the rest as it stands.
                    out.append(esc(text[at:]) + '</div>')
                    return n
                if text[at:at + 2] == ', ':
                    out.append(',')
                    at = at + 2
        out.append('</div>' + esc(close))
        return at + 1
    if c == "'":
        # A quote inside a string is not escaped: the string ends at a quote that a separator follows.
        j = at + 1
        while j < n:
            if text[j] == "'":
                if j + 1 == n or find(',:}])', text[j + 1:j + 2]) >= 0:
                    out.append(esc(text[at:j + 1]))
                    return j + 1
            j = j + 1
        out.append(esc(text[at:]))
        return n
    j = at
    while j < n and find(',:}])', text[j:j + 1]) < 0 and text[j:j + 3] <> '...':
        j = j + 1
    out.append(esc(text[at:j]))
    return j
def main(state):
    interpreter print reset
    for k in ['custom_draw', 'lastlink']:
        if state['session']['pd'].has_key(k):
            del state['session']['pd'][k]
    state['draw_page'](state, 'web.error', 'Melvarin Error Reporting System', ['web.error'])
def report(state, details):
    # The failure of a page: queued for the diagnostics, then drawn in place of the page.
    global_qpush('diagnostics_exceptions', {'time': system.session.now(), 'details': details})
    if not state.has_key('session'):
        system.session.create(state)
    elif not state['session']['pd'].has_key('sid'):
        token = state.get('token', '')
        if len(state['session']['sd']) > 0 and len(token) >= 10:
            # A session of this client whose page is unknown: the error page belongs to it.
            state['session']['pd'] = {'sid': token[0:5], 'pid': token[0:10]}
        else:
            system.session.create(state)
    state['session']['pd']['exception'] = details
    main(state)
[menu.localdrives]
def main(state):
    s = state['session']['pd']
    state['session']['pd'] = {'pid': s['pid'], 'sid': s['sid'], 'name': 'menu.localdrives'}
    state['page'] = {'fontsize': 'x-small', 'columns': 1, 'make': 'peer'}
    state['draw_page'](state, 'menu.localdrives', 'DUV Agent on ' + machine(), ['menu.localdrives'])
def machine():
    try:
        f = open('/proc/sys/kernel/hostname')
        lines = f.readlines()
        f.close()
    except:
        return 'localhost'
    if len(lines) == 0:
        return 'localhost'
    return split(lines[0], '\n')[0]
def footer(state, layout):
    pass
def setup(state):
    style = {'module': 'menu.localdrives', 'width': '100%', 'height': 400, 'sort': [('Drive', 'A')], 'limit': 0, 'axislines': 1, 'displaylegend': 'yes', 'axis': {'x1': {'lookup': 'Drive'}, 'y1': {'datatype': 'byte'}}, 'series': [{'style': 'bar', 'source': 'Capacity'}, {'style': 'bar', 'source': 'Available'}], 'title': 'Local Drives'}
    import chart
    state['add_gadget'](state, 'drives', draw, {'pos': 'body', 'caption': '*', 'style': style})
def draw(state, layout, helpers):
    import chart
    chart.draw(state, layout, {'footer_left': footer})
def graph(state, layout):
    columns = [{'name': 'Drive', 'show': 'Drive', 'type': 'String'}, {'name': 'Capacity', 'show': 'Total Size', 'type': 'I64', 'style': 'bytes'}, {'name': 'Available', 'show': 'Free Space', 'type': 'I64', 'style': 'bytes'}]
    rows = []
    # Every volume once, the volumes mounted in folders among them.
    for d in drive_list(1):
        try:
            size = drive_size(d)
            rows.append([d, size['capacity'], size['available']])
        except:
            pass
    return [columns, rows, {}]
[menu.status]
import web.tags
def main(state):
    s = state['session']['pd']
    state['session']['pd'] = {'pid': s['pid'], 'sid': s['sid'], 'name': 'menu.status'}
    state['page'] = {'flags': ['nolayout'], 'make': 'peer'}
    state['draw_page'](state, 'menu.status', 'Program Status', ['menu.status'])
def setup(state):
    state['add_gadget'](state, 'status', draw, {'pos': 'body', 'caption': '*', 'flags': ['noclone', 'nodel', 'nomove']})
def two(n):
    if n < 10:
        return '0' + str(n)
    return str(n)
def stamp(t):
    lt = localtime(t)
    return str(lt[0]) + '-' + two(lt[1]) + '-' + two(lt[2]) + ' ' + two(lt[3]) + ':' + two(lt[4]) + ':' + two(lt[5])
def decode(message):
    decodes = global_get('imonitor_decodes', {})
    cls = message.get('class', '')
    if decodes.has_key(cls):
        try:
            return decodes[cls]['text'] % message
        except:
            pass
    return repr(message)
# The folder being scanned and the file in it, with the separator of the folder's own form
# (NetWare paths use "\\").
def joined(folder, name):
    if name == '' or folder == '':
        return folder + name
    last = folder[len(folder) - 1]
    if last == '/' or last == '\\':
        return folder + name
    if find(folder, '/') < 0 and find(folder, '\\') >= 0:
        return folder + '\\' + name
    return folder + '/' + name
def draw(state, layout, helpers):
    esc = web.tags.esc
    sep = state['separator']
    path = global_get('scan_path_name', '')
    print '<table width="100%" cellpadding="4" cellspacing="0">'
    if path == '':
        print '<tr><td colspan="2"><b>Scanner Idle</b></td></tr>'
    else:
        print '<tr><td colspan="2"><b>Scanner Active on ' + esc(global_get('scan_disk_name', path)) + '</b><br>'
        print '<b>%,i</b>' % global_get('scan_path_counter', 0) + ' Paths ' + sep + ' <b>%,i</b>' % global_get('scan_file_counter', 0) + ' Files ' + sep + ' <b>%,i</b>' % global_get('scan_user_counter', 0) + ' Users<br>'
        print 'Scanning: ' + esc(joined(path, global_get('scan_file_name', ''))) + '</td></tr>'
    print '<tr><td colspan="2"><b>Transfer Idle</b></td></tr>'
    # The history is a global queue: (entries by number, first number, next number, length kept).
    history = global_get('imonitor_history', ({}, 0, 0, 50))
    entries = history[0]
    first = history[1]
    i = history[2]
    while i > first:
        i = i - 1
        if entries.has_key(i):
            m = entries[i]
            text = esc(decode(m))
            text = join(split(text, '\n'), '<br>')
            print '<tr><td class="gshaded" nowrap>' + stamp(m.get('time', 0)) + '</td><td width="100%">' + text + '</td></tr>'
    print '</table>'
[menu.schedule]
import web.tags
import system.session
days = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat']
def main(state):
    s = state['session']['pd']
    message = s.get('schedule_message', None)
    state['session']['pd'] = {'pid': s['pid'], 'sid': s['sid'], 'name': 'menu.schedule'}
    if message <> None:
        state['message'] = message
    state['page'] = {'make': 'peer'}
    import menu.localdrives
    state['draw_page'](state, 'menu.schedule', 'DUV Agent on ' + menu.localdrives.machine(), ['menu.schedule'])
def setup(state):
    state['add_gadget'](state, 'schedule', draw, {'pos': 'body', 'caption': '*'})
# Days are a list of day numbers, 0 Sunday, as the schedule test and the tray read them.
def has_day(d, n):
    if type(d) <> 'ListType' and type(d) <> 'TupleType':
        return 0
    for x in d:
        if x == n:
            return 1
    return 0
def field(record, at, name):
    i = at[name]
    if i < 0 or i >= len(record):
        return ''
    return record[i]
# The drives the record selects when it includes this machine, by the schedule's own rules.
def targets_of(record, at):
    import task.process_schedule
    import server_comms
    out = []
    if task.process_schedule.machine_included(field(record, at, 'servers'), hostos('name'), {}):
        for d in drive_list():
            if d <> 'NSS_ADMIN' and server_comms.included(str(field(record, at, 'volumes')), d):
                out.append(web.tags.esc(d))
    out.sort()
    return out
def draw_record(state, n, record, at):
    esc = web.tags.esc
    print '<table cellpadding="2"><tr><td colspan="2"><b>' + str(n) + '.</b></td></tr>'
    print '<tr><td>When</td><td>' + esc(str(field(record, at, 'time'))),
    d = field(record, at, 'days')
    i = 0
    while i < 7:
        pic = 'checkn.gif'
        if has_day(d, i):
            pic = 'checky.gif'
        web.tags.tag_img(state, [], pic, 13, 13, {})
        print days[i],
        i = i + 1
    print '</td></tr>'
    print '<tr><td>Servers</td><td>' + esc(str(field(record, at, 'servers'))) + '</td></tr>'
    print '<tr><td>Volumes</td><td>' + esc(str(field(record, at, 'volumes'))) + '</td></tr>'
    print '<tr><td>Targets</td><td>' + join(targets_of(record, at), ' <b>|</b> ') + '</td></tr></table>'
def draw_schedule(state, schedule):
    import task.process_schedule
    # "agent_schedule" is [columns, records, extras]; columns are found by lower-cased name.
    at = {}
    for name in ['time', 'days', 'servers', 'volumes']:
        at[name] = task.process_schedule.column(schedule[0], name)
    n = 0
    for record in schedule[1]:
        n = n + 1
        # A `continue` would not end the pass: a record that is no list is simply not drawn.
        if type(record) == 'ListType' or type(record) == 'TupleType':
            draw_record(state, n, record, at)
def draw(state, layout, helpers):
    schedule = global_get('agent_schedule', None)
    if type(schedule) <> 'ListType' or len(schedule) < 2:
        print '<p>This agent has not been able to contact the primary server to download its schedule.</p>'
    else:
        # A schedule that cannot be drawn still leaves the button that fetches a new one.
        try:
            draw_schedule(state, schedule)
        except Exception, e:
            print '<p class="red">The stored schedule cannot be shown: ' + web.tags.esc(str(e)) + '</p>'
    web.tags.tag_form(state, ['menu.schedule', 'refresh'], {})
    print '<input type="submit" name="check" value="Check Schedule"></form>'
def refresh(state):
    pd = state['session']['pd']
    key = 'schedule_hash_' + global_get('platform', '')
    before = str(global_get(key, ''))
    started = timer()
    try:
        import task.download_config
        task.download_config.main()
        import drive_config
        drive_config.refresh(global_get('options', {}))
        change = 'There were no changes detected.'
        if str(global_get(key, '')) <> before:
            change = 'The updated schedule has been saved.'
        pd['schedule_message'] = 'The schedule was downloaded successfully.  ' + change + '  The primary server responded in %.2f seconds.' % timer(started)
    except Exception, e:
        # Socket failures with a known code are raised under its name ("WSAECONNREFUSED").
        # The printed form: the class and the decoded text (the details' own repr would carry
        # every frame's variables).
        raised = str(e.details.get('raised', ''))
        text = web.tags.esc(raised + ': ' + str(e))
        if raised == 'SocketError' or raised[0:3] == 'WSA':
            pd['schedule_message'] = 'Sorry, the primary server was not able to be contacted.  ( ' + text + ' ) '
            state['chainto'] = 'menu.schedule'
            return
        import web.error
        if web.error.trusted(state):
            lines = []
            # Each entry: file, function, line and statement.
            for b in e.details.get('backtrace', []):
                lines.append(join(split(web.tags.esc(str(b)), '\n'), ' &nbsp; '))
            text = text + '<br>' + join(lines, '<br>')
        pd['schedule_message'] = text
    state['chainto'] = 'menu.schedule'
[menu.capture]
import web.tags
def main(state):
    s = state['session']['pd']
    queued = s.get('capture_message', None)
    state['session']['pd'] = {'pid': s['pid'], 'sid': s['sid'], 'name': 'menu.capture'}
    if queued <> None:
        state['message'] = queued
    state['page'] = {'make': 'peer'}
    import menu.localdrives
    state['draw_page'](state, 'menu.capture', 'DUV Agent on ' + menu.localdrives.machine(), ['menu.capture'])
def setup(state):
    state['add_gadget'](state, 'capture', draw, {'pos': 'body', 'caption': '*'})
def drives():
    out = []
    for d in drive_list():
        out.append(d)
    out.sort()
    return out
def volume(filers, drive):
    if filers.has_key(drive):
        return ' &nbsp;<i>/vol/' + web.tags.esc(filers[drive]) + '</i>'
    return ''
def draw(state, layout, helpers):
    esc = web.tags.esc
    options = global_get('options', {})
    order = drives()
    state['session']['pd']['drive_decodes'] = order
    # A filer share's volume, as the drive configuration found it (share root -> volume).
    filers = global_get('filer_paths', {})
    if type(filers) <> 'DictType':
        filers = {}
    if options.get('nocapture', 0):
        for d in order:
            print esc(d) + volume(filers, d) + '<br>'
        return
    web.tags.tag_form(state, ['menu.capture', 'capture'], {})
    print 'Select the drives to capture and send to the primary server.<br><br>'
    n = 0
    for d in order:
        print '<input type="checkbox" name="drive_' + str(n) + '" value="1"> ' + esc(d) + volume(filers, d) + '<br>'
        n = n + 1
    print '<br><input type="checkbox" name="users" value="1"> Collect file ownership information<br><br>'
    print '<input type="submit" name="capturenow" value="Capture Now"></form>'
def capture(state):
    options = global_get('options', {})
    pd = state['session']['pd']
    post = state['post']
    if options.get('nocapture', 0):
        state['chainto'] = 'menu.capture'
        return
    order = pd.get('drive_decodes', [])
    scan = {}
    for k in ['users', 'msdoc', 'streams', 'kelvo', 'snapshot', 'links']:
        if post.get(k, '') == '1':
            scan[k] = 1
    for k in ['junctions', 'nodacls']:
        if options.get(k, 0):
            scan[k] = 1
    import axo.threadpool
    pool = axo.threadpool.instance
    queued = 0
    for k in post.keys():
        if k[0:6] == 'drive_' and post[k] == '1':
            digits = k[6:]
            ok = 1
            if len(digits) == 0 or len(digits) > 3:
                ok = 0
            i = 0
            while i < len(digits):
                if find('0123456789', digits[i:i + 1]) < 0:
                    ok = 0
                i = i + 1
            if ok:
                n = long(digits)
                if n < len(order):
                    pool.schedule('scan', 'scanner.scan', {'device': order[n], 'options': clone(scan), 'platform': ''})
                    queued = queued + 1
    pd['capture_message'] = str(queued) + ' drive(s) queued for capture.'
    state['chainto'] = 'menu.capture'
