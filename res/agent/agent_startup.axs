# The agent's start-up entries: the command line and its help, start-up, drives, server calls,
# one-shot scans and the tray screen.
[system.version]
ui_application = 'Tallyfern Agent'
ui_version = '@PROJECT_VERSION@'
ui_copyright = 'Copyright (c) the Tallyfern developers'
[system.commandline]
# Defaults, then "tfagent.cfg" (read as one literal, never run), then the command line.
def split_words(line):
    words = []
    word = ''
    inword = 0
    quoted = 0
    i = 0
    n = len(line)
    while i < n:
        c = line[i]
        i = i + 1
        if quoted:
            if c == '"':
                quoted = 0
            else:
                word = word + c
        elif inword:
            if c == ' ' or c == '\t':
                words.append(word)
                word = ''
                inword = 0
            else:
                word = word + c
        elif c == '"':
            quoted = 1
            inword = 1
        elif c == ' ' or c == '\t':
            pass
        else:
            word = c
            inword = 1
    if inword:
        words.append(word)
    return words
def read_config():
    try:
        f = open('tfagent.cfg')
        lines = f.readlines()
        f.close()
        value = eval(join(lines, ''))
    except:
        return {}
    if type(value) == 'DictType':
        return value
    return {}
def number(word):
    # Digits only: a switch's number is never taken from a word that is no integer.
    i = 0
    n = len(word)
    if n == 0:
        raise ValueError, 'invalid literal for long(): ' + word
    while i < n:
        if word[i] < '0' or word[i] > '9':
            raise ValueError, 'invalid literal for long(): ' + word
        i = i + 1
    return long(word)
words = split_words(global_get('command_line', ''))
# The program word goes on every platform.
words = words[1:]
for w in words:
    if lower(w) in ['--help', '-h', '-?', '/?', '/help']:
        import command_line_help
        shutdown()
        return
options = read_config()
defaults = [('primary', '127.0.0.1:80'), ('proxy', ''), ('quiet', 0), ('socket', 3031), ('bind', '127.0.0.1'), ('ndsextras', ''), ('dontscan', ''), ('snapshot', 0), ('nodacls', 0), ('nocapture', 0), ('junctions', 0), ('singlefsi', 0), ('levels', 0), ('delay', 30), ('ofamode', 'auto')]
for pair in defaults:
    if not options.has_key(pair[0]):
        options[pair[0]] = pair[1]
list_message = 'The "--windows S1;S2;..." option requires the list'
filer_message = 'The "--filers F1;F2;..." option requires the list'
switches = {'--socket': ('socket', 'int', 'The "--socket number" option requires the socket number'), '-b': ('bind', 'text', 'The "--bind address" option requires the address'), '--bind': ('bind', 'text', 'The "--bind address" option requires the address'), '--ndsextras': ('ndsextras', 'text', 'The "--ndsextras number" option requires the list of attributes'), '--dontscan': ('dontscan', 'text', 'The "--dontscan pathname" option requires the list of attributes'), '-d': ('dontscan', 'text', 'The "--dontscan pathname" option requires the list of attributes'), '-p': ('primary', 'text', 'The "--primary server:socket" option requires the address'), '--primary': ('primary', 'text', 'The "--primary server:socket" option requires the address'), '--drives': ('drives', 'text', 'The "--drives \\\\SERVER\\VOLUME;..." option requires the list'), '--servers': ('servers', 'text', list_message), '--server_shares': ('server_shares', 'text', list_message), '--server_paths': ('server_paths', 'text', list_message), '--filers': ('filers', 'text', filer_message), '--filer_shares': ('filer_shares', 'text', filer_message), '--filer_paths': ('filer_paths', 'text', filer_message), '--ofamode': ('ofamode', 'text', 'The "--ofamode mode" option requires the mode'), '-s': ('scan', 'text', 'The "--uploads number" option requires the number of uploads'), '--scan': ('scan', 'text', 'The "--uploads number" option requires the number of uploads'), '--scannw': ('scan', 'text', 'The "--uploads number" option requires the number of uploads'), '--delay': ('delay', 600, 'The "--delay number" option requires the number of seconds'), '-x': ('proxy', 'text', 'The "--proxy address" option requires the address of the proxy'), '--proxy': ('proxy', 'text', 'The "--proxy address" option requires the address of the proxy'), '--throttle': ('throttle', 1000, 'The "--throttle number" option requires the wait time'), '--levels': ('levels', 3, 'The "--levels number" option requires the wait time')}
flags = {'--quiet': 'quiet', '-q': 'quiet', '--snapshot': 'snapshot', '--nodacls': 'nodacls', '--nocapture': 'nocapture', '--junctions': 'junctions', '--singlefsi': 'singlefsi', '--ntfs': 'ntfs', '-n': 'ntfs', '--loop': 'loop', '--links': 'links', '-l': 'links', '--streams': 'streams', '--kelvo': 'kelvo', '--users': 'users', '-u': 'users', '--msdoc': 'msdoc'}
kept = ['quiet', 'socket', 'bind', 'ndsextras', 'dontscan', 'primary', 'drives', 'servers', 'server_shares', 'server_paths', 'filers', 'filer_shares', 'filer_paths', 'ofamode', 'proxy', 'throttle', 'levels', 'delay']
saved = {}
save = 0
i = 0
n = len(words)
while i < n:
    w = lower(words[i])
    i = i + 1
    if w == '--save':
        save = 1
    elif flags.has_key(w):
        key = flags[w]
        options[key] = 1
        if key in kept:
            saved[key] = 1
    elif switches.has_key(w):
        entry = switches[w]
        key = entry[0]
        if i >= n:
            raise CommandLineError, entry[2]
        given = words[i]
        if given[0:1] == '-':
            raise CommandLineError, entry[2]
        i = i + 1
        value = given
        if entry[1] == 'int':
            value = number(given)
        elif entry[1] <> 'text':
            value = number(given)
            if value < 0 or value > entry[1]:
                raise CommandLineError, 'The "' + w + ' %s" must be between 0 and ' % given + str(entry[1])
        options[key] = value
        if key in kept:
            saved[key] = value
