# The agent's clock, tasks, scan and upload jobs and its menu pages.
[clock.event]
# Every 32 seconds on the queue "clock": the day's work once a day, each quarter hour once.
# `run` works on the clock queue's state, which lasts from tick to tick.
def run(state):
    import server_comms
    if global_get('agent_mode', 1) <> 1:
        return
    try:
        now = maketime()
        t = localtime(now)
        if not state.has_key('current_day') or state['current_day'] <> t[2]:
            import clock.event.daily
            clock.event.daily.dispatch(state, now)
            state['current_day'] = t[2]
            state['time_slots'] = {}
        # (no precedence between the operators here: one at a time)
        past = t[4] % 15
        minute = t[4] - past
        slot = '%02i:%02i' % (t[3], minute)
        if not state.has_key('time_slots'):
            state['time_slots'] = {}
        if not state['time_slots'].has_key(slot):
            state['time_slots'][slot] = 1
            import clock.event.quarterly
            clock.event.quarterly.dispatch(state, now, slot)
            if minute == 0:
                import clock.event.hourly
                clock.event.hourly.dispatch(state, now, slot)
    except Exception, e:
        server_comms.failure(repr(e))

# Outside a clock job (a plain import) there is no queue state to work on.
try:
    clock_state = state
except:
    return
if type(clock_state) == 'DictType':
    run(clock_state)
[clock.event.daily]
def dispatch(state, now):
    if global_get('session_storage', {}).get('sd', '') == 'memory':
        for name in ['session_pd', 'session_sd', 'session_ud', 'session_vd']:
            global_set(name, {})
        # Each session lives under its own keys: those of the days before go too.
        import system.session
        t = localtime(now)
        system.session.expire(maketime((t[0], t[1], t[2], 0, 0, 0)))
[clock.event.hourly]
def dispatch(state, now, time_slot):
    import axo.threadpool
    todo = global_delete('upload_todo', [])
    if todo == None:
        todo = []
    for source in todo:
        axo.threadpool.instance.schedule('upload', 'scanner.upload', {'source': source})
[clock.event.quarterly]
import server_comms

def statistics():
    options = global_get('options', {})
    primary = server_comms.http_url(options.get('primary', ''))
    proxy = str(options.get('proxy', ''))
    disks = []
    for d in drive_list(1):
        size = drive_size(d)
        disks.append((d, size.get('capacity', 0), size.get('available', 0)))
    memory = hostos('memory')
    host = global_get('hostos', {})
    now = maketime()
    uptime = now - maketime(global_get('agent_loadtime', localtime(now)))
    runtime = 0
    if global_get('scan_start_time', None) <> None:
        runtime = now - maketime(global_get('scan_start_time'))
    speed = global_get('average_scan_speed', (0, 0))
    fps = 0
    if speed[0] > 0:
        fps = long(speed[1] / speed[0])
    s = server_comms.connect(primary, proxy)
    if proxy <> '':
        s.write('GET %s/statistics/upload HTTP/1.0\n' % primary)
    else:
        s.write('GET /statistics/upload HTTP/1.0\n')
    s.write('Host: %s\r\n' % server_comms.host_of(primary))
    s.write('X-DUV-Name: %s\n' % host.get('name', hostos('name')))
    s.write('X-DUV-Service: %s\n' % global_get('service_name', ''))
    s.write('X-DUV-Platform: %s\n' % global_get('platform', ''))
    s.write('X-DUV-Version: ~\n')
    domain = host.get('domain', '')
    if domain <> '':
        s.write('X-DUV-Domain: ' + domain + '\n')
    s.write('X-DUV-Statistics: Disk Memory LocalTime AgentUptime AgentVersion ScanRuntime ScanCurrent ScanSpeedFPS\n')
    s.write('X-DUV-Disk: ' + repr(disks) + '\n')
    s.write('X-DUV-Memory: ' + repr((memory.get('capacity', 0), memory.get('available', 0))) + '\n')
    s.write('X-DUV-LocalTime: ' + repr(localtime(now)) + '\n')
    s.write('X-DUV-AgentUptime: ' + str(uptime) + '\n')
    s.write('X-DUV-AgentVersion: ' + repr(global_get('ui_version', '')) + '\n')
    s.write('X-DUV-ScanRuntime: ' + str(runtime) + '\n')
    s.write('X-DUV-ScanCurrent: ' + repr((global_get('scan_disk_name', ''), global_get('scan_path_name', ''), global_get('scan_file_name', ''))) + '\n')
    s.write('X-DUV-ScanSpeedFPS: ' + str(fps) + '\n')
    s.write('\n')
    s.flush()
    headers = server_comms.read_reply(s, 1)
    reply = server_comms.literal_line(s)
    s.close()
    if type(reply) <> 'DictType' or not reply.has_key('schedule_hash'):
        raise ValueError, 'The statistics reply holds no schedule hash'
    return (headers, reply)

