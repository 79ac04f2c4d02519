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
return
[drive_config]
[server_comms]
[scanner.startup]
return
[screen.setup]
[screen.update]
return
[screen.wintray.leftclick]
return
[screen.wintray.makemenu]
return
[screen.wintray.custom]
return
[screen.netware.keypress]
return
[screen.netware.shutdown]
return