global_set('options', options)
if save:
    old = read_config()
    for key in ['socket', 'primary', 'proxy', 'throttle', 'quiet', 'ndsextras', 'dontscan', 'ofamode', 'snapshot']:
        if old.has_key(key):
            del old[key]
        if saved.has_key(key):
            old[key] = saved[key]
    f = open('tfagent.cfg.tmp', 'w')
    f.write(repr(old))
    f.close()
    application('replace_file', 'tfagent.cfg.tmp', 'tfagent.cfg')
    shutdown()
[command_line_help]
import system.version
lines = ['', 'Primary Server: --primary (-p) address:socket   ( Default: 127.0.0.1:80 ) ', 'HTTP Proxy: --proxy (-x) address:socket   ( Default: Dont Use A Proxy ) ', 'Agent Web Socket: --socket number   ( Default: 3031, Disable: 0 ) ', 'No User Interface: --quiet', '', 'Scan All Local Drives: --scan (-s) *', 'Scan Specific Drives: --scan C:\\;D:\\;...', 'Scan Remote Share: --scan \\\\SERVER\\SHARE;...', 'Store User Information: --users (or -u)', "Don't Scan Directory: --dontscan (or -d) pathname", '', 'To supply command line options to the NT service you must use the --save option.', 'Windows NT Service Options: --install  --start  --stop  --remove']
messagebox(join(lines, '\n'), system.version.ui_application + ' v' + system.version.ui_version + ' - Command Line Options')
[system.install]
[system.startup]
# Start-up on the main thread: message queues and texts, drives, options, the pool's queues, and
# the scan files an earlier run left to upload.
import system.version
import drive_config
import server_comms
import axo.threadpool
global_set('ui_application', system.version.ui_application)
global_set('ui_version', system.version.ui_version)
global_set('ui_copyright', system.version.ui_copyright)
global_set('imonitor_queue', ({}, 0, 0))
global_set('imonitor_history', ({}, 0, 0, 50))
global_set('diagnostics_exceptions', ({}, 0, 0, 20))
global_set('diagnostics_warnings', ({}, 0, 0, 20))
decodes = {}
decodes['startup_progress'] = {'show': 'Startup Progress', 'text': '%(message)s'}
decodes['system_shutdown'] = {'show': 'System Shutdown', 'text': 'A request to shutdown this agent has been received and is being actioned.\nIt may take several minutes for this to complete under error conditions.\nTyping "unload tfagent" in this situation will not force the NLM to\nunload and it will prevent other server commands from being entered.'}
decodes['warning_ofa'] = {'show': 'Warnings', 'text': 'A third-party open-file backup module (OFA.NLM) has been detected in SYS:\\SYSTEM.\nSome versions of that module may abend when loaded with the Tallyfern Agent.\nIn order to avoid abends this agent has activated "in-memory mode".\nThis mode does not allow any files to written to disk,\ninstead Server memory is used to temporarily store Tallyfern information.\nPlease refer to Tallyfern documentation for additional information.'}
decodes['comms_normal'] = {'show': 'Communications', 'text': 'Communications with the primary server are operational.'}
decodes['comms_failure'] = {'show': 'Communications', 'text': 'Communications with the primary server have been lost.\n%(reason)s'}
decodes['comms_gained'] = {'show': 'Communications', 'text': 'Communications with the primary server have been regained.\nThe outage lasted for %(length),i minutes from %(started)s.'}
decodes['scan_success'] = {'show': 'Scan Completed', 'text': 'The scan of %(name)s contains %(paths)s paths, %(files)s files and %(users)s users.\nElapsed time was %(seconds)s seconds averaging %(fps)s files per second.'}
decodes['scan_failure'] = {'show': 'Scan Failed', 'text': 'The scan of %(name)s did not complete.\n%(reason)s'}
decodes['ds_failure'] = {'show': 'Directory Service Failure', 'text': '%(function)s returned with error %(result)s reading\n%(object)s.'}
decodes['api_failure'] = {'show': 'API Failure', 'text': '%(function)s returned with error %(result)s.'}
decodes['pthread_failure'] = {'show': 'Background Thread Failure', 'text': 'An error has occurred on a background thread.\n%(reason)s'}
decodes['filer_novolumeaccess'] = {'show': 'FILER: No Share for Volume', 'text': 'No root CIFS share to /vol/%(volume)s on %(filer)s.'}
decodes['filer_noshareaccess'] = {'show': 'FILER: No Access to Share', 'text': 'Cannot access DACL information via %(share)s.'}
decodes['filer_nofileraccess'] = {'show': 'FILER: No Access to Filer', 'text': 'Unable to list the CIFS shares on %(filer)s.\n%(reason)s'}
decodes['server_noshareaccess'] = {'show': 'SERVER: No Access to Share', 'text': 'Cannot access DACL information via %(share)s.'}
decodes['server_noserveraccess'] = {'show': 'SERVER: No Access to Server', 'text': 'Unable to list the CIFS shares on %(window)s.\n%(reason)s'}
global_set('imonitor_decodes', decodes)
global_set('comms_success', 0)
global_set('comms_failure', 0)
global_set('agent_loadtime', localtime())
options = global_get('options', {})
drive_config.refresh(options)
for key in ['filers', 'servers']:
    for name in split(str(options.get(key, '')), ';'):
        if name <> '':
            if key == 'filers':
                server_comms.status('startup_progress', {'message': 'Filer: ' + name})
            else:
                server_comms.status('startup_progress', {'message': 'Server: ' + name})