def dispatch(state, now, time_slot):
    try:
        answer = statistics()
    except Exception, e:
        server_comms.failed(str(e))
        answer = None
    if answer <> None:
        headers = answer[0]
        reply = answer[1]
        if headers.get('x-duv-scan', '') == '0':
            global_set('disable_scanning', 1)
            tabs = server_comms.all_tabs()
            global_set('tabs', tabs[0:2])
        else:
            global_set('disable_scanning', 0)
            global_set('tabs', server_comms.all_tabs())
            stored = global_get('schedule_hash_' + global_get('platform', ''), '')
            if stored <> str(reply['schedule_hash']):
                import task.download_config
                task.download_config.main_progress()
        server_comms.succeeded()
    if global_get('autoscan_flag', 0):
        global_set('autoscan_flag', 0)
        try:
            import task.autoscan
            task.autoscan.main(state)
        except Exception, e:
            server_comms.failure(repr(e))
    if not global_get('disable_scanning', 0):
        try:
            import task.process_schedule
            task.process_schedule.main(state, now, time_slot)
        except Exception, e:
            server_comms.failure(repr(e))
[task.autoscan]
def main(state):
    import drive_config
    import axo.threadpool
    options = global_get('options', {})
    drive_config.refresh(options)
    for drive in drive_list():
        if drive <> 'NSS_ADMIN':
            axo.threadpool.instance.schedule('scan', 'scanner.scan', {'device': drive, 'options': options, 'platform': ''})
[task.process_schedule]
import server_comms

def column(columns, name):
    i = 0
    while i < len(columns):
        if lower(str(columns[i].get('name', ''))) == name:
            return i
        i = i + 1
    return -1

# The record's "servers": patterns against the machine; after a second "~" the items are settings.
def machine_included(servers, machine, options):
    decision = 0
    tildes = 0
    for item in split(str(servers), ';'):
        if item == '~':
            tildes = tildes + 1
        elif tildes >= 2:
            at = find(item, ' ')
            if at < 0:
                if item <> '':
                    options[item] = 1
            else:
                options[item[0:at]] = item[at + 1:]
        elif item <> '' and wildmatch(machine, item):
            if tildes == 0:
                decision = 1
            else:
                decision = 0
    return decision

def main(state, now, time_slot):
    import drive_config
    import axo.threadpool
    schedule = global_get('agent_schedule', None)
    if schedule == None:
        return
    columns = schedule[0]
    records = schedule[1]
    at = {}
    for name in ['time', 'days', 'servers', 'volumes', 'options']:
        at[name] = column(columns, name)
    if at['time'] < 0 or at['days'] < 0 or at['servers'] < 0 or at['volumes'] < 0:
        return
    t = localtime(now)
    today = weekday((t[0], t[1], t[2]))
    machine = hostos('name')
    refreshed = [0]
    for record in records:
        run_record(record, at, time_slot, today, machine, refreshed)

# The scans of one record, when it names this slot, today and this machine.
def run_record(record, at, time_slot, today, machine, refreshed):
    import drive_config
    import axo.threadpool
    if str(record[at['time']]) <> time_slot:
        return
    days = record[at['days']]
    if type(days) <> 'ListType' and type(days) <> 'TupleType':
        return
    if today not in list(days):
        return
    options = {}
    if at['options'] >= 0 and type(record[at['options']]) == 'DictType':
        for key in record[at['options']].keys():
            options[key] = record[at['options']][key]
    if not machine_included(record[at['servers']], machine, options):
        return
    if not refreshed[0]:
        drive_config.refresh(global_get('options', {}))
        refreshed[0] = 1
    drives = []
    for d in drive_list():
        if d <> 'NSS_ADMIN' and server_comms.included(str(record[at['volumes']]), d):
            drives.append(d)
    drives.sort()
    for d in drives:
        axo.threadpool.instance.schedule('scan', 'scanner.scan', {'device': d, 'options': options, 'platform': ''})
