# The demonstration application of qvserver: it receives scan files over the upload protocol
# (HTTP/1.0 "PUT /incoming/redirect", "accept", "transfer") and writes reports of each into one
# SQLite file per scan key. A site writes its own application the same way.
#
# Configuration: "demo.cfg" in the working folder, one literal dictionary (read, never run), read
# at start. Files: <data>/incoming/<safe key>.fsi and <data>/reports/<safe key>.sqlite, where the
# safe key keeps [A-Za-z0-9._-] of the key, turns every other byte into '_' and adds '_' and 8 hex
# digits of the key's SHA-1, so that no key names a path and no two keys share a file;
# <data>/queue/<transfer id>.<safe key>.job marks a stored scan whose report is still to be
# written (queued again at start, with every scan that has no report newer than itself).
# Hostile clients: requests only from the "allow" addresses, the headers within a deadline, the
# body at a minimum rate over every window (read by the listener, so a slow body holds no worker),
# a transfer stored only once it reads back and decodes as the whole scan of the request's key. Several servers share a site's keys ("servers"): the redirect names a key's server.
class demo__common:
import axo.sqlite

app_version = (1, 0)
keep_chars = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-'
digits = '0123456789'

def read_text(path):
    f = open(path, 'rb')
    lines = f.readlines()
    f.close()
    return join(lines, '\n')

# Lines beginning with '#' are comments.
def load_config(path='demo.cfg'):
    f = open(path, 'rb')
    lines = f.readlines()
    f.close()
    kept = []
    for line in lines:
        if line.strip()[0:1] != '#':
            kept.append(line)
    cfg = eval(join(kept, '\n'))
    if type(cfg) != 'DictType':
        raise ValueError, 'demo.cfg must hold one dictionary'
    return cfg

# The settings as the start-up read them: a connection opens no file before it is served.
def settings():
    cfg = global_get('demo_cfg', None)
    if cfg == None:
        cfg = load_config()
    return cfg

def safe_key(key):
    out = ''
    i = 0
    while i < len(key):
        c = key[i]
        if keep_chars.find(c) >= 0:
            out = out + c
        else:
            out = out + '_'
        i = i + 1
    return out + '_' + sha1(key)[0:8]

def is_number(text, longest=18):
    if len(text) == 0 or len(text) > longest:
        return 0
    i = 0
    while i < len(text):
        if digits.find(text[i]) < 0:
            return 0
        i = i + 1
    return 1

def folder(cfg, name):
    path = cfg['data'] + '/' + name
    fs('mkdir', path)
    return path

# Settings a demo.cfg may leave out, with their defaults (demo.cfg says what each means).
defaults = {'allow': ['127.0.0.0/8', '::1'], 'header_deadline_ms': 10000, 'min_upload_bytes_per_second': 4096}
defaults['transfer_expiry_seconds'] = 600
defaults['upload_lock_seconds'] = 3600
defaults['report_retry_seconds'] = 60
defaults['http_threads'] = 16
defaults['servers'] = []
defaults['server'] = ''

# The servers of a site share the keys: a key belongs to servers[n % len(servers)], n the number
# of the first 8 hex digits of the key's SHA-1, so every server names the same one for it and an
# agent's uploads always land there. Answers that server's entry, or '' when it is this one (or
# the site has one server).
lower_hex = '0123456789abcdef'

def home_of(cfg, key):
    servers = setting(cfg, 'servers')
    if len(servers) == 0:
        return ''
    text = sha1(key)[0:8].lower()
    n = 0
    i = 0
    while i < 8:
        n = n * 16 + lower_hex.find(text[i])
        i = i + 1
    home = servers[n % len(servers)]
    if home == setting(cfg, 'server'):
        return ''
    return home

# "servers" are host:port texts (the redirect answers http:// and one of them), "server" one of
# them; a start-up with other values stops with the reason.
def check_servers(cfg):
    servers = setting(cfg, 'servers')
    if type(servers) != 'ListType':
        raise ValueError, 'demo.cfg: "servers" must be a list of host:port texts'
    for entry in servers:
        if type(entry) != 'StringType':
            raise ValueError, 'demo.cfg: "servers" must be a list of host:port texts'
        at = -1
        i = 0
        while i < len(entry):
            if entry[i] == ':':
                at = i
            i = i + 1
        bad = 0
        if at <= 0:
            bad = 1
        elif not is_number(entry[at + 1:], 5):
            bad = 1
        for c in ['/', ' ', '?', '#', '@', '\\', '\t', '\r', '\n']:
            if entry.find(c) >= 0:
                bad = 1
        if bad:
            raise ValueError, 'demo.cfg: ' + repr(entry) + ' of "servers" is no host:port'
    if len(servers) > 0 and not contains(servers, setting(cfg, 'server')):
        raise ValueError, 'demo.cfg: "server" must be this server\'s entry of "servers"'

def setting(cfg, name):
    if cfg.has_key(name):
        return cfg[name]
    return defaults[name]

