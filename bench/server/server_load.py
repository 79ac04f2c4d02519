#!/usr/bin/python3
"""bench/server/server_load.py — the demonstration server under load and under slow clients, with
the settings of apps/server/demo.cfg (its reports included), beside a python3 ThreadingHTTPServer
reference receiver that answers the same three requests (redirect "*", accept, transfer of the
body through a temporary file and a rename) in the same run.

The load comes from several client processes (threads in each, one agent a thread), so the client
is not what limits the figures; each agent sends a scan of its own under that scan's key (the
server takes a scan only under the key its header rows give), the agent's three requests for each
upload.

usage: server_load.py BUILD_FOLDER [AGENTS] [UPLOADS]
         1. AGENTS concurrent agents, UPLOADS uploads in all, against qvserver then the reference:
            uploads/s of both and their ratio, qvserver's peak RSS (VmHWM) and its CPU per "*"
            redirect;
         2. one good upload alone, then the same upload while four clients send one header byte
            every half second and four more sit idle: both times and their ratio.
       server_load.py BUILD_FOLDER --table [--base BUILD_FOLDER] [--rounds N] [--uploads N]
                                   [--clients N] [--agents 50,200,400] [--sweep 1,2,4,6] [--somaxconn]
         The table: uploads/s at each agent count for qvserver (and the qvserver of --base) and
         the reference, alternated round by round, medians and ratios; server CPU per "*"
         redirect; p99 upload latency; connections refused or reset, connects that waited for a
         SYN retry (the listen queue dropped them) and the kernel's listen drops; with --sweep,
         the reference's uploads/s at 200 agents against the number of client processes; with
         --somaxconn, also a copy of the application whose listener asks for a listen queue of
         SOMAXCONN (row "qv-somax").
"""
import ast
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, '..', '..')
sys.path.insert(0, os.path.join(ROOT, 'tests', 'support'))
import qv_proc  # noqa: E402

SLOW_CONNECT = 0.5  # a connect this slow waited for a SYN retry: the listen queue dropped it


# ---- The reference receiver ------------------------------------------------------------------

