# The remote scanner's wizard: start-up, the page state machine, the configuration file, scan
# jobs, upload and the event log. The pages and discovery jobs are in tfscan_pages.axs.
# Every event and job runs in a fresh interpreter: all state lives in the global store.
# This edition has no operator precedence (left to right), parentheses make tuples (one
# operation per step where it matters), split cuts at any one of the separator characters, and
# a comparison is no value to assign or return.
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
# The description puts a comma after the product's number ("Windows 98, ..."): commas part words too.
for word in split(version, ' ,'):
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
# The scanner writes it into every scan file and ends a scan without it.
global_set('ui_version', '3.4.6')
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
# An imported module has no `__module__` of its own: the page gets its name for its dispatch.
def import_page(name):
    exec 'import ' + name
    exec 'found = ' + name
    found.__module__ = name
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
    if application('GetText', 'Button1') == '&Cancel':
        return 1
    return 0

def system_exit(event):
    if event.get('sender', '') <> 'Button1':
        return 0
    if application('GetText', 'Button1') == '&Exit':
        return 1
    return 0

def system_event(event):
    if system_exit(event) or system_cancel(event):
        return 1
    if event.get('sender', '') == 'Button3':
        return 1
    return 0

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

# Where scan files are written and swept from; it ends with a separator.
def working_folder():
    folder = str(global_get('settings', {}).get('workingdirectory', ''))
    if folder == '':
        folder = filesystem().getPathName()
    last = folder[-1:]
    if last <> '/' and last <> '\\':
        folder = folder + '/'
    return folder

def pending_text(count):
    return 'There are %,i scans pending.' % count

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

# Words of the element `name` upper-cased into `words`, each once, in file order. Character data
# between two line breaks is one line even when CDATA sections split it (the writer splits "]]>").
def element_words(items, at, name, words):
    end = ')' + name
    count = len(items)
    line = []
    while at < count and items[at] <> end:
        item = items[at]
        if item == '-\n':
            add_words(join(line, ''), words)
            line = []
        elif item[0:1] == '-':
            line.append(item[1:])
        at = at + 1
    add_words(join(line, ''), words)
    return at + 1

def add_words(text, words):
    for piece in split(upper(text), ' '):
        piece = xml_cleanup(piece)
        if piece <> '' and piece not in words:
            words.append(piece)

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
# (split takes a set of separator characters, so the text is cut at each find.)
def esc_cdata(text):
    text = printable(text)
    out = []
    at = find(text, ']]>')
    while at >= 0:
        cut = at + 2
        out.append(text[0:cut])
        out.append(']]><![CDATA[')
        text = text[cut:]
        at = find(text, ']]>')
    out.append(text)
    return join(out, '')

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
[thread_scan]
# One target of a package ("scan"), or the package's end ("done").
import common
from cpp.scanner import Scanner
progress = ['scan_start', 'scan_disk_name', 'scan_path_counter', 'scan_path_name', 'scan_file_total', 'scan_file_counter', 'scan_user_counter', 'scan_user_name', 'scan_disk_used', 'scan_user_id', 'scan_user_lookup', 'scan_path_filter', 'scan_file_name']

def flag(package, name):
    try:
        if long(str(package.get(name, '0'))) <> 0:
            return 1
    except Exception, e:
        return 0
    return 0

def exception_event(e):
    common.record_event({'class': 'tfrscan_exception', 'time': maketime(), 'decode': str(e), 'details': e.details})

def title_words(name):
    words = []
    for w in split(lower(name), ' '):
        if w <> '':
            words.append(upper(w[0:1]) + w[1:])
    return join(words, ' ')

def start_values(package):
    for name in ['scan_disk_name', 'scan_path_name', 'scan_user_name', 'scan_user_id', 'scan_file_name']:
        global_set(name, '')
    for name in ['scan_path_counter', 'scan_file_total', 'scan_file_counter', 'scan_user_counter', 'scan_disk_used']:
        global_set(name, 0)
    global_set('scan_user_lookup', {})
    path_filter = str(package.get('pathfilter', ''))
    if path_filter == '':
        path_filter = '*'
    global_set('scan_path_filter', path_filter)
    global_set('scan_start', maketime())
    # A skip pressed after the last device ended must not skip this one.
    global_delete('scan_skip')