# An exception as "Type: text" with its named values put into its text ("IOError: [Errno 28] No
# space left on device: 'name'"); its printed form is a literal of its parts.
def error_text(e):
    text = str(e)
    try:
        info = eval(repr(e))
        for table in ['strings', 'numbers']:
            values = info.get(table, {})
            for name in values.keys():
                text = text.replace('$' + name, str(values[name]))
        return info.get('raised', 'Exception') + ': ' + text
    except:
        return text

# A full disk (the store's "[Errno 28] No space left on device", SQLite's "database or disk is
# full") is passing: answered 507 to an upload, retried for a report.
def disk_full(text):
    if text.find('Errno 28') >= 0 or text.find('No space left') >= 0 or text.find('disk is full') >= 0:
        return 1
    return 0

# Queue marks: <data>/queue/<transfer id>.<safe key>.job, one per stored scan whose report is not
# written yet; they outlive the process and are queued again at start.
def mark_name(cfg, tid, safe):
    return folder(cfg, 'queue') + '/' + tid + '.' + safe + '.job'

def unmark(job):
    for name in job['marks']:
        fs('erase', name, 0)

def report_job(cfg, safe, marks):
    return {'safe': safe, 'fsi': folder(cfg, 'incoming') + '/' + safe + '.fsi', 'scripts': global_get('demo_scripts'), 'marks': marks}

def contains(items, wanted):
    for item in items:
        if item == wanted:
            return 1
    return 0

# An "Image" table longer than this is no scanner's header.
max_image_rows = 10000

# The scan's header values ("Image": key to value, a later row replacing an earlier one).
def image_values(reader):
    table = reader.table('Image')
    rows = table.rows()
    if rows > max_image_rows:
        raise ValueError, 'its Image table has ' + str(rows) + ' rows'
    values = {}
    table.top()
    while table.more():
        values[str(table.get('Key'))] = str(table.get('Value'))
        table.next()
    return values

# A number's leading digits (after an optional '-'), as the scanner reads the parts of a time.
def leading_number(text):
    sign = 1
    i = 0
    if text[0:1] == '-':
        sign = -1
        i = 1
    start = i
    while i < len(text) and i - start < 9 and digits.find(text[i]) >= 0:
        i = i + 1
    if i == start:
        return 0
    return sign * long(text[start:i])

def padded(n, width):
    text = str(n)
    if n < 0:
        text = str(-n)
        width = width - 1
    while len(text) < width:
        text = '0' + text
    if n < 0:
        return '-' + text
    return text

# "PC" for a desktop Windows that the scanned machine reported of itself, else "NT".
def windows_platform(text):
    tokens = []
    for token in text.replace('(', ' ').replace(')', ' ').split(' '):
        if token != '':
            tokens.append(token)
    if len(tokens) == 0 or tokens[0] != 'Windows':
        return 'NT'
    if len(tokens) < 2:
        raise ValueError, 'its WinOS value ends early'
    if contains(['95', '98', 'Millenium'], tokens[1]):
        return 'PC'
    if len(tokens) < 3:
        raise ValueError, 'its WinOS value ends early'
    if contains(['Workstation', 'Professional', 'Personal'], tokens[2]):
        return 'PC'
    return 'NT'

def image_value(image, name):
    if not image.has_key(name):
        raise ValueError, 'its Image table has no ' + name
    return image[name]

# The key the scan file carries, as the scanner's open reads it from the file's header: "PMRC",
# the platform, the machine, the resource and the capture time, joined by ':'.
def scan_key(names, image):
    platform = 'NT'
    if contains(names, 'RightsMask'):
        platform = 'NW'
    elif contains(names, 'Root'):
        platform = 'UX'
    elif image.has_key('WinOS') and image.has_key('Machine') and image.has_key('WinName') and image['Machine'] == image['WinName']:
        platform = windows_platform(image['WinOS'])
    machine = image_value(image, 'Machine').upper()
    resource = image_value(image, 'Resource').upper()
    start = image.get('TStart', '')[0:32]
    parts = []
    if start != '':
        if start[4:5] != '/' or start[7:8] != '/' or start[10:11] != ' ' or start[13:14] != ':':
            raise ValueError, 'its start time ' + repr(start) + ' is not YYYY/MM/DD HH:MM:SS'
        parts = [leading_number(start[0:]), leading_number(start[5:]), leading_number(start[8:]), leading_number(start[11:])]
        if len(start) == 16:
            parts = parts + [leading_number(start[14:]), 0]
        elif start[16:17] != ':':
            raise ValueError, 'its start time ' + repr(start) + ' is not YYYY/MM/DD HH:MM:SS'
        else:
            parts = parts + [leading_number(start[14:16]), leading_number(start[17:])]
    else:
        for name in ['StartYear', 'StartMonth', 'StartDay', 'StartHour', 'StartMin', 'StartSec']:
            parts.append(leading_number(image_value(image, name)))
    captured = padded(parts[0], 4)
    for part in parts[1:]:
        captured = captured + padded(part, 2)
    return 'PMRC:' + platform + ':' + machine + ':' + resource + ':' + captured