[task.download_config]
import server_comms

def getconfig():
    return global_get('agent_schedule', None)

def main():
    global_set('agent_checked', localtime())
    options = global_get('options', {})
    primary = server_comms.http_url(options.get('primary', ''))
    proxy = str(options.get('proxy', ''))
    host = global_get('hostos', {})
    pairs = [('os', global_get('platform', '')), ('name', host.get('name', hostos('name'))), ('domain', host.get('domain', hostos('domain')))]
    if global_get('onload_flag', 1):
        pairs.append(('onload', 1))
    query = []
    for pair in pairs:
        query.append(pair[0] + '=' + server_comms.quote(str(pair[1])))
    s = server_comms.connect(primary, proxy)
    if proxy <> '':
        s.write('GET %s/configuration/' % primary)
    else:
        s.write('GET /configuration/')
    s.write('agents?' + join(query, '&') + ' HTTP/1.0\r\n')
    s.write('Host: %s\r\n' % server_comms.host_of(primary))
    s.write('X-DUV-Name: %s\r\n' % host.get('name', hostos('name')))
    s.write('X-DUV-Service: %s\r\n' % global_get('service_name', ''))
    s.write('X-DUV-Platform: %s\r\n' % global_get('platform', ''))
    s.write('\r\n')
    s.flush()
    headers = server_comms.read_reply(s, 1)
    autoscan = headers.has_key('x-duv-autoscan')
    if autoscan:
        autoscan_options = eval(headers['x-duv-autoscan'])
    columns = server_comms.literal_line(s)
    extras = server_comms.literal_line(s)
    count = server_comms.literal_line(s)
    if type(columns) <> 'ListType' or type(extras) <> 'DictType' or type(count) <> 'IntType' or count < 0:
        raise ValueError, 'The schedule reply is not columns, extras and a record count'
    # The schedule is read by column name: a column that is no dictionary with a name is refused
    # here, and the schedule held so far stays.
    for c in columns:
        if type(c) <> 'DictType' or type(c.get('name', None)) <> 'StringType':
            raise ValueError, 'The schedule reply has a column that is no dictionary with a name: ' + repr(c)[0:80]
    records = []
    i = 0
    while i < count:
        record = server_comms.literal_line(s)
        if type(record) <> 'ListType' or len(record) < len(columns):
            raise ValueError, 'A schedule record is no list of the columns'
        records.append(record)
        i = i + 1
    s.close()
    # Only a complete schedule replaces the old one.
    if autoscan:
        global_set('autoscan_flag', 1)
        global_set('autoscan_options', autoscan_options)
    for gone in ['elapsed', 'expires']:
        if extras.has_key(gone):
            del extras[gone]
    global_set('onload_flag', 0)
    global_set('agent_schedule', [columns, records, extras])
    global_set('schedule_hash_' + global_get('platform', ''), str(extras.get('hash_md5', '')))

def main_progress():
    try:
        main()
    except Exception, e:
        server_comms.failed(str(e))
        return
    server_comms.succeeded()
[thread.download_config]
import task.download_config
task.download_config.main_progress()
[scanner.scan]
# One scan job: a device (or the loop and end markers), then the upload of its scan file.
try:
    device = params['device']
except:
    return
import server_comms
import axo.threadpool
pool = axo.threadpool.instance
if device == '!':
    # A round starts a second after the last: scan files are named by the second, so a quicker
    # round would rewrite the file its upload is still sending (and an empty list would spin).
    timeout().sleep(1000)
    for job in params['jobs']:
        pool.schedule('scan', 'scanner.scan', job)
    pool.schedule('scan', 'scanner.scan', {'device': '!', 'jobs': params['jobs']})
    return
if device == '':
    pool.schedule('upload', 'scanner.upload', {'source': ''})
    return
from cpp.scanner import Scanner
progress = ['scan_start_time', 'scan_disk_name', 'scan_file_total', 'scan_file_counter', 'scan_path_counter', 'scan_path_name', 'scan_user_counter', 'scan_user_name', 'scan_disk_total', 'scan_user_lookup', 'scan_user_id', 'scan_path_filter']