# An https:// address stays as given: http_url refuses it in the agent's own words.
primary = str(options.get('primary', ''))
if primary[0:7] <> 'http://' and lower(primary[0:8]) <> 'https://':
    options['primary'] = 'http://' + primary
proxy = str(options.get('proxy', ''))
if proxy <> '' and proxy[0:7] <> 'http://' and lower(proxy[0:8]) <> 'https://':
    options['proxy'] = 'http://' + proxy
global_set('options', options)
delay = 0
if options.has_key('throttle'):
    delay = options['throttle']
    if type(delay) <> 'IntType':
        delay = 0
    if delay < 0:
        delay = 0
    if delay > 100:
        delay = 100
global_set('scan_delay', delay)
if str(options.get('scan', '')) <> '' or str(options.get('scannw', '')) <> '':
    global_set('agent_mode', 0)
else:
    global_set('agent_mode', 1)
if not options.get('quiet', 0):
    import screen.setup
    screen.setup.windows()
server_comms.status('startup_progress', {'message': 'Tallyfern Agent starting on ' + hostos('name')})
global_set('hostos', {'name': hostos('name'), 'version': hostos('version'), 'domain': hostos('domain')})
global_set('watch_enabled', 0)
global_set('watchlink_enabled', 0)
global_set('tabs', server_comms.all_tabs())
global_set('session_storage', {'sd': 'memory', 'ud': 'memory', 'vd': 'memory', 'pd': 'memory'})
pool = axo.threadpool.instance
for queue in ['scan', 'upload', 'clock', 'screen']:
    pool.setqueue(queue, 'normal', 1)
pool.setworkers(4)
memory = 0
if options.get('ofamode', 'auto') == 'force':
    server_comms.status('warning_ofa', {})
    application('filesystem_mode', 'memory')
    memory = 1
if not memory:
    # A scan killed while it wrote leaves its partial file: the next run starts clean.
    files = filesystem()
    part = listfiles(files.getPathName(), '*.FSI.PART')
    while part:
        try:
            files.unlink(part.name)
        except:
            pass
        part.next()
    left = listfiles(filesystem().getPathName(), '*.FSI')
    while left:
        pool.schedule('upload', 'scanner.upload', {'source': left.name})
        left.next()