# Why a received file is not the whole scan of `key` that the reports can read, or '': it must
# read back (header, tables, row counts), end where its content ends, hold the scan's end record
# (a scan that failed or was cut off has none), carry the request's key as its own, and every
# value of every table must decode (a damaged block would fail the reports later).
def scan_problem(path, key, length):
    import smf.reader
    try:
        reader = smf.reader.create()
        reader.open(path)
        names = reader.tables()
        for name in names:
            reader.table(name).rows()
        end = reader.end()
    except Exception, e:
        return 'the transfer is no readable scan file: ' + str(e)
    try:
        image = {}
        if contains(names, 'Image'):
            image = image_values(reader)
        reader.close()
    except Exception, e:
        return 'the scan file has no readable header: ' + str(e)
    if end != length:
        return 'the transfer has ' + str(length - end) + ' bytes past the end of the scan file (which ends at byte ' + str(end) + ')'
    if not image.has_key('TStop'):
        if image.has_key('xType'):
            return 'the scan file lacks its end record: the scan failed (' + image['xType'] + ': ' + image.get('xDecode', '') + ')'
        return 'the scan file lacks its end record: the scan did not finish'
    try:
        own = scan_key(names, image)
    except Exception, e:
        return 'the scan file carries no key: ' + str(e)
    if own != key:
        return "the scan file's own key is " + repr(own) + ", not the request's key " + repr(key)
    reader = smf.reader.create()
    reader.open(path)
    try:
        for name in names:
            try:
                reader.table(name).check()
            except Exception, e:
                return 'the table ' + repr(name) + ' of the scan file does not decode: ' + str(e)
    finally:
        reader.close()
    return ''

# The answers of the upload requests (HTTP/1.0, one per connection).
reasons = {200: 'OK', 400: 'Bad Request', 403: 'Forbidden', 404: 'Not Found', 405: 'Method Not Allowed', 408: 'Request Timeout', 411: 'Length Required', 413: 'Payload Too Large', 421: 'Misdirected Request', 422: 'Unprocessable Entity', 500: 'Internal Server Error', 507: 'Insufficient Storage'}

def send_answer(out, code, body):
    out('HTTP/1.0 ' + str(code) + ' ' + reasons[code] + '\r\nContent-Type: text/plain\r\nContent-Length: ' + str(len(body)) + '\r\n\r\n' + body, flush=1)

# Headers that carry credentials are never logged: their values show as "(hidden)".
secret_words = ['password', 'passwd', 'secret', 'token']

def secret_header(name):
    if name == 'authorization' or name == 'proxy-authorization' or name == 'cookie' or name == 'set-cookie':
        return 1
    for word in secret_words:
        if name.find(word) >= 0:
            return 1
    return 0

def shown_headers(headers):
    shown = {}
    for name in headers.keys():
        if secret_header(name):
            shown[name] = '(hidden)'
        else:
            shown[name] = headers[name]
    return shown

# 16 hex digits of a random GUID as a positive 63-bit number.
hex_digits = '0123456789ABCDEF'

def random_id():
    text = fs('guid').replace('-', '')
    digits = text[0:8] + text[24:32]
    n = hex_digits.find(digits[0]) % 8
    i = 1
    while i < 16:
        n = n * 16 + hex_digits.find(digits[i])
        i = i + 1
    if n == 0:
        n = 1
    return n

# IPv4 texts as numbers; None for anything else.
def ipv4_number(text):
    parts = text.split('.')
    if len(parts) != 4:
        return None
    n = 0
    for part in parts:
        if not is_number(part) or len(part) > 3 or long(part) > 255:
            return None
        n = n * 256 + long(part)
    return n

def allowed(cfg, address):
    if address[0:7] == '::ffff:':
        address = address[7:]
    here = ipv4_number(address)
    for entry in setting(cfg, 'allow'):
        at = entry.find('/')
        if at < 0:
            if entry == address:
                return 1
        elif here != None:
            net = ipv4_number(entry[0:at])
            bits = entry[at + 1:]
            if net != None and is_number(bits) and long(bits) <= 32:
                size = 1
                i = long(bits)
                while i < 32:
                    size = size * 2
                    i = i + 1
                if net / size == here / size:
                    return 1
    return 0

# The database callable the reports write through: "$table" and its companions become the quoted
# result table (checked to be an identifier), "$cache" and "$ipath__c" are bound as values.
def check_identifier(name):
    if len(name) == 0 or len(name) > 64 or digits.find(name[0]) >= 0:
        raise ValueError, 'result table name is not an identifier'
    i = 0
    while i < len(name):
        c = name[i]
        if keep_chars.find(c) < 0 or c == '.' or c == '-':
            raise ValueError, 'result table name is not an identifier'
        i = i + 1