def reference_main(port, folder):
    import http.server
    import random
    import urllib.parse

    transfers = {}
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = 'HTTP/1.0'

        def log_message(self, *args):
            pass

        def answer(self, code, body):
            data = body.encode()
            self.send_response(code)
            self.send_header('Content-Type', 'text/plain')
            self.send_header('Content-Length', str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_PUT(self):
            path, _, query = self.path.partition('?')
            q = dict(urllib.parse.parse_qsl(query))
            key = q.get('key', '')
            if not key or len(key) > 200:
                return self.answer(400, 'a key of 1 to 200 bytes is needed\n')
            if path == '/incoming/redirect':
                return self.answer(200, '*\n')
            if path == '/incoming/accept':
                tid = random.getrandbits(62) or 1
                with lock:
                    transfers[str(tid)] = key
                return self.answer(200, "(%d, 'begin')\n" % tid)
            if path == '/incoming/transfer':
                with lock:
                    held = transfers.pop(q.get('transfer_id', ''), None)
                if held != key:
                    return self.answer(400, 'unknown transfer_id for this key\n')
                length = int(self.headers.get('Content-Length', '-1'))
                if length < 0:
                    return self.answer(411, 'Content-Length required\n')
                safe = ''.join(c if c.isalnum() or c in '-_' else '_' for c in key)
                part = os.path.join(folder, '.%s.%s.part' % (safe, tid_text(q)))
                with open(part, 'wb') as out:
                    left = length
                    while left > 0:
                        chunk = self.rfile.read(min(65536, left))
                        if not chunk:
                            break
                        out.write(chunk)
                        left -= len(chunk)
                if left > 0:
                    os.unlink(part)
                    return self.answer(400, 'body of %d bytes expected\n' % length)
                os.rename(part, os.path.join(folder, safe + '.fsi'))
                return self.answer(200, 'stored\n')
            return self.answer(404, 'no such request\n')

    def tid_text(q):
        return q.get('transfer_id', '0')

    class Server(http.server.ThreadingHTTPServer):
        request_queue_size = socket.SOMAXCONN
        daemon_threads = True

    Server(('127.0.0.1', port), Handler).serve_forever()


# ---- The load client (one process of several) ------------------------------------------------

def request(port, data, stats, timeout=120):
    t0 = time.monotonic()
    s = socket.create_connection(('127.0.0.1', port), timeout=timeout)
    if time.monotonic() - t0 > SLOW_CONNECT:
        stats['slow_connects'] += 1
    with s:
        s.sendall(data)
        reply = b''
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    head, _, body = reply.partition(b'\r\n\r\n')
    return int(head.split(b' ')[1]), body


def upload(port, key, scan, stats):
    q = b'key=' + key.encode()
    code, _ = request(port, b'PUT /incoming/redirect?%s HTTP/1.0\nContent-Length: 0\n\n' % q, stats)
    assert code == 200, code
    code, body = request(port, b'PUT /incoming/accept?%s&transfer_id=0 HTTP/1.0\nContent-Length: 0\n\n' % q, stats)
    assert code == 200, code
    tid = ast.literal_eval(body.decode().strip())[0]
    code, body = request(port, b'PUT /incoming/transfer?%s&transfer_id=%d HTTP/1.0\nContent-Length: %d\n\n'
                         % (q, tid, len(scan)) + scan, stats)
    assert code == 200, (code, body)


def redirect(port, key, _scan, stats):
    code, body = request(port, b'PUT /incoming/redirect?key=%s HTTP/1.0\nContent-Length: 0\n\n' % key.encode(), stats)
    assert code == 200 and body.strip() == b'*', (code, body)


def client_main(port, scans, threads, count, first, mode):
    """`threads` agents, the first of them agent `first`; each sends its own scan under its key."""
    own = [read_scan(scans, first + n) for n in range(threads)]
    work = upload if mode == 'upload' else redirect
    counter = iter(range(count))
    lock = threading.Lock()
    stats = {'slow_connects': 0}
    latencies, failures = [], []

    def agent(n):
        while True:
            with lock:
                i = next(counter, None)
            if i is None:
                return
            t1 = time.monotonic()
            try:
                work(port, agent_key(first + n), own[n], stats)
                latencies.append(time.monotonic() - t1)
            except Exception as e:  # noqa: BLE001 - counted, the run goes on
                failures.append(repr(e))

    pool = [threading.Thread(target=agent, args=(n,)) for n in range(threads)]
    print('ready', flush=True)
    sys.stdin.readline()
    start = time.monotonic()
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    end = time.monotonic()
    print(json.dumps({'start': start, 'end': end, 'latencies': latencies, 'failures': failures,
                      'slow_connects': stats['slow_connects']}), flush=True)


def listen_drops():
    """The kernel's ListenOverflows + ListenDrops (of this network namespace)."""
    try:
        with open('/proc/net/netstat') as f:
            lines = f.read().splitlines()
    except OSError:
        return 0
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith('TcpExt:'):
            table = dict(zip(names.split()[1:], values.split()[1:]))
            return int(table.get('ListenOverflows', 0)) + int(table.get('ListenDrops', 0))
    return 0


def run_load(port, scans, agents, count, clients, mode='upload'):
    """`count` uploads (or redirects) by `agents` concurrent agents spread over `clients` client
    processes, agent g sending scan g of the folder `scans` under its key; a dict of the run's
    figures."""
    clients = max(1, min(clients, agents))
    procs = []
    first = 0
    for c in range(clients):
        threads = agents // clients + (1 if c < agents % clients else 0)
        share = count // clients + (1 if c < count % clients else 0)
        procs.append(subprocess.Popen([sys.executable, os.path.abspath(__file__), '--client', str(port), scans,
                                       str(threads), str(share), str(first), mode],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))
        first += threads
    for p in procs:
        if p.stdout.readline().strip() != 'ready':
            raise SystemExit('a load client did not start')
    drops = listen_drops()
    for p in procs:
        p.stdin.write('go\n')
        p.stdin.flush()
    results = []
    for p in procs:
        results.append(json.loads(p.stdout.readline()))
        p.wait()
    drops = listen_drops() - drops
    seconds = max(r['end'] for r in results) - min(r['start'] for r in results)
    latencies = sorted(x for r in results for x in r['latencies'])
    failures = [x for r in results for x in r['failures']]
    p99 = latencies[min(len(latencies) - 1, int(0.99 * len(latencies)))] if latencies else float('nan')
    return {'rate': len(latencies) / seconds, 'seconds': seconds, 'p99': p99, 'failures': failures,
            'slow_connects': sum(r['slow_connects'] for r in results), 'listen_drops': drops}


# ---- Servers ----------------------------------------------------------------------------------

def cpu_seconds(pid):
    with open('/proc/%d/stat' % pid) as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')


def peak_rss_kib(pid):
    with open('/proc/%d/status' % pid) as f:
        for line in f:
            if line.startswith('VmHWM:'):
                return int(line.split()[1])
    return 0


class Server:
    """qvserver of a build folder with the demonstration settings, or (build None) the reference,
    in a folder of its own under `top`."""

    def __init__(self, top, build, name):
        self.name = name
        self.build = build
        self.top = tempfile.mkdtemp(prefix=name + '-', dir=top)
        self.port = qv_proc.free_port()
        if build is None:
            folder = os.path.join(self.top, 'incoming')
            os.makedirs(folder)
            self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), '--reference', str(self.port), folder],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        else:
            work = os.path.join(self.top, 'work')
            os.makedirs(work)
            with open(os.path.join(build, 'axo', 'demo.cfg')) as f:
                text = f.read().replace("'port': 8086", "'port': %d" % self.port)
            with open(os.path.join(work, 'demo.cfg'), 'w') as f:
                f.write(text)
            env = dict(os.environ, QV_WORKING_FOLDER=work, QV_SERVICE_STATE=os.path.join(self.top, 'services'))
            self.proc = subprocess.Popen([os.path.join(build, 'server', 'qvserver'), '--standalone'], env=env,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        if not qv_proc.wait_for(lambda: self.listening(), seconds=30):
            self.stop()
            raise SystemExit(name + ' did not start')

    def listening(self):
        try:
            socket.create_connection(('127.0.0.1', self.port), timeout=0.2).close()
            return True
        except OSError:
            return False

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.top, ignore_errors=True)


