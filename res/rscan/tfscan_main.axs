# The remote scanner's wizard: start-up, the page state machine, the configuration file, scan
# jobs, upload and the event log. The pages and discovery jobs are in tfscan_pages.axs.
# Every event and job runs in a fresh interpreter: all state lives in the global store.
# This edition has no operator precedence: expressions are worked left to right, one at a time.
[system.commandline]
import xml_config
settings = {}
packages = []
status = xml_config.xml_load(settings, packages, 'tfrscan.xml')
if settings.get('revision', '') <> '3':
    if status == 'bad':
        # Kept for a look before the fresh file replaces it.
        if xml_config.keep_bad('tfrscan.xml'):
            global_execute('list_append', 'scanner_log', 'tfrscan.xml could not be read; it was kept as tfrscan.xml.bad and a new tfrscan.xml was written.\n')
    try:
        xml_config.xml_save(settings, packages, 'tfrscan.xml')
    except Exception, e:
        global_execute('list_append', 'scanner_log', 'tfrscan.xml could not be written: ' + str(e) + '\n')
global_set('settings', settings)
global_set('packages', packages)
[system.startup]
import axo.threadpool
netware_ok = 0
try:
    if str(application('NetWare', 'NWCallsInit')) == '1':
        netware_ok = 1
except Exception, e:
    netware_ok = 0
global_set('_netware_ok', netware_ok)
windows_ok = 1
version = join(split(join(split(str(hostos('version')), '('), ' '), ')'), ' ')
for word in split(version, ' '):
    if word == '95' or word == '98' or word == 'Millenium':
        windows_ok = 0
global_set('_windows_ok', windows_ok)
if windows_ok <> 1 and netware_ok <> 1:
    application('MessageBox', 'The scanning program must be run on Windows NT or Windows 95/98 with the Novell Client to operate.', 'Unsupported Workstation', ['MBOK', 'ICONSTOP'])
    application('Exit')
    return
decodes = {}
decodes['tfrscan_execute'] = {'text': '%(hostname)s is executing the "%(package)s" package.'}
decodes['tfrscan_done'] = {'text': '%(hostname)s completed the scan of %(unc)s in %(seconds)s seconds.'}
decodes['tfrscan_upload'] = {'text': '%(hostname)s completed the upload of %(unc)s at %(kbs)i KB/s.'}
decodes['tfrscan_slowds'] = {'text': '%(hostname)s has waited more than 30 seconds on file:\n%(filename)s\n%(userid)s', 'level': 1}
decodes['tfrscan_exception'] = {'text': '%(hostname)s has recorded an internal exception:\n%(decode)s', 'level': 2}
global_set('imonitor_decodes', decodes)
global_set('back_states', [])
global_set('back_exclude', [])
global_set('active_packages', {})
pool = axo.threadpool.instance
for queue in ['clock', 'scan', 'upload', 'imonitor', 'worker']:
    pool.setqueue(queue, 'normal', 1)
pool.setworkers(4)
[dispatch]
import dispatch_event
dispatch_event.main(event)
[dispatch_event]
# The page state machine: a page's dispatch names the next page, which gets the same event.
def run(event):
    event['previous_state'] = global_get('current_state', '')
    event['current_state'] = global_get('current_state', 'start')
    going = 1
    while going:
        state = event['current_state']
        global_set('current_state', state)
        page = import_page(state)
        following = page.dispatch(event)
        if following == '' or following == None:
            going = 0
        else:
            event['previous_state'] = state
            event['current_state'] = following
    state = global_get('current_state', 'start')
    back = global_get('back_states', [])
    if len(back) == 0:
        global_execute('list_append', 'back_states', state)
    elif back[-1] <> state:
        global_execute('list_append', 'back_states', state)

# Page names come from the pages themselves, never from outside input.
def import_page(name):
    exec 'import ' + name
    exec 'found = ' + name
    return found