def prepare_sql(state, sql):
    table = state['table']
    sql = sql.replace('ix01_$table', '"ix01_' + table + '"')
    sql = sql.replace('${table}_offsets', '"' + table + '_offsets"')
    sql = sql.replace('${table}_preview', '"' + table + '_preview"')
    sql = sql.replace('${table}', '"' + table + '"')
    sql = sql.replace('$table', '"' + table + '"')
    # Plain marks become ?1..?n; the variables follow them as ?n+1, ?n+2.
    parts = sql.split('?')
    out = parts[0]
    i = 1
    while i < len(parts):
        out = out + '?' + str(i) + parts[i]
        i = i + 1
    n = len(parts) - 1
    extra = []
    if out.find('$ipath__c') >= 0:
        n = n + 1
        out = out.replace('$ipath__c', '?' + str(n))
        extra.append('ipath')
    if out.find('$cache') >= 0:
        n = n + 1
        out = out.replace('$cache', '?' + str(n))
        extra.append('cache')
    return (out, extra)

def with_extra(state, values, extra):
    row = list(values)
    for name in extra:
        row.append(state[name])
    return tuple(row)

def open_database(path, table, cache):
    check_identifier(table)
    m = axo.sqlite.create()
    connection = m.connect(path)
    cursor = connection.cursor()
    cursor.execute('create table if not exists about (cache, object)')
    fields = ''
    i = 1
    while i <= 32:
        fields = fields + ', field' + str(i)
        i = i + 1
    cursor.execute('create table if not exists details (name, size, date, owner, path, hash, ipath' + fields + ')')
    return {'connection': connection, 'cursor': cursor, 'table': table, 'cache': cache, 'ipath': None}

def run_sql(state, sql, rows=None, value=None, is_batch=0, has_value=0):
    prepared = prepare_sql(state, sql)
    text = prepared[0]
    extra = prepared[1]
    cursor = state['cursor']
    if is_batch:
        batch = []
        for values in rows:
            batch.append(with_extra(state, values, extra))
        cursor.execute('begin')
        try:
            if len(batch) > 0:
                cursor.executemany(text, batch)
            cursor.execute('commit')
        except Exception, e:
            cursor.execute('rollback')
            raise (e)
        return
    values = []
    if has_value:
        values = [value]
    row = with_extra(state, values, extra)
    if len(row) == 0:
        cursor.execute(text)
    elif len(row) == 1:
        cursor.execute(text, row[0])
    elif len(row) == 2:
        cursor.execute(text, row[0], row[1])
    elif len(row) == 3:
        cursor.execute(text, row[0], row[1], row[2])
    else:
        cursor.executemany(text, [row])

# The callable handed to the reports: the state of the database being written (one per
# interpreter, so one per job).
current = {}

def db(first, second=None, third=None):
    state = current['state']
    if first == 'set' and third != None:
        if second == 'ipath':
            state['ipath'] = third
        return
    if second == None:
        run_sql(state, first)
    elif type(second) == 'ListType':
        run_sql(state, first, second, None, 1, 0)
    else:
        run_sql(state, first, None, second, 0, 1)

# Every report the configuration lists, into a new database (built beside the target as
# <target>.<thread>.part) that replaces the old one only when
# all of them have been written; a failure leaves no database behind and is raised on.
def write_reports(cfg, fsi, target, scripts):
    import axo.lua
    # The indexes the reports cache beside a scan carry the application's version in their
    # names, so a new version builds its own.
    global_set('__version_major', app_version[0])
    global_set('__version_minor', app_version[1])
    building = target + '.' + str(threadid()) + '.part'
    fs('erase', building)
    state = open_database(building, 'about', 1)
    current['state'] = state
    api_source = read_text(scripts + '/api_call.lua')
    cache = 0
    try:
        for entry in cfg['reports']:
            name = entry[0]
            node = None
            try:
                node = interpreter('module_get', name)
            except ImportError:
                node = None
            except KeyError:
                node = None
            if node == None:
                raise RuntimeError, 'report ' + name + ' is not registered in this server'
            cache = cache + 1
            check_identifier(entry[1])
            state['table'] = entry[1]
            state['cache'] = cache
            state['ipath'] = None
            options = entry[2]
            L = axo.lua.create(1)
            L.setglobal('fsi_script_root', scripts)
            L.compile(api_source)
            L.setglobal('options', options)
            source = {'fsi': fsi, 'paths': cfg['paths']}
            node.call('report', db, source, options, lua=L)
        state['connection'].close()
    except Exception, e:
        state['connection'].close()
        fs('erase', building)
        raise (e)
    fs('erase', target)
    fs('rename', building, target)
    return target

class demo__reports:
# One job per stored scan file. Its queue marks go only when the report is in place; a stop leaves
# them (the job runs again at the next start), a full disk tries again later.
from demo.common import *

cfg = settings()
failed = 0
why = ''
try:
    write_reports(cfg, job['fsi'], folder(cfg, 'reports') + '/' + job['safe'] + '.sqlite', job['scripts'])
except SystemExit:
    raise
except Exception, e:
    failed = 1
    why = error_text(e)
    failure = e
if not failed:
    unmark(job)