global_set('colors', [])
[drive_config]
# The drives beyond the local ones: virtual drives under "vdrives", the "drives" option's
# shares and mount points, and the shares of filers and Windows servers.
import server_comms

def read_config():
    try:
        f = open('tfagent.cfg')
        lines = f.readlines()
        f.close()
        value = eval(join(lines, ''))
    except:
        return {}
    if type(value) == 'DictType':
        return value
    return {}

def folder_names(path):
    names = []
    each = listpaths(path)
    while each:
        names.append(each.fname)
        each.next()
    names.sort()
    return names

def unc_root(server, share):
    return '//' + upper(server) + '/' + upper(share) + '/'

def alert(kind, key, message):
    # Once per key and process: the record is consulted and set first.
    sent = global_execute('dict_get', kind, key, 0)
    if sent:
        return
    global_execute('dict_set', kind, key, 1)
    options = global_get('options', {})
    message['hostname'] = hostos('name')
    message['socket'] = options.get('socket', 0)
    server_comms.server_rpc('imonitor_queue', {'x-duv-args': message})
    server_comms.status(message['class'], message)

def list_shares(server, kind, field):
    try:
        shares = application('NetShareEnum', '\\\\' + server, 502)
    except Exception, e:
        alert(kind, server, {'class': kind, field: server, 'reason': str(e)})
        return None
    if len(shares) == 0:
        alert(kind, server, {'class': kind, field: server, 'reason': 'No Shares'})
        return None
    return shares

def path_parts(path):
    parts = []
    for p in split(path, '\\'):
        if p <> '':
            parts.append(p)
    return parts

def filer_drives(filer, options, drives):
    shares = list_shares(filer, 'filer_nofileraccess', 'filer')
    if shares == None:
        return
    name_patterns = replace_slashes(str(options.get('filer_shares', '*')))
    path_patterns = replace_slashes(str(options.get('filer_paths', '*')))
    volumes = {}
    shared = {}
    for pair in shares:
        name = pair[0]
        path = pair[1]
        kept = 0
        if server_comms.included(name_patterns, name) and server_comms.included(path_patterns, path):
            kept = 1
        if kept and wildmatch(lower(path), 'c:\\vol\\*'):
            parts = path_parts(path)
            if len(parts) >= 3:
                volumes[parts[2]] = 1
                if len(parts) == 3:
                    if not shared.has_key(parts[2]):
                        shared[parts[2]] = []
                    shared[parts[2]].append(name)
    for volume in volumes.keys():
        if not shared.has_key(volume):
            alert('filer_novolumeaccess', filer + '/vol/' + volume, {'class': 'filer_novolumeaccess', 'filer': filer, 'volume': volume})
        else:
            choose_share(filer, volume, shared[volume], drives)

# Of the shares of one volume: the volume's name, then that name and "$", then a drive share,
# then the first in order.
def choose_share(filer, volume, names, drives):
    names.sort()
    chosen = ''
    for wanted in [volume, volume + '$']:
        if chosen == '' and wanted in names:
            chosen = wanted
    if chosen == '':
        for n in names:
            if chosen == '' and len(n) == 2 and n[1:2] == '$':
                chosen = n
    if chosen == '':
        chosen = names[0]
    root = unc_root(filer, chosen)
    global_execute('dict_set', 'filer_paths', root, volume)
    drives.append(root)

def server_drives(server, options, drives):
    shares = list_shares(server, 'server_noserveraccess', 'window')
    if shares == None:
        return
    name_patterns = replace_slashes(str(options.get('server_shares', '?$')))
    path_patterns = replace_slashes(str(options.get('server_paths', '?:\\')))
    for pair in shares:
        if server_comms.included(name_patterns, pair[0]) and server_comms.included(path_patterns, pair[1]):
            root = unc_root(server, pair[0])
            global_execute('dict_set', 'window_paths', root, pair[1])
            drives.append(root)

def replace_slashes(text):
    return join(split(text, '/'), '\\')