def show_failure(e):
    details = e.details
    lines = [str(details.get('raised', 'Exception')), str(details.get('decode', '')), '']
    for b in details.get('backtrace', []):
        lines.append(str(b))
    application('MessageBox', join(lines, '\n'), 'Internal Exception', ['MBOK', 'ICONEXCLAMATION'])

def main(event):
    try:
        run(event)
    except Exception, e:
        show_failure(e)
[common]
# Shared by the pages: the bottom bar, Back, Cancel and Exit, jobs, events and queueing packages.
import axo.threadpool

def system_cancel(event):
    if event.get('sender', '') <> 'Button1':
        return 0
    return application('GetText', 'Button1') == '&Cancel'

def system_exit(event):
    if event.get('sender', '') <> 'Button1':
        return 0
    return application('GetText', 'Button1') == '&Exit'

def system_event(event):
    if system_exit(event) or system_cancel(event):
        return 1
    return event.get('sender', '') == 'Button3'

def system_process(event):
    if event.get('sender', '') == 'Button3':
        back = global_get('back_states', [])
        exclude = global_get('back_exclude', [])
        steps = 2
        at = len(back) - 2
        while at >= 0 and back[at] in exclude:
            at = at - 1
            steps = steps + 1
        if at < 0:
            return ''
        target = back[at]
        keep = len(back) - steps
        global_set('back_states', back[0:keep])
        return target
    if system_cancel(event):
        global_set('back_states', [])
        return 'select_action'
    if system_exit(event):
        event['sender'] = ''
        application('Exit')
        return ''
    return ''

def buttons(b1, b2, b3, b4, b5):
    captions = [(1, b1), (2, b2), (4, b4), (5, b5)]
    for pair in captions:
        name = 'Button%i' % pair[0]
        caption = pair[1]
        if caption == '':
            application('Visible', name, 0)
        else:
            default = 0
            if caption[0:1] == '*':
                default = 1
                caption = caption[1:]
            application('Visible', name, 1)
            application('Enabled', name, 1)
            application('SetText', name, caption)
            if default:
                application('Command', name, 'SetDefault')
    if b3 == '-':
        application('Visible', 'Button3', 0)
    else:
        application('SetText', 'Button3', '< Bac&k')
        if len(global_get('back_states', [])) == 0:
            application('Visible', 'Button3', 0)
        else:
            application('Enabled', 'Button3', 1)

# Jobs get deep copies of their arguments.
def schedule(queue, module, args):
    axo.threadpool.instance.schedule(queue, module, eval(repr(args)))

# An event of the log (thread_imonitor_queue): shown in the memo, sent at or above the log level.
def record_event(details):
    schedule('imonitor', 'thread_imonitor_queue', {'details': details})

# One scan job per target, then the package's "done" job.
def queue_package(package):
    name = package.get('name', '')
    record_event({'class': 'tfrscan_execute', 'hostname': hostos('name'), 'package': name})
    for target in package.get('targets', []):
        copy = eval(repr(package))
        del copy['targets']
        copy['target'] = target
        global_execute('inc', 'scans_pending')
        global_execute('inc', 'scans_queued')
        schedule('scan', 'thread_scan', {'action': 'scan', 'package': copy})
    schedule('scan', 'thread_scan', {'action': 'done', 'package': name})

# The main pages' form of queueing: an active package only shows the status page.
def queue_if_idle(package):
    name = package.get('name', '')
    if global_execute('dict_get', 'active_packages', name, 0) == 1:
        return 0
    global_execute('dict_set', 'active_packages', name, 1)
    queue_package(package)
    return 1
[start]
# The first state: runs the selected packages, else offers the main page or a new package.
import common
def dispatch(event):
    packages = global_get('packages', [])
    queued = 0
    for package in packages:
        if package.get('selected', '0') == '1':
            common.queue_package(package)
            queued = 1
    if queued:
        return 'run_jobs'
    if len(packages) == 0:
        return 'agent_platform'
    return 'select_action'