elif disk_full(why):
    wait = setting(cfg, 'report_retry_seconds')
    print 'qvserver: the report of ' + job['safe'] + ' is tried again in ' + str(wait) + ' s: ' + why
    import axo.thread
    later = {'at': maketime() + wait}
    for name in job.keys():
        later[name] = job[name]
    axo.thread.queue('demo_retry').enqueue(later)
else:
    # The old report belongs to a scan that is no longer stored: it goes, so that no report looks
    # current for this one.
    unmark(job)
    fs('erase', folder(cfg, 'reports') + '/' + job['safe'] + '.sqlite', 0)
    raise (failure)

class demo__retry:
# A report job that found the disk full waits here for its time, then queues again.
import axo.thread

left = job['at'] - maketime()
if left > 0:
    timeout().sleep(left * 1000)
again = {}
for name in job.keys():
    if name != 'at':
        again[name] = job[name]
axo.thread.queue('demo_reports').enqueue(again)

class demo__bodies:
# One job per request body the listener has read for a request (see receive_body in demo.http):
# a transfer's read-back, store and answer, or the close after an answered request's body was
# read and dropped.
from demo.common import *

cfg = settings()
sock = job['socket']
out = sock.get_ostream()

# The body in its temporary file is read back as a scan, and only then replaces the key's scan:
# a bad transfer leaves the old scan and its report as they were. Answers (code, text).
def store(key, tid, part):
    safe = safe_key(key)
    final = folder(cfg, 'incoming') + '/' + safe + '.fsi'
    problem = scan_problem(part, key, job['length'])
    if problem != '':
        fs('erase', part, 0)
        return (422, problem + '\n')
    mark = mark_name(cfg, tid, safe)
    try:
        f = open(mark, 'wb')
        f.write(key)
        f.close()
        fs('replace', part, final)
    except Exception, e:
        fs('erase', part, 0)
        fs('erase', mark, 0)
        if disk_full(error_text(e)):
            return (507, 'no room for the scan on the server\n')
        raise (e)
    import axo.thread
    axo.thread.queue('demo_reports').enqueue(report_job(cfg, safe, [mark]))
    return (200, 'stored\n')

def why_not(length):
    why = job['why']
    if disk_full(why):
        return (507, 'no room for the scan on the server\n')
    if why == 'the body came below the least rate':
        return (408, 'the body did not come in time\n')
    return (400, 'body of ' + str(length) + ' bytes expected\n')

def transfer():
    key = job['key']
    tid = job['tid']
    part = job['part']
    result = (500, '')
    try:
        if job['got'] != job['length'] or job['why'] != '':
            fs('erase', part, 0)
            result = why_not(job['length'])
        else:
            result = store(key, tid, part)
    finally:
        # A transfer that did not store the scan leaves its identifier for another try.
        if result[0] != 200:
            global_execute('dict_set', job['table'], tid, key)
    # The body's time is over, and the read-back's may have been long: the answer gets a short
    # time of its own from now.
    sock.set_deadline(2000)
    send_answer(out, result[0], result[1])

try:
    if not job.has_key('code'):
        transfer()
finally:
    sock.close()

class demo__http:
# One job per connection: a request line, header lines (CRLF or LF), then the body.
from demo.common import *

cfg = settings()
sock = job
inp = sock.get_istream()
out = sock.get_ostream()
# The body the request declares (-1: none), read before any answer that comes ahead of it.
request = {'declared': -1}
# The request line and headers come within one deadline from the accept, however slowly a client
# sends them: the listener hands on a connection when its head has come (with the deadline once
# more, for the wait and the answer) or when the deadline has passed (then every read raises).
header_deadline = setting(cfg, 'header_deadline_ms')

# An answer after the deadline passed gets a short time of its own.
def late_answer(code, body):
    sock.set_deadline(2000)
    answer(code, body)

def answer(code, body=''):
    send_answer(out, code, body)

# The rest of the body goes to the listener, which reads it at the least rate without a worker
# and then queues the job (with the connection) on demo_bodies.
def receive(path, length, next_job):
    rate = setting(cfg, 'min_upload_bytes_per_second')
    sock.receive_body(inp, path, length, rate, header_deadline, header_deadline, 'demo_bodies', next_job)

# An answer that comes before the body is read: the declared body is read and dropped after it
# (by the listener, without a worker, and cut like any body that comes below the least rate)
# before the connection closes, so that a client that sends it all before it reads gets the
# answer rather than a reset. Nothing of it is kept, and it is bounded by time: all of it is due
# within the header deadline after its grace, so that a refused request (from any address, of
# any declared length) holds a place of the listener's, and its reading, no longer than that.
def reply(code, body=''):
    answer(code, body)
    length = request['declared']
    if length > 0:
        rate = setting(cfg, 'min_upload_bytes_per_second')
        whole = length / header_deadline * 1000 + 1000
        if whole > rate:
            rate = whole
        sock.receive_body(inp, '', length, rate, header_deadline, header_deadline, 'demo_bodies', {'code': 0})