def redirect_cpu_ms(server, scans, clients, count=2000, agents=50):
    """Server CPU per "*" redirect: the process's CPU time over `count` redirects, in ms."""
    run_load(server.port, scans, agents, 100, clients, 'redirect')
    before = cpu_seconds(server.proc.pid)
    run_load(server.port, scans, agents, count, clients, 'redirect')
    return (cpu_seconds(server.proc.pid) - before) * 1000.0 / count


# The server stores a scan only under its own key, which the scan's header rows give (machine,
# resource, start time): agent g has a scan of its own, of machine AGENT<g>, the same files in each.
START = '2026/12/17 07:30:05'


def agent_key(g):
    return 'PMRC:NT:AGENT%d:D:20261217073005' % g


def read_scan(scans, g):
    with open(os.path.join(scans, '%d.fsi' % g), 'rb') as f:
        return f.read()


def make_scans(build, top, agents):
    """A folder of `agents` finished scans, <g>.fsi of agent g."""
    manifest = os.path.join(top, 'manifest')
    subprocess.run([sys.executable, os.path.join(ROOT, 'tests', 'fsi', 'gen_manifest.py'), '--kind', 'small',
                    '--out', manifest], check=True, capture_output=True)
    scans = os.path.join(top, 'scans')
    os.makedirs(scans)
    for g in range(agents):
        subprocess.run([os.path.join(build, 'tools', 'fsi_synth'), '--image', 'Machine=AGENT%d' % g, '--image',
                        'TStart=' + START, '--image', 'TStop=' + START, manifest, os.path.join(scans, '%d.fsi' % g)],
                       check=True, capture_output=True)
    return scans


def slow_client(port, stop):
    with socket.create_connection(('127.0.0.1', port)) as s:
        data = b'PUT /incoming/redirect?key=slow HTTP/1.0\r\nX-Pad: ' + b'a' * 400 + b'\r\n\r\n'
        for b in data:
            if stop.is_set():
                return
            try:
                s.sendall(bytes([b]))
            except OSError:
                return
            time.sleep(0.5)


# ---- The two modes ----------------------------------------------------------------------------