[agent_machines]
# Carried by the script file; nothing runs it.
[progress_timer]
# Carried by the script file; nothing runs it.
[thread_verify_address]
# Carried by the script file; nothing runs it.
[xml_config]
# "tfrscan.xml": the settings and the scan packages. The reader walks the tokenizer's items; the
# writer keeps the file well-formed whatever the names hold.

def xml_cleanup(text):
    start = 0
    end = len(text)
    while start < end and text[start:start + 1] in [' ', '\t']:
        start = start + 1
    while end > start and text[end - 1:end] in [' ', '\t']:
        end = end - 1
    return text[start:end]

# The text of the items from `at` up to the end of the element `name`; answers (text, next index).
def element_text(items, at, name):
    parts = []
    end = ')' + name
    count = len(items)
    while at < count and items[at] <> end:
        item = items[at]
        if item[0:1] == '-':
            parts.append(item[1:])
        at = at + 1
    return (join(parts, ''), at + 1)

# Words of the element `name` upper-cased into `words`, each once, in file order.
def element_words(items, at, name, words):
    end = ')' + name
    count = len(items)
    while at < count and items[at] <> end:
        item = items[at]
        if item[0:1] == '-' and item <> '-\n':
            for piece in split(upper(item[1:]), ' '):
                piece = xml_cleanup(piece)
                if piece <> '' and piece not in words:
                    words.append(piece)
        at = at + 1
    return at + 1

def attribute(item, into, skip):
    at = find(item, ' ')
    if at < 0:
        name = lower(item[1:])
        value = ''
    else:
        name = lower(item[1:at])
        value = item[at + 1:]
    if name not in skip:
        into[name] = value

def read_package(items, at, packages):
    package = {'targets': [], 'devices': [], 'dsreadusers': [], 'msdoc': '0'}
    packages.append(package)
    count = len(items)
    while at < count and items[at][0:1] == 'A':
        attribute(items[at], package, ['devices', 'targets'])
        at = at + 1
    lists = {'target': 'targets', 'device': 'devices', 'dsReadUser': 'dsreadusers'}
    while at < count and items[at] <> ')package':
        item = items[at]
        if item[0:1] <> '(':
            at = at + 1
        else:
            name = item[1:]
            if lists.has_key(name):
                at = element_words(items, at + 1, name, package[lists[name]])
            else:
                found = element_text(items, at + 1, name)
                key = lower(name)
                if key not in ['devices', 'targets', 'dsreaduser']:
                    package[key] = found[0]
                at = found[1]
    return at + 1

def walk(settings, packages, items):
    at = 0
    count = len(items)
    while at < count:
        item = items[at]
        kind = item[0:1]
        if kind == 'A':
            attribute(item, settings, [])
            at = at + 1
        elif kind <> '(':
            at = at + 1
        elif item == '(melvarin' or item == '(scanConfiguration':
            at = at + 1
        elif item == '(package':
            at = read_package(items, at + 1, packages)
        else:
            found = element_text(items, at + 1, item[1:])
            settings[lower(item[1:])] = found[0]
            at = found[1]

# Never raises. Answers "read", "missing" (no file to open) or "bad" (a file that does not parse).
def xml_load(settings, packages, name):
    try:
        f = open(name, 'rt')
    except Exception, e:
        return 'missing'
    status = 'read'
    items = []
    try:
        items = f.xmltokens()
    except Exception, e:
        status = 'bad'
    try:
        f.close()
    except Exception, e:
        pass
    try:
        walk(settings, packages, items)
    except Exception, e:
        status = 'bad'
    return status

# The unreadable file as name + ".bad" (an older copy is replaced); true when it was kept.
def keep_bad(name):
    try:
        return filesystem().rename(name, name + '.bad')
    except Exception, e:
        return 0