# Raises UnicodeError for text that is not UTF-8.
def utf8(text):
    len(text)
    return text

def parse_query(text):
    values = {}
    for item in text.split('&'):
        at = item.find('=')
        if at > 0:
            values[utf8(url_decode(item[0:at]))] = utf8(url_decode(item[at + 1:]))
    return values

def read_head(limit):
    line = utf8(inp(maxlength=limit, assertoneof=1))
    headers = {}
    count = 0
    reading = 1
    while reading:
        header = utf8(inp(maxlength=limit, assertoneof=1))
        if header == '':
            reading = 0
        else:
            count = count + 1
            if count > cfg['max_headers']:
                return 'too many header lines'
            at = header.find(':')
            if at <= 0:
                return 'bad header line'
            name = header[0:at].strip().lower()
            value = header[at + 1:].strip()
            if headers.has_key(name) and headers[name] != value:
                return 'conflicting ' + name + ' headers'
            headers[name] = value
    return (line, headers)

# The pictures the agent's pages name: small files of the images folder, by plain names only.
def picture_name(name):
    if len(name) < 5 or len(name) > 64 or name[len(name) - 4:] != '.gif':
        return 0
    allowed = 'abcdefghijklmnopqrstuvwxyz0123456789_'
    i = 0
    while i < len(name) - 4:
        if allowed.find(name[i:i + 1]) < 0:
            return 0
        i = i + 1
    return 1

def picture(name):
    # Kept as Base64 text (script texts end at a NUL byte); the stream sends the decoded bytes.
    if not picture_name(name):
        return answer(404, 'no such picture\n')
    import axo.ifilestream
    try:
        f = axo.ifilestream.create(global_get('demo_images') + '/' + name + '.b64')
        text = f(maxlength=65536)
    except:
        return answer(404, 'no such picture\n')
    out('HTTP/1.0 200 OK\r\n', flush=1)
    out.sendbase64(text, {'Content-Type': 'image/gif'}, writecontentlength=1)

def handle():
    try:
        head = read_head(cfg['max_header_bytes'])
    except IOLineLengthError:
        return answer(400, 'header line too long\n')
    except IOReachedEOFError:
        return answer(400, 'request cut off\n')
    except WSAETIMEDOUT:
        return late_answer(408, 'the request did not come in time\n')
    except UnicodeError:
        return answer(400, 'the request line or a header is not UTF-8\n')
    if type(head) == 'StringType':
        return answer(400, head + '\n')
    line = head[0]
    headers = head[1]
    length = -1
    if headers.has_key('content-length'):
        if not is_number(headers['content-length']):
            return answer(400, 'bad Content-Length\n')
        length = long(headers['content-length'])
    request['declared'] = length
    if not allowed(cfg, sock.get_address()):
        return reply(403, 'this address may not send uploads or calls\n')
    parts = line.split(' ')
    if len(parts) != 3:
        return reply(400, 'bad request line\n')
    if parts[0] == 'GET' and parts[1][0:8] == '/images/':
        return picture(parts[1][8:])
    target = parts[1]
    at = target.find('?')
    query = {}
    path = target
    if at >= 0:
        path = target[0:at]
        try:
            query = parse_query(target[at + 1:])
        except UnicodeError:
            return reply(400, 'the query is not UTF-8\n')
    if parts[0] == 'GET':
        return agent_request(path, query, headers)
    if parts[0] != 'PUT':
        return reply(405, 'only PUT and GET\n')
    if not query.has_key('key') or len(query['key']) == 0 or len(query['key']) > 200:
        return reply(400, 'a key of 1 to 200 bytes is needed\n')
    key = query['key']
    home = ''
    if path.find('/incoming/') == 0:
        home = home_of(cfg, key)
    # The redirect names the key's server ("*": this one), which alone takes its uploads.
    if path == '/incoming/redirect':
        if home == '':
            return reply(200, '*\n')
        return reply(200, 'http://' + home + '\n')
    if home != '':
        if path == '/incoming/accept' or path == '/incoming/transfer':
            return reply(421, 'the key belongs to the server http://' + home + '\n')
    if path == '/incoming/accept':
        return reply(200, reply_text(accept_reply(key)) + '\n')
    if path == '/incoming/transfer':
        return transfer(key, query, length)
    return reply(404, 'no such request\n')

# The agent's other requests: its statistics (answered with the schedule's hash, and "X-DUV-Scan:
# 0" when the settings forbid scanning), its schedule (the literal file "schedule.cfg" of the
# working folder: a dictionary with "columns" and "records") and its server calls (logged).
def read_schedule():
    if len(fs('ls_files', 'schedule.cfg')) == 0:
        return None
    cfg = load_config('schedule.cfg')
    if not cfg.has_key('columns') or not cfg.has_key('records'):
        raise ValueError, 'schedule.cfg must hold "columns" and "records"'
    return cfg

def schedule_hash(schedule):
    if schedule == None:
        return ''
    return md5(repr(schedule['columns']) + repr(schedule['records']))