def refresh(options):
    opts = {}
    for key in options.keys():
        opts[key] = options[key]
    cfg = read_config()
    for key in cfg.keys():
        opts[key] = cfg[key]
    base = filesystem().getPathName()
    drives = []
    vdrives = {}
    for v in folder_names(base + 'vdrives'):
        for s in folder_names(base + 'vdrives/' + v):
            root = unc_root(v, s)
            inner = []
            for n in folder_names(base + 'vdrives/' + v + '/' + s):
                inner.append(upper(n))
            inner.sort()
            vdrives[root] = inner
            drives.append(root)
    # "\" and "/" both separate here; a share root is //SERVER/SHARE/, a mount point keeps its case.
    for item in split(join(split(str(opts.get('drives', '')), '\\'), '/'), ';'):
        if item <> '' and item[-1:] <> '/':
            item = item + '/'
        if item[0:2] == '//':
            parts = split(item[2:], '/')
            if len(parts) >= 2 and parts[0] <> '' and parts[1] <> '':
                drives.append(unc_root(parts[0], parts[1]))
        elif item[0:1] == '/':
            drives.append(item)
    for kind in ['filers', 'servers']:
        names = []
        for n in split(str(opts.get(kind, '')), ';'):
            if n <> '':
                names.append(n)
        for f in folder_names(base + kind):
            subs = folder_names(base + kind + '/' + f)
            if kind == 'filers' and len(subs) > 0:
                for x in subs:
                    drives.append(unc_root(f, x))
            else:
                names.append(f)
        for n in names:
            if kind == 'filers':
                filer_drives(n, opts, drives)
            else:
                server_drives(n, opts, drives)
    if len(drives) > 0:
        kept = []
        drives.sort()
        for d in drives:
            if d not in kept and drive_size(d).get('capacity', 0) > 0:
                kept.append(d)
        global_set('drives', kept)
    global_set('vdrives', vdrives)
[server_comms]
# Shared by the agent's scripts: status messages, pattern lists, the primary server's address,
# replies, the communications bookkeeping, and one server call.
def status(name, fields):
    message = {}
    for key in fields.keys():
        message[key] = fields[key]
    message['time'] = maketime()
    message['class'] = name
    global_qpush('imonitor_queue', message)

def failure(details):
    global_qpush('diagnostics_exceptions', {'time': maketime(), 'details': details})

def all_tabs():
    return [{'name': 'Drives', 'module': 'menu.localdrives', 'modes': ['login']}, {'name': 'Status', 'module': 'menu.status', 'modes': ['login']}, {'name': 'Schedule', 'module': 'menu.schedule', 'modes': ['login']}, {'name': 'Capture', 'module': 'menu.capture', 'modes': ['login']}]

# ";"-separated wildcards; after "~" a match excludes; the last decision wins.
def included(patterns, name):
    decision = 0
    excluding = 0
    for item in split(patterns, ';'):
        if item[0:1] == '~':
            excluding = 1
            item = item[1:]
        if item <> '' and wildmatch(name, item):
            if excluding:
                decision = 0
            else:
                decision = 1
    return decision

def http_url(address):
    address = str(address)
    if lower(address[0:8]) == 'https://':
        raise RuntimeError, 'The agent speaks http only, not https: ' + address + ' cannot be reached (give the address as address:socket or http://address:socket)'
    if address[0:7] <> 'http://':
        address = 'http://' + address
    return address

# A URL as it may be shown: without the user and password an address may carry ("user:pw@host").
def shown_url(url):
    url = str(url)
    start = find(url, '//')
    if start < 0:
        start = 0
    else:
        start = start + 2
    end = find(url[start:], '/')
    if end < 0:
        end = len(url)
    else:
        end = start + end
    host = url[start:end]
    at = find(host, '@')
    if at < 0:
        return url
    # The host follows the last "@" (a password may hold one).
    while find(host[at + 1:], '@') >= 0:
        at = at + 1 + find(host[at + 1:], '@')
    return url[0:start] + url[start + at + 1:]

# The host and port of a URL: after "//" up to the next "/".
def host_of(url):
    rest = url
    at = find(url, '//')
    if at >= 0:
        rest = url[at + 2:]
    at = find(rest, '/')
    if at >= 0:
        rest = rest[0:at]
    return rest

# The bytes that would end or split a query value or a request line are escaped.
hex_digits = '0123456789ABCDEF'

def quote(text):
    out = ''
    i = 0
    while i < len(text):
        c = text[i]
        i = i + 1
        n = ord(c)
        if c == '%' or c == '&' or c == ' ' or c == '#' or c == '+' or c == '?' or n < 32 or n == 127:
            out = out + '%' + hex_digits[n / 16] + hex_digits[n % 16]
        else:
            out = out + c
    return out