def scan_device(package, path, options):
    start_values(package)
    try:
        scanner = Scanner()
        kind = str(package.get('filesystem', ''))
        if kind == '':
            kind = scanner.filesystem(path)
        made = scanner.scan(common.working_folder(), kind, path, options)
        common.schedule('upload', 'thread_upload', {'source': made})
        seconds = maketime() - global_get('scan_start', maketime())
        common.record_event({'class': 'tfrscan_done', 'hostname': hostos('name'), 'unc': path, 'seconds': seconds, 'users': global_get('scan_user_counter', 0), 'files': global_get('scan_file_counter', 0), 'paths': global_get('scan_path_counter', 0)})
    except ScanSkipError, e:
        pass
    except Exception, e:
        exception_event(e)
    for name in progress:
        global_delete(name)

def show_device(entries, done, path):
    rest = entries[done:]
    global_set('Status_L1', 'Pending: %s' % join(rest, ', '))
    global_set('Status_L2', path)

# This computer has no drive letters: its drive shares are its local drives (the mount points
# of the drive list), named C$, D$ and on in the list's order, as fixed drives get their letters.
def local_drive_shares():
    letters = 'CDEFGHIJKLMNOPQRSTUVWXYZ'
    shares = {}
    at = 0
    for d in drive_list():
        if at < len(letters):
            shares[letters[at:at + 1] + '$'] = d
        at = at + 1
    return shares

def is_this_computer(target):
    if upper(target) == upper(hostos('name')):
        return 1
    return 0

def windows_devices(package, target):
    devices = package.get('devices', [])
    wild = 0
    for d in devices:
        if find(d, '?') >= 0 or find(d, '*') >= 0:
            wild = 1
    if not wild:
        entries = list(devices)
    else:
        entries = []
        shares = application('NetShareEnum', '\\\\' + target, 1)
        if is_this_computer(target):
            listed = shares
            drives = local_drive_shares()
            shares = drives.keys()
            shares.sort()
            for share in listed:
                if not wildmatch(share, '?$'):
                    shares.append(share)
        for share in shares:
            for pattern in devices:
                if wildmatch(share, pattern):
                    entries.append(share)
    entries.sort()
    return entries

def scan_windows(package, target):
    entries = windows_devices(package, target)
    options = {}
    for name in ['users', 'links', 'streams', 'msdoc', 'snapshot']:
        options[name] = flag(package, name)
    if str(package.get('dontscan', '')) <> '':
        options['dontscan'] = package['dontscan']
    options['maskfilenames'] = 0
    if str(package.get('maskfilenames', '')) == '1':
        options['maskfilenames'] = 1
    local = is_this_computer(target)
    drives = {}
    if local:
        drives = local_drive_shares()
    done = 0
    for d in entries:
        if local and wildmatch(d, '?$'):
            path = drives.get(upper(d), d[0:1] + ':\\')
        else:
            path = '\\\\' + target + '\\' + d + '\\'
        show_device(entries, done, path)
        scan_device(package, path, options)
        done = done + 1

def netware_volumes(package, target):
    devices = package.get('devices', [])
    wild = 0
    for d in devices:
        if find(d, '?') >= 0 or find(d, '*') >= 0:
            wild = 1
    volumes = []
    if wild:
        for v in application('NetWare', 'Volumes', target):
            matched = 0
            for pattern in devices:
                if wildmatch(v, pattern):
                    matched = 1
            if matched and v not in volumes:
                volumes.append(v)
    else:
        for d in devices:
            if d not in volumes:
                volumes.append(d)
    volumes.sort()
    return volumes

def scan_netware(package, target):
    volumes = netware_volumes(package, target)
    names = ['Login Time', 'Login Disabled', 'Full Name', 'Surname', 'Given Name']
    for extra in package.get('dsreadusers', []):
        n = title_words(extra)
        if n <> '' and n not in names:
            names.append(n)
    options = {'platform': 'NWFS', 'ndsextras': names, 'maskfilenames': 0}
    if str(package.get('maskfilenames', '')) == '1':
        options['maskfilenames'] = 1
    done = 0
    for v in volumes:
        path = '\\\\' + target + '\\' + v + '\\'
        show_device(volumes, done, path)
        scan_device(package, path, options)
        done = done + 1