def answer_with(code, head, body):
    out('HTTP/1.0 ' + str(code) + ' ' + reasons[code] + '\r\nContent-Type: text/plain\r\n' + head + 'Content-Length: ' + str(len(body)) + '\r\n\r\n' + body, flush=1)

def agent_request(path, query, headers):
    if path == '/statistics/upload':
        head = ''
        if cfg.has_key('agent_scanning') and cfg['agent_scanning'] == 0:
            head = 'X-DUV-Scan: 0\r\n'
        return answer_with(200, head, repr({'schedule_hash': schedule_hash(read_schedule())}) + '\n')
    if path == '/configuration/agents':
        schedule = read_schedule()
        columns = []
        records = []
        if schedule != None:
            columns = schedule['columns']
            records = schedule['records']
        lines = [repr(columns), repr({'hash_md5': schedule_hash(schedule), 'expires': 0, 'elapsed': 0}), str(len(records))]
        for record in records:
            lines.append(repr(record))
        return answer(200, join(lines, '\n') + '\n')
    if path.find('/server_rpc/') == 0:
        name = path[12:]
        if len(name) == 0 or len(name) > 64:
            return answer(400, 'a call name of 1 to 64 bytes is needed\n')
        print 'qvserver: server call ' + repr(name) + ' from ' + repr(headers.get('x-duv-name', '')) + ': ' + repr(shown_headers(headers))
        # The remote scanner's upload lock, by type and name (its log events are only logged).
        if name == 'dlock_acquire' or name == 'dlock_release':
            return upload_lock(name, headers)
        # End of the remote scanner's calls.
        return answer(200, '')
    # The upload requests (and anything else) take PUT.
    return answer(405, 'only PUT\n')

# One holder per lock: "X-DUV-Result: 1" when taken, "0" when another holds it. The counter
# of a lock is raised in one store operation, so two callers cannot both take it.
# A lock held longer than "upload_lock_seconds" goes to the next caller: the time it was taken is
# taken out of the store in one operation, so only one caller can find it expired.
def upload_lock(name, headers):
    counter = 'demo_lock ' + headers.get('x-duv-type', '') + ' ' + headers.get('x-duv-name', '')
    if name == 'dlock_release':
        global_delete(counter)
        global_execute('dict_del', 'demo_lock_since', counter)
        return answer(200, '')
    global_set('demo_lock_limit', 1)
    now = maketime()
    if global_execute('inc_less_than', counter, 'demo_lock_limit') == 1:
        global_execute('dict_set', 'demo_lock_since', counter, now)
        return answer_with(200, 'X-DUV-Result: 1\r\n', '')
    since = global_execute('dict_del', 'demo_lock_since', counter)
    if since != None and now - since >= setting(cfg, 'upload_lock_seconds'):
        global_execute('dict_set', 'demo_lock_since', counter, now)
        return answer_with(200, 'X-DUV-Result: 1\r\n', '')
    if since != None:
        global_execute('dict_set', 'demo_lock_since', counter, since)
    return answer_with(200, 'X-DUV-Result: 0\r\n', '')

# Accepted transfer identifiers (random, so none can be guessed) live in one table per period
# of "transfer_expiry_seconds": a lookup reads this period's and the last one's. Only the tables
# of the last period seen and the one before it exist; when a new period is seen, those older than
# its previous one go, so an identifier never used is forgotten however long no accept comes.
def transfer_tables():
    period = maketime() / setting(cfg, 'transfer_expiry_seconds')
    last = global_get('demo_transfer_period', period)
    if last != period:
        global_set('demo_transfer_period', period)
        keep = period - 1
        if last < keep:
            global_delete('demo_transfers ' + str(last))
        older = last - 1
        if older < keep:
            global_delete('demo_transfers ' + str(older))
    else:
        global_set('demo_transfer_period', period)
    return ['demo_transfers ' + str(period), 'demo_transfers ' + str(period - 1)]

# The reply as a tuple literal; the identifier without the "L" this revision prints after a
# number beyond 32 bits.
def reply_text(reply):
    items = [str(reply[0])]
    i = 1
    while i < len(reply):
        items.append(repr(reply[i]))
        i = i + 1
    return '(' + join(items, ', ') + ')'

# While the service is paused uploads are asked to come back later.
def accept_reply(key):
    if global_get('server_paused', 0) == 1:
        return (0, 'retry')
    tables = transfer_tables()
    transfer_id = random_id()
    global_execute('dict_set', tables[0], str(transfer_id), key)
    replies = cfg['accept_replies']
    turn = global_execute('inc', 'demo_accept_turn') - 1
    if turn < len(replies):
        reply = [transfer_id]
        for item in replies[turn]:
            reply.append(item)
        return tuple(reply)
    return (transfer_id, 'begin')

# Taking the identifier out of its table is the claim: a second transfer with it finds nothing
# while the first runs. Answers the table it came from, or None.
def claim(tid, key):
    tables = transfer_tables()
    for table in tables:
        held = global_execute('dict_del', table, tid)
        if held == key:
            return table
        if held != None:
            global_execute('dict_set', table, tid, held)
    return None