# Seconds a connect, and each read or write, may take: "connect_timeout" and "socket_timeout" of
# the options (tfagent.cfg), 30 and 60 by default; and the whole exchange, "exchange_timeout",
# 120 by default (a transfer gets more by the size of its file). A server that accepts and never
# answers, or trickles its answer, ends the request with a timeout, so the upload queue goes on
# and the file is offered again later.
def timeouts():
    options = global_get('options', {})
    wait = [30, 60, 120]
    names = ['connect_timeout', 'socket_timeout', 'exchange_timeout']
    i = 0
    while i < 3:
        value = options.get(names[i], wait[i])
        if type(value) == 'IntType' and value > 0:
            wait[i] = value
        i = i + 1
    return wait

def open_url(url):
    wait = timeouts()
    s = opensocket()
    s.open(url, wait[0], wait[1], wait[2])
    return s

def connect(url, proxy):
    if proxy <> '':
        return open_url(http_url(proxy))
    return open_url(url)

# Status line and headers of a reply; the line ends are already gone.
def read_reply(s, http_error):
    line = s.readline()
    parts = split(line, ' ', 2)
    while len(parts) < 3:
        parts.append('')
    if parts[1] <> '200':
        if http_error:
            raise HTTPError, '%s (%s)' % (parts[1], parts[2])
        raise ServerError, parts[2]
    headers = {}
    count = 0
    line = s.readline()
    while line <> '':
        count = count + 1
        if count > 200:
            raise ServerError, 'Too many header lines in the reply'
        at = find(line, ' ')
        if at < 0:
            headers[lower(line)[0:-1]] = ''
        else:
            headers[lower(line[0:at])[0:-1]] = line[at + 1:]
        line = s.readline()
    return headers

# One body line read as a literal value, never run.
def literal_line(s):
    line = s.readline()
    if line == '':
        raise ValueError, 'The reply ended before its body line'
    return eval(line)

# The milliseconds to wait before the next accept: a "pause" asks for its seconds (at least 1,
# at most an hour, so a hostile server cannot hold the upload queue), anything else undecided 1 s.
def accept_wait(reply):
    wait = 1
    if reply[1] == 'pause' and len(reply) > 2 and type(reply[2]) == 'IntType':
        wait = reply[2]
    if wait < 1:
        wait = 1
    if wait > 3600:
        wait = 3600
    return wait * 1000

def regained(now):
    failed = global_get('comms_failure', 0)
    if failed <> 0:
        t = localtime(failed)
        started = '%04i-%02i-%02i %02i:%02i:%02i' % (t[0], t[1], t[2], t[3], t[4], t[5])
        minutes = now - failed
        status('comms_gained', {'length': minutes / 60, 'started': started})
        global_set('comms_success', now)
        global_set('comms_failure', 0)

def succeeded():
    now = maketime()
    if global_get('comms_success', 0) == 0:
        status('comms_normal', {})
        global_set('comms_success', now)
    else:
        regained(now)

def failed(reason):
    if global_get('comms_failure', 0) == 0:
        status('comms_failure', {'reason': reason})
        global_set('comms_failure', maketime())

def rpc(end_point, args):
    primary = str(global_get('options', {}).get('primary', ''))
    if primary == '':
        return {}
    url = http_url(primary)
    s = open_url(url)
    s.write('GET /server_rpc/%s HTTP/1.0\r\n' % quote(end_point))
    s.write('Host: %s\r\n' % host_of(url))
    for key in args.keys():
        s.write('%s: %s\r\n' % (key, repr(args[key])))
    s.write('\r\n')
    s.flush()
    s.readline()
    headers = {}
    count = 0
    line = s.readline()
    while line <> '' and count < 200:
        count = count + 1
        at = find(line, ' ')
        if at < 0:
            headers[lower(line)[0:-1]] = ''
        else:
            headers[lower(line[0:at])[0:-1]] = line[at + 1:]
        line = s.readline()
    s.close()
    return headers

# Never raises: a failed call answers an empty dictionary.
def server_rpc(end_point, args):
    try:
        return rpc(end_point, args)
    except:
        return {}
[scanner.startup]
# One-shot scan mode: the scans the command line names, then the end marker.
if global_get('agent_mode', 1) == 1:
    return
import drive_config
import server_comms
import axo.threadpool
from cpp.scanner import Scanner
options = global_get('options', {})
drive_config.refresh(options)
if options.get('ofamode', 'auto') == 'force':
    application('filesystem_mode', 'memory')
pool = axo.threadpool.instance

def flags(names):
    out = {}
    for name in names:
        if options.get(name, 0):
            out[name] = 1
    return out