def quick(build, agents, uploads, clients):
    top = tempfile.mkdtemp(prefix='qv-load-bench-')
    servers = []
    try:
        scans = make_scans(build, top, agents)
        scan = read_scan(scans, 0)
        scan_size = len(scan)
        server = Server(top, build, 'qvserver')
        servers.append(server)

        # Before any upload: the report jobs of the uploads would be counted too.
        per_redirect = redirect_cpu_ms(server, scans, clients, count=500)
        # 1. Many agents at once, each key its own (a site of that many agents).
        mine = run_load(server.port, scans, agents, uploads, clients)
        rss = peak_rss_kib(server.proc.pid)
        reference = Server(top, None, 'reference')
        servers.append(reference)
        theirs = run_load(reference.port, scans, agents, uploads, clients)
        reference.stop()
        print('scan file: %d bytes; %d agents, %d uploads, %d failed' % (scan_size, agents, uploads, len(mine['failures'])))
        print('  uploads/s             %8.1f' % mine['rate'])
        print('  reference uploads/s   %8.1f (python3 ThreadingHTTPServer, %d failed)' % (theirs['rate'],
                                                                                          len(theirs['failures'])))
        print('  ratio to reference    %8.2fx' % (mine['rate'] / theirs['rate']))
        print('  server peak RSS       %8.1f MB' % (rss / 1024.0))
        print('  server CPU per "*"    %8.3f ms' % per_redirect)
        if mine['failures']:
            print('  first failure: ' + mine['failures'][0])
        sys.stdout.flush()

        # 2. A good upload alone, then beside four slow and four idle clients.
        stats = {'slow_connects': 0}
        quiet = []
        for i in range(5):
            t1 = time.monotonic()
            upload(server.port, agent_key(0), scan, stats)
            quiet.append(time.monotonic() - t1)
        stop = threading.Event()
        slow = [threading.Thread(target=slow_client, args=(server.port, stop)) for _ in range(4)]
        for t in slow:
            t.start()
        idle = [socket.create_connection(('127.0.0.1', server.port)) for _ in range(4)]
        time.sleep(1.0)
        busy = []
        for i in range(5):
            t1 = time.monotonic()
            try:
                upload(server.port, agent_key(0), scan, stats)
            except socket.timeout:
                print('  beside 4 slow, 4 idle: no answer within 120 s')
                break
            busy.append(time.monotonic() - t1)
        stop.set()
        for s in idle:
            s.close()
        for t in slow:
            t.join()

        print('  good upload alone     %8.3f s (best of 5)' % min(quiet))
        if busy:
            print('  beside 4 slow, 4 idle %8.3f s (best of %d), worst %.3f s' % (min(busy), len(busy), max(busy)))
            print('  ratio slow/alone      %8.2fx' % (min(busy) / min(quiet)))
    finally:
        for s in servers:
            s.stop()
        shutil.rmtree(top, ignore_errors=True)


def backlog_copy(build, top):
    """A copy of the build's server and application whose listener asks for a listen queue of
    SOMAXCONN instead of the application's own (a figure of the runtime beside a listener that
    drops nothing; the binary is copied, since the server finds its application beside itself)."""
    shadow = os.path.join(top, 'somaxconn')
    os.makedirs(os.path.join(shadow, 'server'))
    shutil.copy2(os.path.join(build, 'server', 'qvserver'), os.path.join(shadow, 'server', 'qvserver'))
    shutil.copytree(os.path.join(build, 'axo'), os.path.join(shadow, 'axo'))
    os.symlink(os.path.join(build, 'tools'), os.path.join(shadow, 'tools'))
    path = os.path.join(shadow, 'axo', 'startup.py')
    with open(path) as f:
        text = f.read()
    old = "axo.serversocket.create(cfg['port'], 16, cfg['bind'])"
    if old not in text:
        return None  # the application's listener changed: nothing to stand in for
    with open(path, 'w') as f:
        f.write(text.replace(old, "axo.serversocket.create(cfg['port'], %d, cfg['bind'])" % socket.SOMAXCONN))
    return shadow