def scan_target(package):
    target = package['target']
    global_set('TopTagline', common.pending_text(global_get('scans_pending', 0)))
    global_set('TopHeader', 'Active Package "%s"' % package.get('name', ''))
    global_set('Status_L1', '')
    global_set('Status_L2', '\\\\' + target)
    os = package['os']
    if os == 'Windows':
        scan_windows(package, target)
    elif os == 'NetWare':
        scan_netware(package, target)

def finish_target():
    left = global_execute('dec', 'scans_pending')
    global_set('Status_L1', '')
    global_set('Status_L2', '')
    if left <= 0:
        global_set('TopHeader', 'Scans Complete')
        global_set('TopTagline', '')
    else:
        global_set('TopTagline', common.pending_text(left))

def main():
    if action == 'done':
        global_execute('dict_set', 'active_packages', package, 0)
        return
    try:
        scan_target(package)
    except Exception, e:
        exception_event(e)
    finish_target()

# Run as a job; a plain import (the benchmark's) only takes the functions.
try:
    job_action = action
except:
    job_action = ''
if job_action <> '':
    main()
[run_jobs]
# The status page while scans run; Close ends the program.
import common

def enter(event):
    application('Command', 'PageControl1', 'ActivePage', 'Status')
    common.buttons('&Close', '&Next >', '', '', 'Skip Volume')
    application('Enabled', 'Button2', 0)
    pending = global_get('scans_pending', 0)
    if pending == 0:
        global_set('TopTagline', '')
    else:
        global_set('TopTagline', common.pending_text(pending))
    return ''

def dispatch(event):
    if event.get('previous_state', '') <> 'run_jobs':
        return enter(event)
    if common.system_event(event):
        return common.system_process(event)
    sender = event.get('sender', '')
    if sender == 'Button1':
        application('Exit')
    elif sender == 'Button5':
        global_set('scan_skip', 1)
    return ''
[timer_status]
# Every 100 ms on the user-interface thread: the log into the memo, the scan's progress.
# Each value is one store read: the scanner's dictionaries are never copied whole.
log = global_delete('scanner_log', [])
if log == None:
    log = []
for text in log:
    lines = split(str(text), '\n')
    if len(lines) > 1 and lines[-1] == '':
        lines = lines[0:-1]
    for line in lines:
        application('Command', 'Status_M1', 'Append', line)
status_l2 = global_get('Status_L2', '')
application('SetText', 'Status_L1', global_get('Status_L1', ''))
application('SetText', 'Status_L2', status_l2)
if global_get('current_state', 'start') <> 'run_jobs':
    return
application('SetText', 'TopHeader', global_get('TopHeader', ''))
application('SetText', 'TopTagline', global_get('TopTagline', ''))
pending = global_get('scans_pending', 0)
transfer = global_get('transfer_percent', 0)
if pending == 0:
    application('SetText', 'Application', 'Tallyfern Remote Scan')
    if transfer == 0:
        application('Visible', 'TopProgressBox', 0)
    else:
        application('Visible', 'TopProgressBox', 1)
        application('SetText', 'TopUpload_P1', transfer)
    for n in [3, 4, 5, 6]:
        application('SetText', 'Status_L%i' % n, '')
    return
queued = global_get('scans_queued', 0)
if queued > 0:
    finished = float(queued - pending)
    share = finished / float(queued)
    application('SetText', 'TopProgressBar', long(share * float(100)))
path_name = global_get('scan_path_name', '')
file_name = global_get('scan_file_name', '')
user_id = global_get('scan_user_id', '')
if path_name <> '':
    full = status_l2[0:-1] + path_name + file_name
    if full == global_get('stuck_file_name', ''):
        waited = maketime() - global_get('stuck_file_time', 0)
        if global_get('stuck_file_logged', 0) == 0:
            if waited > 30:
                global_set('stuck_file_logged', 1)
                import common
                common.record_event({'class': 'tfrscan_slowds', 'time': maketime(), 'filename': full, 'userid': user_id})
    else:
        global_set('stuck_file_name', full)
        global_set('stuck_file_time', maketime())
        global_set('stuck_file_logged', 0)