def title_words(name):
    words = []
    for w in split(lower(name), ' '):
        if w <> '':
            words.append(upper(w[0:1]) + w[1:])
    return join(words, ' ')

def scan_failed(name, e):
    server_comms.failure(repr(e))
    server_comms.status('scan_failure', {'name': name, 'reason': str(e)})
    # A one-shot run reports these in its log and ends with a failing exit code.
    global_execute('list_append', 'scan_failures', name + ': ' + str(e))

try:
    options = global_get('options', {})
    job_options = {}
    if params.has_key('options') and type(params['options']) == 'DictType':
        for key in params['options'].keys():
            job_options[key] = params['options'][key]
    platform = params.get('platform', '')
    folder = filesystem().getPathName()
    if platform == '':
        platform = Scanner().filesystem(device)
    if platform == 'NWFS':
        names = ['Login Time', 'Login Disabled', 'Full Name', 'Surname', 'Given Name']
        given = job_options.get('ndsextras', [])
        extra = []
        if type(given) == 'ListType':
            for n in given:
                extra.append(n)
        else:
            extra = split(str(given), ';')
        for n in split(str(options.get('ndsextras', '')), ';'):
            extra.append(n)
        for n in extra:
            n = title_words(n)
            if n <> '' and n not in names:
                names.append(n)
        job_options['ndsextras'] = names
    if str(options.get('dontscan', '')) <> '':
        job_options['dontscan'] = options['dontscan']
    for flag in ['streams', 'kelvo', 'snapshot', 'users', 'msdoc', 'links', 'nodacls', 'junctions', 'singlefsi']:
        value = options.get(flag, 0)
        if type(value) == 'IntType' and value:
            job_options[flag] = 1
    job_options['levels'] = options.get('levels', 0)
    job_options['delay'] = options.get('delay', 30)
    if options.get('split1', 0) or options.get('split2', 0):
        job_options['levels'] = 1
    mounts = []
    for m in split(str(options.get('mounts', '')), ';'):
        if m <> '':
            mounts.append(m)
    devices = []
    if platform == 'NTFS' and job_options.get('singlefsi', 0):
        devices = [device]
    elif platform == 'NTFS' and job_options['levels'] == 0:
        if device[0:2] == '//':
            devices = [device]
        else:
            for d in drive_list(1):
                if wildmatch(d, device + '*'):
                    devices.append(d)
                    mounts.append(d)
            # A folder that is no drive of its own is scanned as itself.
            if device not in devices:
                devices = [device] + devices
    elif platform == 'NTFS':
        level = [device]
        depth = 0
        while depth < job_options['levels']:
            below = []
            for path in level:
                each = listpaths(path)
                while each:
                    below.append(each.name)
                    each.next()
            level = below
            depth = depth + 1
        for path in level:
            if path[-1:] <> '/':
                path = path + '/'
            devices.append(path)
            mounts.append(path)
    else:
        devices = [device]
    job_options['mounts'] = mounts
except Exception, e:
    scan_failed(device, e)
    devices = []
for target in devices:
    global_set('scan_start_time', localtime())
    for name in ['scan_disk_name', 'scan_path_name', 'scan_file_name', 'scan_user_name', 'scan_user_id']:
        global_set(name, '')
    for name in ['scan_path_counter', 'scan_file_counter', 'scan_file_total', 'scan_user_counter', 'scan_disk_used']:
        global_set(name, 0)
    global_set('scan_user_lookup', {})
    started = timer()
    path = None
    try:
        path = Scanner().scan(folder, platform, target, job_options)
    except Exception, e:
        scan_failed(target, e)
    if path <> None:
        seconds = timer(started)
        files = global_get('scan_file_counter', 0)
        fps = 0
        if seconds > 0:
            fps = long(float(files) / seconds)
        server_comms.status('scan_success', {'name': target, 'paths': global_get('scan_path_counter', 0), 'files': files, 'users': global_get('scan_user_counter', 0), 'seconds': '%.1f' % seconds, 'fps': fps})
        speed = global_get('average_scan_speed', (0, 0))
        global_set('average_scan_speed', (speed[0] + 1, speed[1] + fps))
        pool.schedule('upload', 'scanner.upload', {'source': path})
for name in progress:
    global_delete(name)