# A candidate the pattern list includes, with its file system; None when it is left out.
def candidate_job(scanner, device, patterns):
    if not server_comms.included(patterns, device):
        return None
    try:
        kind = scanner.filesystem(device)
    except:
        return None
    if kind <> 'NWFS' and kind <> 'NTFS':
        kind = 'FAT'
    opts = flags(['users', 'msdoc', 'links', 'nodacls', 'streams', 'kelvo', 'snapshot', 'junctions'])
    if str(options.get('dontscan', '')) <> '':
        opts['dontscan'] = options['dontscan']
    return {'device': device, 'options': opts, 'platform': kind}

def as_folder(item):
    item = join(split(item, '\\'), '/')
    # A relative target names a folder below the working folder.
    if item[0:1] <> '/':
        item = filesystem().getPathName(item)
    if item[-1:] <> '/':
        item = item + '/'
    return item

jobs = []
scan = str(options.get('scan', ''))
scannw = str(options.get('scannw', ''))
if scannw <> '':
    for item in split(scannw, ';'):
        if item <> '':
            jobs.append({'device': item, 'options': flags(['users', 'msdoc']), 'platform': 'NWFS'})
elif options.get('ntfs', 0):
    for item in split(scan, ';'):
        if item <> '':
            jobs.append({'device': as_folder(item), 'options': flags(['users', 'msdoc', 'junctions', 'nodacls']), 'platform': 'NTFS'})
elif scan <> '':
    candidates = []
    for d in drive_list():
        candidates.append(d)
    patterns = []
    for item in split(scan, ';'):
        if item[0:1] == '~':
            patterns.append('~')
            item = item[1:]
        if item <> '':
            if find(item, '*') < 0 and find(item, '?') < 0:
                item = as_folder(item)
                if item not in candidates:
                    candidates.append(item)
            patterns.append(item)
    candidates.sort()
    scanner = Scanner()
    for device in candidates:
        job = candidate_job(scanner, device, join(patterns, ';'))
        if job <> None:
            jobs.append(job)
if options.get('loop', 0):
    pool.schedule('scan', 'scanner.scan', {'device': '!', 'jobs': jobs})
else:
    for job in jobs:
        pool.schedule('scan', 'scanner.scan', job)
    pool.schedule('scan', 'scanner.scan', {'device': ''})
[screen.setup]
# The tray's tooltip: the application's name.
def windows():
    import axo.ui
    axo.ui.instance().set_tooltip(global_get('ui_application', ''))
[screen.update]
# Queued on "screen" by the status pulse with `values`: new status messages go into the history
# (which keeps the last 50), every other value becomes a "ui_" global.
try:
    values = values
except NameError:
    return
if values.has_key('imonitor'):
    for m in values['imonitor']:
        global_qpush('imonitor_history', m)
    del values['imonitor']
for key in values.keys():
    global_set('ui_' + key, values[key])
[screen.wintray.leftclick]
import axo.ui
axo.ui.instance().browse_local()
[screen.wintray.makemenu]
# The tray's pop-up menu as a list of items; what was built before a failure is still shown.
# The drives offered under "Scan Drive" are kept in "tray_drives": a choice 100 + n names the
# n-th of them.
day_names = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat']
menu = []

def add_text(caption):
    menu.append({'type': 'string', 'caption': caption})

def add_line(items):
    items.append({'type': 'seperator'})

def add_command(items, number, caption):
    items.append({'type': 'custom', 'number': number, 'caption': caption})

def days_text(days):
    names = []
    for d in days:
        if type(d) == 'IntType' and d >= 0 and d < 7 and day_names[d] not in names:
            names.append(day_names[d])
    if len(names) == 7:
        return ' Everyday'
    ordered = []
    for n in day_names:
        if n in names:
            ordered.append(n)
    return ' on ' + join(ordered, ', ')

# The records that name this machine and select at least one of its drives.
def schedule_items(schedule):
    import task.process_schedule
    import server_comms
    items = []
    columns = schedule[0]
    records = schedule[1]
    at = {}
    for name in ['time', 'days', 'servers', 'volumes']:
        at[name] = task.process_schedule.column(columns, name)
    if at['time'] < 0 or at['days'] < 0 or at['servers'] < 0 or at['volumes'] < 0:
        return items
    machine = hostos('name')
    drives = []
    for d in drive_list():
        if d <> 'NSS_ADMIN':
            drives.append(d)
    for record in records:
        caption = record_caption(record, at, machine, drives)
        if caption <> None:
            if len(items) > 0:
                add_line(items)
            items.append({'type': 'string', 'caption': caption})
    return items