application('Visible', 'TopProgressBox', 1)
application('SetText', 'Status_L3', path_name)
application('SetText', 'Status_L4', file_name)
user_text = user_id
owner = global_execute('dict_get', 'scan_user_lookup', user_id, '')
if owner <> '' and owner <> None:
    user_text = user_text + ' >>> ' + str(owner)
application('SetText', 'Status_L5', user_text)
counts = (global_get('scan_path_counter', 0), global_get('scan_file_counter', 0), global_get('scan_user_counter', 0))
application('SetText', 'Status_L6', '%,i Paths  |  %,i Files  |  %,i Users ' % counts)
used = global_get('scan_disk_used', 0)
scanned = 0
if used <> 0:
    done = float(global_get('scan_file_total', 0)) / float(used)
    scanned = long(done * float(100))
    application('SetText', 'Application', '%i%% %s' % (scanned, status_l2))
application('SetText', 'TopScan_P1', scanned)
application('SetText', 'TopUpload_P1', transfer)
[timer_monitor]
# Timer1 while a background worker runs: its result, the blink after Cancel, or the wave.
import dispatch_event

def bars(values):
    i = 0
    while i < 20:
        application('SetText', 'P%02i' % (i + 1), values[i])
        i = i + 1

result = global_delete('progress_timer_event', None)
if result <> None:
    application('Enabled', 'Timer1', 0)
    global_set('bstep', 0)
    dispatch_event.main(result)
    return
application('Command', 'ProgressForm', 'Show')
if global_get('cancel_pending', None) <> None:
    application('Command', 'Timer1', 'Interval', 500)
    step = global_get('bstep', 0)
    value = 0
    if step == 0:
        global_set('bstep', 1)
    else:
        global_set('bstep', 0)
        value = 100
    same = []
    for index in range(0, 20):
        same.append(value)
    bars(same)
    return
application('Command', 'Timer1', 'Interval', 50)
application('SetText', 'ProgressForm_L1', global_get('ProgressForm_L1', ''))
application('SetText', 'ProgressForm_L2', global_get('ProgressForm_L2', ''))
step = global_get('bstep', 0)
if step == 80:
    global_set('bstep', 0)
else:
    global_set('bstep', step + 1)
values = []
centre = step - 40
for index in range(0, 20):
    distance = abs(index - centre)
    value = 5 * distance
    value = 100 - value
    if value < 0:
        value = 0
    values.append(value)
bars(values)
[server_comms]
# The server's remote procedures, and what the upload shares with them.

def host_of(url):
    rest = url
    at = find(url, '//')
    if at >= 0:
        rest = url[at + 2:]
    at = find(rest, '/')
    if at >= 0:
        rest = rest[0:at]
    return rest

# A key's bytes that would end or split a query value or the request line are escaped.
hex_digits = '0123456789ABCDEF'

def quote(text):
    out = []
    i = 0
    count = len(text)
    while i < count:
        c = text[i]
        n = ord(c)
        if c == '%' or c == '&' or c == ' ' or c == '#' or c == '+' or c == '?' or n < 33 or n >= 127:
            high = n / 16
            out.append('%' + hex_digits[high] + hex_digits[n % 16])
        else:
            out.append(c)
        i = i + 1
    return join(out, '')

# Header lines up to the empty line, at most 200: name before the first blank without its
# colon, lower-cased; the value after it.
def read_headers(s):
    headers = {}
    count = 0
    line = s.readline()
    while line <> '':
        count = count + 1
        if count > 200:
            raise ServerError, 'Too many header lines in the reply'
        at = find(line, ' ')
        if at < 0:
            headers[lower(line[0:-1])] = ''
        else:
            headers[lower(line[0:at])[0:-1]] = line[at + 1:]
        line = s.readline()
    return headers

