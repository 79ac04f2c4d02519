# The demonstration application of qvserver: it receives scan files over the upload protocol
# (HTTP/1.0 "PUT /incoming/redirect", "accept", "transfer") and writes reports of each into one
# SQLite file per scan key. A site writes its own application the same way.
#
# Configuration: "demo.cfg" in the working folder, one literal dictionary (read, never run).
# Files: <data>/incoming/<safe key>.fsi and <data>/reports/<safe key>.sqlite, where the safe key
# keeps [A-Za-z0-9._-] of the key, turns every other byte into '_' and adds '_' and 8 hex digits
# of the key's SHA-1, so that no key names a path and no two keys share a file.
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

def is_number(text):
    if len(text) == 0 or len(text) > 18:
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
# One job per stored scan file.
from demo.common import *

cfg = load_config()
write_reports(cfg, job['fsi'], folder(cfg, 'reports') + '/' + job['safe'] + '.sqlite', job['scripts'])

class demo__http:
# One job per connection: a request line, header lines (CRLF or LF), then the body.
from demo.common import *

cfg = load_config()
sock = job
inp = sock.get_istream()
out = sock.get_ostream()
reasons = {200: 'OK', 400: 'Bad Request', 404: 'Not Found', 405: 'Method Not Allowed', 411: 'Length Required', 413: 'Payload Too Large', 500: 'Internal Server Error'}

def answer(code, body=''):
    out('HTTP/1.0 ' + str(code) + ' ' + reasons[code] + '\r\nContent-Type: text/plain\r\nContent-Length: ' + str(len(body)) + '\r\n\r\n' + body, flush=1)

def parse_query(text):
    values = {}
    for item in text.split('&'):
        at = item.find('=')
        if at > 0:
            values[url_decode(item[0:at])] = url_decode(item[at + 1:])
    return values

def read_head(limit):
    line = inp(maxlength=limit, assertoneof=1)
    headers = {}
    count = 0
    reading = 1
    while reading:
        header = inp(maxlength=limit, assertoneof=1)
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
    if type(head) == 'StringType':
        return answer(400, head + '\n')
    line = head[0]
    headers = head[1]
    parts = line.split(' ')
    if len(parts) != 3:
        return answer(400, 'bad request line\n')
    if parts[0] == 'GET' and parts[1][0:8] == '/images/':
        return picture(parts[1][8:])
    target = parts[1]
    at = target.find('?')
    query = {}
    path = target
    if at >= 0:
        path = target[0:at]
        query = parse_query(target[at + 1:])
    if parts[0] == 'GET':
        return agent_request(path, query, headers)
    if parts[0] != 'PUT':
        return answer(405, 'only PUT and GET\n')
    length = -1
    if headers.has_key('content-length'):
        if not is_number(headers['content-length']):
            return answer(400, 'bad Content-Length\n')
        length = long(headers['content-length'])
    if not query.has_key('key') or len(query['key']) == 0 or len(query['key']) > 200:
        return answer(400, 'a key of 1 to 200 bytes is needed\n')
    key = query['key']
    if path == '/incoming/redirect':
        return answer(200, '*\n')
    if path == '/incoming/accept':
        return answer(200, repr(accept_reply(key)) + '\n')
    if path == '/incoming/transfer':
        return transfer(key, query, length)
    return answer(404, 'no such request\n')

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
        print 'qvserver: server call ' + repr(name) + ' from ' + repr(headers.get('x-duv-name', '')) + ': ' + repr(headers)
        # The remote scanner's upload lock, by type and name (its log events are only logged).
        if name == 'dlock_acquire' or name == 'dlock_release':
            return upload_lock(name, headers)
        # End of the remote scanner's calls.
        return answer(200, '')
    # The upload requests (and anything else) take PUT.
    return answer(405, 'only PUT\n')

# One holder per lock: "X-DUV-Result: 1" when taken, "0" when another holds it. The counter
# of a lock is raised in one store operation, so two callers cannot both take it.
def upload_lock(name, headers):
    counter = 'demo_lock ' + headers.get('x-duv-type', '') + ' ' + headers.get('x-duv-name', '')
    if name == 'dlock_release':
        global_delete(counter)
        return answer(200, '')
    global_set('demo_lock_limit', 1)
    if global_execute('inc_less_than', counter, 'demo_lock_limit') == 1:
        return answer_with(200, 'X-DUV-Result: 1\r\n', '')
    return answer_with(200, 'X-DUV-Result: 0\r\n', '')

# While the service is paused uploads are asked to come back later.
def accept_reply(key):
    if global_get('server_paused', 0) == 1:
        return (0, 'retry')
    transfer_id = global_execute('inc', 'demo_transfer_counter')
    global_execute('dict_set', 'demo_transfers', str(transfer_id), key)
    replies = cfg['accept_replies']
    turn = global_execute('inc', 'demo_accept_turn') - 1
    if turn < len(replies):
        reply = [transfer_id]
        for item in replies[turn]:
            reply.append(item)
        return tuple(reply)
    return (transfer_id, 'begin')

def transfer(key, query, length):
    if length < 0:
        return answer(411, 'Content-Length required\n')
    if length > cfg['max_upload_bytes']:
        return answer(413, 'upload too large\n')
    # A transfer identifier is given by accept for one key and serves one transfer.
    tid = ''
    if query.has_key('transfer_id'):
        tid = query['transfer_id']
    if tid == '' or global_execute('dict_get', 'demo_transfers', tid, '') != key:
        return answer(400, 'unknown transfer_id for this key\n')
    safe = safe_key(key)
    incoming = folder(cfg, 'incoming')
    part = incoming + '/.' + safe + '.' + tid + '.part'
    final = incoming + '/' + safe + '.fsi'
    got = -1
    try:
        got = inp.copytofile(part, length)
    except:
        got = -1
    if got != length:
        fs('erase', part)
        return answer(400, 'body of ' + str(length) + ' bytes expected\n')
    global_execute('dict_del', 'demo_transfers', tid)
    fs('erase', final)
    fs('rename', part, final)
    answer(200, 'stored\n')
    import axo.thread
    axo.thread.queue('demo_reports').enqueue({'key': key, 'safe': safe, 'fsi': final, 'scripts': global_get('demo_scripts')})

try:
    handle()
finally:
    sock.close()

class demo__listen:
# The listener: one job that accepts until the server stops, a job per connection.
from demo.common import *
import axo.serversocket
import axo.thread

cfg = load_config()
server = axo.serversocket.create(cfg['port'], 16, cfg['bind'])
connections = axo.thread.queue('demo_http', module='demo.http')
while 1:
    c = server.accept(timeout=cfg['connection_timeout_ms'])
    if c == None:
        break
    connections.enqueue(c)

class startup:
from demo.common import *
import axo.thread

def here():
    return interpreter('get_caller')['file']

cfg = load_config()
folder(cfg, '')
source = here()
parts = source.split('/')
global_set('demo_scripts', join(parts[0:len(parts) - 1], '/') + '/fsi')
global_set('demo_images', join(parts[0:len(parts) - 1], '/') + '/images')
axo.thread.queue('demo_reports', module='demo.reports').set_threads(cfg['report_threads'])
axo.thread.queue('demo_http', module='demo.http').set_threads(cfg['http_threads'])
listen = axo.thread.queue('demo_listen', module='demo.listen')
listen.set_threads(1)
listen.enqueue(1)
print 'qvserver: demonstration application listening on ' + cfg['bind'] + ':' + str(cfg['port'])