def transfer(key, query, length):
    if length < 0:
        return answer(411, 'Content-Length required\n')
    if length > cfg['max_upload_bytes']:
        return reply(413, 'upload too large\n')
    # A transfer identifier is given by accept for one key and serves one transfer.
    tid = ''
    if query.has_key('transfer_id'):
        tid = query['transfer_id']
    # 1 to 19 digits only: the identifier names the queue mark.
    if not is_number(tid, 19):
        return reply(400, 'unknown transfer_id for this key\n')
    table = claim(tid, key)
    if table == None:
        return reply(400, 'unknown transfer_id for this key\n')
    # The body goes to a temporary file at the least rate (demo.bodies goes on from there).
    part = folder(cfg, 'incoming') + '/.' + safe_key(key) + '.' + tid + '.part'
    handed = 0
    try:
        receive(part, length, {'key': key, 'tid': tid, 'table': table, 'part': part, 'length': length})
        handed = 1
    finally:
        if not handed:
            global_execute('dict_set', table, tid, key)

try:
    handle()
finally:
    sock.close()

class demo__listen:
# The listener: one job that accepts until the server stops. A connection waits here, without a
# worker, until its request line and headers have come, then becomes a job of its own; the header
# deadline runs from the accept, so clients that send slowly or not at all hold no worker.
from demo.common import *
import axo.serversocket
import axo.thread

cfg = load_config()
# The listen queue as long as the system allows (the kernel cuts it to net.core.somaxconn).
server = axo.serversocket.create(cfg['port'], 65535, cfg['bind'])
connections = axo.thread.queue('demo_http', module='demo.http')
# A failed accept (out of descriptors: WSAEMFILE) is tried again shortly, so the port serves
# again as soon as connections end; a shortage is logged once (failures less than a minute apart
# are one shortage).
pause = timeout()
last_failure = 0
told = 0
while 1:
    got = None
    try:
        got = server.accept_ready(timeout=cfg['connection_timeout_ms'], deadline=setting(cfg, 'header_deadline_ms'))
        if got == None:
            break
        if told == 1 and got[1] > 0:
            print 'qvserver: demo.listen accepts again'
            told = 2
        for c in got[0]:
            connections.enqueue(c)
    except SystemExit:
        raise
    except Exception, e:
        now = maketime()
        if now - last_failure > 60:
            print 'qvserver: demo.listen: accept failed, trying again: ' + error_text(e)
            told = 1
        last_failure = now
        pause.sleep(200)

class startup:
from demo.common import *
import axo.thread

def here():
    return interpreter('get_caller')['file']

cfg = load_config()
check_servers(cfg)
global_set('demo_cfg', cfg)
folder(cfg, '')
source = here()
parts = source.split('/')
global_set('demo_scripts', join(parts[0:len(parts) - 1], '/') + '/fsi')
global_set('demo_images', join(parts[0:len(parts) - 1], '/') + '/images')
# Leftovers of a killed upload or report go; every stored scan whose report is due is queued again.
incoming = folder(cfg, 'incoming')
reports = folder(cfg, 'reports')
for entry in fs('ls_files', incoming + '/.*.part'):
    fs('erase', incoming + '/' + entry[0], 0)
for entry in fs('ls_files', reports + '/*.part'):
    fs('erase', reports + '/' + entry[0], 0)
due = {}
order = []
queue = folder(cfg, 'queue')
for entry in fs('ls_files', queue + '/*.job'):
    name = entry[0]
    at = name.find('.')
    safe = name[at + 1:len(name) - 4]
    if at > 0 and len(safe) > 0:
        if not due.has_key(safe):
            due[safe] = []
            order.append(safe)
        due[safe].append(queue + '/' + name)
done = {}
for entry in fs('ls_files', reports + '/*.sqlite'):
    done[entry[0][0:len(entry[0]) - 7]] = entry[2]
for entry in fs('ls_files', incoming + '/*.fsi'):
    safe = entry[0][0:len(entry[0]) - 4]
    if not due.has_key(safe):
        stale = 1
        if done.has_key(safe):
            if entry[2] < done[safe]:
                stale = 0
        if stale:
            due[safe] = []
            order.append(safe)
jobs = axo.thread.queue('demo_reports', module='demo.reports')
jobs.set_threads(cfg['report_threads'])
axo.thread.queue('demo_retry', module='demo.retry').set_threads(1)
for safe in order:
    jobs.enqueue(report_job(cfg, safe, due[safe]))
axo.thread.queue('demo_http', module='demo.http').set_threads(setting(cfg, 'http_threads'))
axo.thread.queue('demo_bodies', module='demo.bodies').set_threads(setting(cfg, 'http_threads'))
listen = axo.thread.queue('demo_listen', module='demo.listen')
listen.set_threads(1)
listen.enqueue(1)
print 'qvserver: demonstration application listening on ' + cfg['bind'] + ':' + str(cfg['port'])