def rpc(address, end_point, args):
    s = opensocket()
    s.open('http://' + address)
    s.write('GET /server_rpc/%s HTTP/1.0\r\n' % quote(end_point))
    s.write('Host: %s\r\n' % address)
    for key in args.keys():
        s.write('%s: %s\r\n' % (key, repr(args[key])))
    s.write('\r\n')
    s.flush()
    s.readline()
    headers = read_headers(s)
    s.close()
    return headers

# An address or URL that goes into a request line or a Host header: no blanks, no control
# characters (they would split the request).
def plain(text):
    i = 0
    count = len(text)
    while i < count:
        n = ord(text[i])
        if n < 33 or n == 127:
            return 0
        i = i + 1
    return 1

def server_rpc(end_point, args):
    address = str(global_get('settings', {}).get('serveraddress', ''))
    if address == '':
        return {}
    if not plain(address):
        raise ValueError, 'The server address holds blanks or control characters'
    return rpc(address, end_point, args)
[clock.event]
# Every 31 seconds: the scan files still in the working folder are queued for upload. A file
# being written has no ".fsi" name yet.
import common
folder = common.working_folder()
current = lower(str(global_get('scan_file_name', '')))
each = listfiles(folder, '*.FSI')
while each:
    path = each.name
    parts = split(path, '/')
    if lower(parts[-1]) <> current:
        common.schedule('upload', 'thread_upload', {'source': path})
    each.next()
[thread_upload]
# One scan file to the server: lock, redirect, accept, transfer, delete, unlock. Every failure
# is silent and keeps the file for the next sweep.
import common
import server_comms
from cpp.scanner import Scanner
max_rounds = 100

def status_parts(s):
    parts = split(s.readline(), ' ', 2)
    while len(parts) < 3:
        parts.append('')
    return parts

def open_request(url, proxy, line):
    s = opensocket()
    if proxy <> '':
        s.open('http://' + proxy)
        s.write('PUT ' + url + line)
    else:
        s.open(url)
        s.write('PUT ' + line)
    return s

def redirect(address, proxy, key):
    base = 'http://' + address
    s = open_request(base, proxy, '/incoming/redirect?key=' + server_comms.quote(key) + ' HTTP/1.0\n')
    s.write('Host: %s\n' % address)
    s.write('Content-Length: 0\n')
    s.write('\n')
    s.flush()
    parts = status_parts(s)
    if parts[1] <> '200':
        s.close()
        raise HTTPError, '%s (%s)' % (parts[1], parts[2])
    server_comms.read_headers(s)
    answer = s.readline()
    s.close()
    if answer == '*':
        return base
    if answer[0:7] <> 'http://' or not server_comms.plain(answer):
        raise HTTPError, 'The redirect answer is no plain http URL'
    return answer

# One accept round: (identifier, action, seconds to wait).
def ask(destination, proxy, key, transfer_id):
    s = open_request(destination, proxy, '/incoming/accept?key=%s&transfer_id=%s HTTP/1.0\n' % (server_comms.quote(key), transfer_id))
    s.write('Host: %s\n' % server_comms.host_of(destination))
    s.write('Content-Length: 0\n')
    s.write('\n')
    s.flush()
    parts = status_parts(s)
    if parts[1] <> '200':
        s.close()
        raise ServerError, parts[2]
    server_comms.read_headers(s)
    line = s.readline()
    s.close()
    # A literal only: an expression fails here.
    reply = eval(line)
    if type(reply) <> 'TupleType' and type(reply) <> 'ListType':
        raise RetryError, 'Server wants us to retry sending later'
    if len(reply) < 2:
        raise RetryError, 'Server wants us to retry sending later'
    if type(reply[0]) <> 'IntType':
        raise RetryError, 'Server wants us to retry sending later'
    wait = 1
    if reply[1] == 'pause' and len(reply) > 2 and type(reply[2]) == 'IntType':
        wait = reply[2]
    if wait < 1:
        wait = 1
    if wait > 3600:
        wait = 3600
    return (reply[0], str(reply[1]), wait)