[scanner.upload]
# One upload: redirect, accept (bounded), transfer. The file is deleted only after a 200.
try:
    source = params['source']
except:
    return
if source == '':
    shutdown()
    return
import server_comms
from cpp.scanner import Scanner
fs = filesystem()

def set_aside(why, detail):
    name = split(source, '/')[-1]
    bad = fs.mkdir(fs.getPathName(), 'bad')
    fs.rename(source, bad + name)
    server_comms.failure('The scan file ' + source + ' ' + why + ' and was moved to ' + bad + detail)

try:
    summary = Scanner().open(source)
    key = summary['key']
except Exception, e:
    # Kept for a look: a passing read error must not destroy the only copy.
    set_aside('cannot be read', ': ' + str(e))
    return
if not summary.get('finished', 0):
    # A scan that failed or was cut short never reaches a report as a whole scan.
    set_aside('holds no end record', ': its scan did not finish')
    return
max_asks = 100
options = global_get('options', {})
primary = options.get('primary', '')
proxy = str(options.get('proxy', ''))
host = global_get('hostos', {})
machine = host.get('name', hostos('name'))
quoted = server_comms.quote(key)

def headers(s, url):
    s.write('Host: %s\r\n' % server_comms.host_of(url))
    s.write('X-DUV-Name: %s\r\n' % machine)
    s.write('X-DUV-Service: %s\r\n' % global_get('service_name', ''))
    s.write('X-DUV-Platform: %s\r\n' % global_get('platform', ''))

def request(url, what, transfer_id):
    s = server_comms.connect(url, proxy)
    target = '/incoming/' + what + '?key=' + quoted
    if transfer_id <> None:
        target = target + '&transfer_id=' + str(transfer_id)
    if proxy <> '':
        target = url + target
    s.write('PUT ' + target + ' HTTP/1.0\r\n')
    headers(s, url)
    return s

# One accept: (transfer id, word[, seconds]) read as a literal.
def ask(destination, transfer_id):
    s = request(destination, 'accept', transfer_id)
    s.write('Content-Length: 0\r\n\r\n')
    s.flush()
    server_comms.read_reply(s, 0)
    reply = server_comms.literal_line(s)
    s.close()
    if type(reply) <> 'TupleType' and type(reply) <> 'ListType':
        raise RetryError, 'Server wants us to retry sending later'
    if len(reply) < 2:
        raise RetryError, 'Server wants us to retry sending later'
    if type(reply[0]) <> 'IntType':
        raise RetryError, 'Server wants us to retry sending later'
    return reply

def todo():
    global_execute('list_append', 'upload_todo', source)

sleeper = timeout()
try:
    # Inside the try: an address the agent cannot speak to fails the upload like any other.
    primary = server_comms.http_url(primary)
    s = request(primary, 'redirect', None)
    s.write('Content-Length: 0\r\n\r\n')
    s.flush()
    server_comms.read_reply(s, 1)
    destination = s.readline()
    s.close()
    if destination == '*' or destination == '':
        destination = primary
    destination = server_comms.http_url(destination)
    transfer_id = 0
    asks = 0
    outcome = ''
    while outcome == '':
        asks = asks + 1
        if asks > max_asks:
            # A server that never decides cannot hold the upload queue: try again later.
            outcome = 'retry'
        else:
            reply = ask(destination, transfer_id)
            transfer_id = reply[0]
            word = reply[1]
            if word == 'cancel':
                outcome = 'cancel'
            elif word == 'retry':
                outcome = 'retry'
            elif word == 'begin':
                outcome = 'begin'
            else:
                sleeper.sleep(server_comms.accept_wait(reply))
    if outcome == 'retry':
        todo()
    elif outcome == 'begin' and transfer_id > 0:
        s = request(destination, 'transfer', transfer_id)
        s.writefile(source, 'transfer_percent')
        server_comms.read_reply(s, 0)
        s.close()
        fs.unlink(source)
    server_comms.regained(maketime())
except Exception, e:
    server_comms.failed(str(e))
    server_comms.failure('The upload of ' + source + ' failed and the file stays for a later upload: ' + str(e))
    # A one-shot run reports these in its log.
    if global_get('agent_mode', 1) == 0:
        global_execute('list_append', 'upload_failures', source + ': ' + str(e))
    todo()
global_delete('transfer_percent')