def table(build, base, rounds, uploads, clients, levels, sweep, somaxconn):
    top = tempfile.mkdtemp(prefix='qv-load-bench-')
    try:
        scans = make_scans(build, top, max(levels + [200]))
        kinds = [('qvserver', build)]
        if somaxconn:
            shadow = backlog_copy(build, top)
            if shadow is not None:
                kinds.append(('qv-somax', shadow))
        if base:
            kinds.insert(0, ('base', base))
        kinds.append(('reference', None))
        names = [k[0] for k in kinds]
        runs = {(n, a): [] for n in names for a in levels}
        cpu = {n: [] for n in names}

        if sweep:
            print('reference at 200 agents, %d uploads, against the number of client processes:' % uploads)
            for p in sweep:
                rates = []
                for _ in range(rounds):
                    ref = Server(top, None, 'reference')
                    try:
                        rates.append(run_load(ref.port, scans, 200, uploads, p)['rate'])
                    finally:
                        ref.stop()
                print('  %d client processes: %8.1f uploads/s (median of %d: %s)'
                      % (p, statistics.median(rates), rounds, ', '.join('%.0f' % r for r in rates)))
                sys.stdout.flush()

        for r in range(rounds):
            order = kinds if r % 2 == 0 else kinds[::-1]
            for name, folder in order:
                # On a server of its own: the report jobs of earlier uploads would be counted too.
                server = Server(top, folder, name)
                try:
                    cpu[name].append(redirect_cpu_ms(server, scans, clients))
                finally:
                    server.stop()
                for agents in levels:
                    server = Server(top, folder, name)
                    try:
                        runs[(name, agents)].append(run_load(server.port, scans, agents, uploads, clients))
                    finally:
                        server.stop()
            print('round %d of %d done' % (r + 1, rounds), file=sys.stderr)

        def med(name, agents, what):
            return statistics.median(x[what] for x in runs[(name, agents)])

        print('%d uploads of a %d-byte scan per run, %d client processes, medians of %d alternated rounds'
              % (uploads, len(read_scan(scans, 0)), clients, rounds))
        print('%-10s %7s %12s %10s %10s %9s %11s %8s' % ('server', 'agents', 'uploads/s', 'vs ref', 'p99 s',
                                                        'failed', 'SYN retries', 'drops'))
        for agents in levels:
            ref = med('reference', agents, 'rate')
            for name in names:
                rate = med(name, agents, 'rate')
                failed = sum(len(x['failures']) for x in runs[(name, agents)])
                slow = sum(x['slow_connects'] for x in runs[(name, agents)])
                drops = sum(x['listen_drops'] for x in runs[(name, agents)])
                print('%-10s %7d %12.1f %9.2fx %10.3f %9d %11d %8d' % (name, agents, rate, rate / ref,
                                                                       med(name, agents, 'p99'), failed, slow, drops))
        for name in names:
            print('server CPU per "*" redirect, %-9s %8.3f ms (median of %d: %s)'
                  % (name, statistics.median(cpu[name]), rounds, ', '.join('%.3f' % c for c in cpu[name])))
        for agents in levels:
            print('uploads/s at %d agents, every round: %s' % (agents, '; '.join(
                '%s %s' % (n, ' '.join('%.0f' % x['rate'] for x in runs[(n, agents)])) for n in names)))
        first = next((x['failures'][0] for v in runs.values() for x in v if x['failures']), None)
        if first:
            print('first failure: ' + first)
        print('(failed: uploads refused, reset or answered other than 200; SYN retries: connects that took over '
              '%.1f s; drops: the kernel\'s listen overflows and drops during the runs, machine-wide)' % SLOW_CONNECT)
    finally:
        shutil.rmtree(top, ignore_errors=True)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == '--client':
        a = sys.argv[2:]
        return client_main(int(a[0]), a[1], int(a[2]), int(a[3]), int(a[4]), a[5])
    if len(sys.argv) > 1 and sys.argv[1] == '--reference':
        return reference_main(int(sys.argv[2]), sys.argv[3])
    args = sys.argv[1:]
    if not args or args[0].startswith('-'):
        sys.exit(__doc__)
    build = os.path.abspath(args[0])
    options = {}
    plain = []
    i = 1
    while i < len(args):
        if args[i] == '--table':
            options['table'] = True
            i += 1
        elif args[i] == '--somaxconn':
            options['somaxconn'] = True
            i += 1
        elif args[i].startswith('--'):
            options[args[i][2:]] = args[i + 1]
            i += 2
        else:
            plain.append(args[i])
            i += 1
    clients = int(options.get('clients', 4))
    if options.get('table'):
        levels = [int(x) for x in options.get('agents', '50,200,400').split(',')]
        sweep = [int(x) for x in options['sweep'].split(',')] if 'sweep' in options else []
        base = os.path.abspath(options['base']) if 'base' in options else None
        return table(build, base, int(options.get('rounds', 3)), int(options.get('uploads', 1200)), clients, levels, sweep,
                     options.get('somaxconn', False))
    agents = int(plain[0]) if plain else 200
    uploads = int(plain[1]) if len(plain) > 1 else 2000
    quick(build, agents, uploads, clients)


if __name__ == '__main__':
    main()