# The identifier to send with, or 0 (cancel, retry, or no decision within the rounds).
def accept(destination, proxy, key):
    sleeper = timeout()
    transfer_id = 0
    rounds = 0
    outcome = -1
    while outcome < 0:
        rounds = rounds + 1
        if rounds > max_rounds:
            outcome = 0
        else:
            answer = ask(destination, proxy, key, transfer_id)
            transfer_id = answer[0]
            action = answer[1]
            if action == 'cancel' or action == 'retry':
                outcome = 0
            elif action == 'begin':
                outcome = transfer_id
            else:
                # "pause" waits what it asks; anything else a second, so no round spins.
                sleeper.sleep(answer[2] * 1000)
    return outcome

def transfer(destination, proxy, key, transfer_id, source):
    s = open_request(destination, proxy, '/incoming/transfer?key=%s&transfer_id=%s HTTP/1.0\n' % (server_comms.quote(key), transfer_id))
    s.write('Host: %s\n' % server_comms.host_of(destination))
    s.writefile(source, 'transfer_percent')
    parts = status_parts(s)
    if parts[1] <> '200':
        s.close()
        raise ServerError, parts[2]
    server_comms.read_headers(s)
    s.close()
    filesystem().unlink(source)

def send(summary, address, proxy):
    key = str(summary['key'])
    started = timer()
    kb = long(summary.get('imageSize', 0)) / 1024
    destination = redirect(address, proxy, key)
    transfer_id = accept(destination, proxy, key)
    if transfer_id > 0:
        transfer(destination, proxy, key, transfer_id, source)
        seconds = timer(started)
        kbs = kb
        if seconds > 0:
            kbs = long(float(kb) / seconds)
        fields = split(key, ':')
        while len(fields) < 4:
            fields.append('')
        common.record_event({'class': 'tfrscan_upload', 'time': maketime(), 'unc': '\\\\' + fields[2] + '\\' + fields[3], 'kbs': kbs, 'size': summary.get('imageSize', 0), 'seconds': long(seconds)})

def main():
    summary = None
    try:
        summary = Scanner().open(source)
    except DatabaseError, e:
        try:
            filesystem().unlink(source)
        except Exception, e:
            pass
        return
    except Exception, e:
        return
    if summary == None:
        return
    # A scan that failed or was cut short never reaches a report as a whole scan.
    if not summary.get('finished', 0):
        try:
            filesystem().unlink(source)
        except Exception, e:
            pass
        return
    settings = global_get('settings', {})
    address = str(settings.get('serveraddress', ''))
    proxy = str(settings.get('proxy', ''))
    if not server_comms.plain(proxy):
        return
    key = str(summary.get('key', ''))
    locked = 0
    try:
        reply = server_comms.server_rpc('dlock_acquire', {'x-duv-type': 'upload', 'x-duv-name': key})
        if reply.get('x-duv-result', '0') <> '0':
            locked = 1
    except Exception, e:
        locked = 0
    if not locked:
        return
    try:
        send(summary, address, proxy)
    except Exception, e:
        pass
    # Given back whatever happened after it was taken.
    try:
        server_comms.server_rpc('dlock_release', {'x-duv-type': 'upload', 'x-duv-name': key})
    except Exception, e:
        pass

try:
    source = params['source']
    main()
except Exception, e:
    pass
global_delete('transfer_percent')
[thread_imonitor_queue]
# One event: a line in the memo, and to the server at or above the log level.
import server_comms

# The formatting leaves a missing field alone: an event without every field is not shown.
def complete(template, details):
    rest = template
    at = find(rest, '%(')
    while at >= 0:
        rest = rest[at + 2:]
        close = find(rest, ')')
        if close < 0:
            return 0
        if not details.has_key(rest[0:close]):
            return 0
        at = find(rest, '%(')
    return 1

def main(details):
    details['hostname'] = hostos('name')
    decode = global_get('imonitor_decodes', {})[details['class']]
    if not complete(decode['text'], details):
        return
    text = decode['text'] % details
    global_execute('list_append', 'scanner_log', text + '\n')
    level = decode.get('level', 0)
    wanted = 0
    try:
        wanted = long(str(global_get('settings', {}).get('loglevel', '0')))
    except Exception, e:
        wanted = 0
    if level >= wanted:
        server_comms.server_rpc('imonitor_queue', {'x-duv-args': details})

try:
    main(params['details'])
except Exception, e:
    pass