# A record's line, or None when it would not scan here (the days are a list of day numbers).
def record_caption(record, at, machine, drives):
    import task.process_schedule
    import server_comms
    days = record[at['days']]
    if type(days) <> 'ListType' and type(days) <> 'TupleType':
        return None
    if not task.process_schedule.machine_included(record[at['servers']], machine, {}):
        return None
    for d in drives:
        if server_comms.included(str(record[at['volumes']]), d):
            return 'At ' + str(record[at['time']]) + days_text(days)
    return None

try:
    options = global_get('options', {})
    add_text(str(global_get('ui_application', '')))
    add_text('v' + str(global_get('ui_version', '')))
    if str(options.get('scan', '')) <> '' or str(options.get('scannw', '')) <> '':
        if global_get('scan_path_name', '') <> '':
            add_line(menu)
            add_text('Disk:\t%s' % global_get('scan_disk_name', ''))
            add_text('Path:\t%s' % global_get('scan_path_name', ''))
            add_text('File:\t%s' % global_get('scan_file_name', ''))
            add_line(menu)
            add_text('Paths:\t%,i' % global_get('scan_path_counter', 0))
            add_text('Files:\t%,i' % global_get('scan_file_counter', 0))
            add_text('Users:\t%,i' % global_get('scan_user_counter', 0))
        add_line(menu)
        add_command(menu, 0, 'Shutdown Agent')
    else:
        schedule_hash = str(global_get('schedule_hash_' + global_get('platform', ''), ''))
        add_line(menu)
        if schedule_hash == '':
            add_command(menu, 3, 'Primary Server is UNAVAILABLE')
        else:
            add_command(menu, 3, 'Primary Server is OK')
        import server_comms
        add_command(menu, 2, server_comms.shown_url(options.get('primary', '')))
        add_line(menu)
        add_command(menu, 1, 'View Message Log')
        add_line(menu)
        add_command(menu, 0, 'Shutdown Agent')
        schedule = global_get('agent_schedule', None)
        if schedule_hash <> '' and schedule <> None:
            add_line(menu)
            items = schedule_items(schedule)
            add_line(items)
            add_command(items, 3, 'Reload From Primary')
            menu.append({'type': 'submenu', 'caption': 'Automatic Schedule', 'submenu': items})
        add_line(menu)
        shown = []
        drives = []
        for d in drive_list():
            if len(drives) < 156:
                add_command(drives, 100 + len(drives), str(d))
                shown.append(d)
        global_set('tray_drives', shown)
        menu.append({'type': 'submenu', 'caption': 'Scan Drive', 'submenu': drives})
except:
    pass
[screen.wintray.custom]
# The chosen menu item's `choice`.
try:
    choice = choice
except NameError:
    return
import axo.ui

def decode(message):
    decodes = global_get('imonitor_decodes', {})
    cls = message.get('class', '')
    if decodes.has_key(cls):
        try:
            return decodes[cls]['text'] % message
        except:
            pass
    return repr(message)

if choice == 0:
    shutdown()
elif choice == 1:
    # Oldest first: the history is (entries by number, first number, next number, length kept).
    lines = []
    history = global_get('imonitor_history', ({}, 0, 0, 50))
    entries = history[0]
    i = history[1]
    while i < history[2]:
        if entries.has_key(i):
            lines.append(decode(entries[i]))
            lines.append('')
        i = i + 1
    axo.ui.instance().view_messages('tfagent.txt', lines)
elif choice == 2:
    axo.ui.instance().browse_primary()
elif choice == 3:
    import task.download_config
    key = 'schedule_hash_' + global_get('platform', '')
    before = str(global_get(key, ''))
    started = timer()
    try:
        task.download_config.main()
        seconds = timer(started)
        if str(global_get(key, '')) == before:
            change = 'There were no changes detected.'
        else:
            change = 'The updated schedule has been saved.'
        messagebox(change + '\n\n' + 'The primary server responded in %.2f seconds.' % seconds, 'The schedule was downloaded successfully.')
    except Exception, e:
        # Socket failures with a known code are raised under the code's name ("WSAECONNREFUSED").
        raised = str(e.details.get('raised', ''))
        if raised == 'SocketError' or raised[0:3] == 'WSA':
            messagebox('  ( ' + str(e) + ' ) ', 'The primary server was not able to be contacted.')
        else:
            messagebox('  ( ' + str(e) + ' ) ', 'An error has prevented the schedule from downloading.')
elif choice >= 100 and choice < 256:
    import axo.threadpool
    drives = global_get('tray_drives', [])
    n = choice - 100
    if n < len(drives):
        axo.threadpool.instance.schedule('scan', 'scanner.scan', {'device': drives[n], 'options': {}, 'platform': ''})
[screen.netware.keypress]
return
[screen.netware.shutdown]
return