# Characters XML 1.0 cannot carry at all are dropped; tab and line feed stay.
def printable(text):
    text = str(text)
    i = 0
    count = len(text)
    clean = 1
    while clean and i < count:
        n = ord(text[i])
        if n < 32 and n <> 9 and n <> 10:
            clean = 0
        i = i + 1
    if clean:
        return text
    out = []
    i = 0
    while i < count:
        c = text[i]
        n = ord(c)
        if n >= 32 or n == 9 or n == 10:
            out.append(c)
        i = i + 1
    return join(out, '')

def esc(text):
    text = join(split(printable(text), '&'), '&amp;')
    text = join(split(text, '<'), '&lt;')
    return join(split(text, '>'), '&gt;')

def esc_attribute(text):
    return join(split(esc(text), '"'), '&quot;')

# A CDATA section cannot hold "]]>": it is split across two sections.
def esc_cdata(text):
    return join(split(printable(text), ']]>'), ']]]]><![CDATA[>')

def package_texts(p, out):
    out.append('\n')
    out.append('  <package')
    out.append(' %s="%s"' % ('name', esc_attribute(p.get('name', ''))))
    out.append(' %s="%s"' % ('selected', esc_attribute(p.get('selected', '0'))))
    out.append('>\n')
    out.append('\n')
    out.append('    <os>%s</os>\n' % esc(p.get('os', '')))
    out.append('    <ds>%s</ds>\n' % esc(p.get('ds', '')))
    if p.get('os', '') == 'Windows':
        out.append(' \n')
        for flag in ['users', 'links', 'streams', 'msdoc']:
            out.append('    <%s>%s</%s>\n' % (flag, esc(p.get(flag, '0')), flag))
        if str(p.get('dontscan', '')) <> '':
            out.append('    <dontscan>%s</dontscan>\n' % esc(p['dontscan']))
        if str(p.get('snapshot', '')) <> '':
            out.append('    <snapshot>1</snapshot>\n')
        out.append(' \n')
    if str(p.get('filesystem', '')) <> '':
        out.append('    <fileSystem>%s</fileSystem>\n' % esc(p['filesystem']))
    users = p.get('dsreadusers', [])
    if len(users) > 0:
        out.append('\n')
        for u in users:
            out.append('    <dsReadUser>%s</dsReadUser>\n' % esc(u))
    out.append('\n')
    for d in p.get('devices', []):
        out.append('    <device>%s</device>\n' % esc(d))
    out.append('\n')
    out.append('    <target><![CDATA[\n\n')
    for t in p.get('targets', []):
        out.append(esc_cdata(t) + '\n')
    out.append('\n    ]]></target>\n')
    out.append('\n')
    out.append('  </package>\n')

def xml_save(settings, packages, name):
    out = ['\xef\xbb\xbf<?xml version="1.0" encoding="UTF-8" ?>\n', '\n']
    out.append('<scanConfiguration content="scanpackages" revision="3">\n')
    out.append('\n')
    out.append('\n')
    out.append('  <!-- The address:socket where the Tallyfern server is located -->\n')
    out.append('  <serverAddress>%s</serverAddress>\n' % esc(settings.get('serveraddress', '')))
    if str(settings.get('workingdirectory', '')) <> '':
        out.append('\n')
        out.append('  <!-- Where the tempoarary files are written to -->\n')
        out.append('  <workingDirectory>%s</workingDirectory>\n' % esc(settings['workingdirectory']))
    if str(settings.get('loglevel', '0')) <> '0':
        out.append('\n')
        out.append('  <!-- Log level to send to the server 0 = Information, 1 = Warnings, 2 = Errors -->\n')
        out.append('  <logLevel>%s</logLevel>\n' % esc(settings['loglevel']))
    for p in packages:
        package_texts(p, out)
    out.append('\n')
    out.append('</scanConfiguration>')
    # Text mode: line feeds as carriage return and line feed, on every platform.
    f = open(name, 'wt')
    f.write(join(split(join(out, ''), '\n'), '\r\n'))
    f.close()
