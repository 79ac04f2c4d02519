#!/usr/bin/python3
"""bench/server/server_sites.py — a site of AGENTS agents uploading to one demonstration server,
against the same agents spread over two servers by the redirect (demo.cfg "servers"), in one run:
uploads/s, p50 and p99 of an upload, and the ratio of the two. Each agent has its own scan file
(fsi_synth, a finished scan whose own key is the agent's) and uploads it ROUNDS times: redirect to
the first server, accept and transfer at the server the redirect names. After each run the bench
checks that every key's scan is on its key's server and nowhere else.

Load comes from CLIENTS client processes (threads inside them), so that the client is not the
bottleneck; the runs alternate (one, two, one, two, ...) and the medians are printed.

usage: server_sites.py BUILD_FOLDER [AGENTS] [ROUNDS] [REPEATS] [CLIENTS]
"""
import ast
import hashlib
import multiprocessing
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', 'tests', 'support'))
import qv_proc  # noqa: E402
from qv_proc import free_port, wait_for  # noqa: E402

START = '2026/12/17 07:30:05'
CAPTURED = '20261217073005'


def key_of(machine):
    return 'PMRC:NT:%s:D:%s' % (machine.upper(), CAPTURED)


def safe_name(key):
    keep = ''.join(c if (c.isascii() and (c.isalnum() or c in '._-')) else '_' for c in key)
    return keep + '_' + hashlib.sha1(key.encode()).hexdigest()[:8]


def home_index(key, servers):
    """The server a key belongs to: the rule of demo.cfg "servers"."""
    return int(hashlib.sha1(key.encode()).hexdigest()[:8], 16) % servers


def upload(primary, key, scan):
    """The agent's three requests: redirect at the primary, accept and transfer where it says."""
    code, body = qv_proc.upload_redirect(primary, key)
    assert code == 200, (code, body)
    where = body.decode().split('\n')[0].strip()
    port = primary if where == '*' else int(where.rsplit(':', 1)[1])
    code, body, tid = qv_proc.upload_accept(port, key, 0)
    assert code == 200 and tid is not None, (code, body)
    code, body = qv_proc.upload_transfer(port, key, tid, scan)
    assert code == 200, (code, body)
    return port


def client(primary, jobs, rounds, out, go):
    """One client process: a thread per agent of `jobs` [(key, scan path)]; answers the
    latencies, the ports that took each key and the failures through `out`."""
    latencies, failures, landed = [], [], []
    lock = threading.Lock()
    start = threading.Event()

    def agent(key, path):
        with open(path, 'rb') as f:
            scan = f.read()
        start.wait()
        for _ in range(rounds):
            t0 = time.monotonic()
            try:
                port = upload(primary, key, scan)
            except Exception as e:  # noqa: BLE001 - counted, the run goes on
                with lock:
                    failures.append(repr(e))
                continue
            with lock:
                latencies.append(time.monotonic() - t0)
                landed.append((key, port))

    threads = [threading.Thread(target=agent, args=job) for job in jobs]
    for t in threads:
        t.start()
    out.put('ready')
    go.wait()
    start.set()
    for t in threads:
        t.join()
    out.put((latencies, failures, landed))


class Server:
    def __init__(self, build, top, name, port, servers, own):
        self.work = os.path.join(top, name)
        os.makedirs(self.work)
        self.port = port
        with open(os.path.join(build, 'axo', 'demo.cfg')) as f:
            cfg = ast.literal_eval(f.read())
        cfg.update(port=port, bind='127.0.0.1', servers=servers, server=own)
        with open(os.path.join(self.work, 'demo.cfg'), 'w') as f:
            f.write(repr(cfg) + '\n')
        env = dict(os.environ, QV_WORKING_FOLDER=self.work, QV_SERVICE_STATE=os.path.join(self.work, 'services'))
        self.proc = subprocess.Popen([os.path.join(build, 'server', 'qvserver'), '--standalone'], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)

    def listening(self):
        return qv_proc.listening(self.port)

    def files(self, folder, suffix):
        path = os.path.join(self.work, 'data', folder)
        return {n[:-len(suffix)] for n in os.listdir(path) if n.endswith(suffix)} if os.path.isdir(path) else set()

    def stop(self):
        os.killpg(self.proc.pid, signal.SIGTERM)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()


def one_run(build, top, name, count, scans, rounds, clients):
    """A site of `count` servers (1 or 2) under the agents; answers (uploads/s, p50, p99, reports
    written by the end, problems)."""
    ports = [free_port() for _ in range(count)]
    entries = ['127.0.0.1:%d' % p for p in ports] if count > 1 else []
    servers = [Server(build, top, '%s-%d' % (name, i), p, entries, entries[i] if entries else '') for i, p in enumerate(ports)]
    problems = []
    try:
        for s in servers:
            if not wait_for(s.listening, 30):
                raise SystemExit('a server did not start')
        jobs = list(scans.items())
        queue = multiprocessing.Queue()
        go = multiprocessing.Event()
        procs = [multiprocessing.Process(target=client, args=(ports[0], jobs[i::clients], rounds, queue, go))
                 for i in range(clients)]
        for p in procs:
            p.start()
        for _ in procs:
            queue.get()
        t0 = time.monotonic()
        go.set()
        results = [queue.get() for _ in procs]
        seconds = time.monotonic() - t0
        for p in procs:
            p.join()
        latencies = sorted(x for r in results for x in r[0])
        failures = [x for r in results for x in r[1]]
        landed = [x for r in results for x in r[2]]
        if failures:
            problems.append('%d uploads failed, first: %s' % (len(failures), failures[0]))
        # Every key on its own server only, with its report there.
        for key, port in landed:
            want = ports[home_index(key, count)] if count > 1 else ports[0]
            if port != want:
                problems.append('%s went to %d, not %d' % (key, port, want))
                break
        want = {i: {safe_name(k) for k in scans if (home_index(k, count) if count > 1 else 0) == i} for i in range(count)}
        for i, s in enumerate(servers):
            if s.files('incoming', '.fsi') != want[i]:
                problems.append('server %d holds %d scans, not its %d' % (i, len(s.files('incoming', '.fsi')), len(want[i])))
        # Reports are written behind the uploads (report_threads of demo.cfg); they are counted,
        # not waited for (tests/server/server_sites_test.py checks them).
        reports = sum(len(s.files('reports', '.sqlite')) for s in servers)
        done = len(latencies)
        return (done / seconds, latencies[len(latencies) // 2] if latencies else 0,
                latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))] if latencies else 0, reports, problems)
    finally:
        for s in servers:
            s.stop()


def main():
    build = os.path.abspath(sys.argv[1])
    agents = int(sys.argv[2]) if len(sys.argv) > 2 else 400
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 2
    repeats = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    clients = int(sys.argv[5]) if len(sys.argv) > 5 else 4
    top = tempfile.mkdtemp(prefix='qv-sites-bench-')
    try:
        manifest = os.path.join(top, 'manifest')
        subprocess.run(['/usr/bin/python3', os.path.join(HERE, '..', '..', 'tests', 'fsi', 'gen_manifest.py'), '--kind', 'small',
                        '--out', manifest], check=True, capture_output=True)
        scans = {}
        for i in range(agents):
            machine = 'AGENT-%d' % i
            path = os.path.join(top, 'scan-%d.fsi' % i)
            subprocess.run([os.path.join(build, 'tools', 'fsi_synth'), '--image', 'Machine=' + machine, '--image', 'TStart=' + START,
                            '--image', 'TStop=' + START, manifest, path], check=True, capture_output=True)
            scans[key_of(machine)] = path
        size = os.path.getsize(path)
        split = sum(1 for k in scans if home_index(k, 2) == 0)
        print('%d agents (%d and %d by key over two servers), %d uploads each of a %d-byte scan, %d client processes'
              % (agents, split, agents - split, rounds, size, clients))
        figures = {1: [], 2: []}
        for r in range(repeats):
            for count in (1, 2):
                rate, p50, p99, reports, problems = one_run(build, top, 'run%d-%d' % (r, count), count, scans, rounds, clients)
                figures[count].append((rate, p50, p99, reports))
                print('  run %d, %d server%s: %7.1f uploads/s, p50 %.3f s, p99 %.3f s, %d reports written by then%s'
                      % (r + 1, count, 's' if count > 1 else ' ', rate, p50, p99, reports,
                         '' if not problems else '; ' + '; '.join(problems)))
                sys.stdout.flush()
        med = {c: [statistics.median(x[i] for x in figures[c]) for i in range(4)] for c in figures}
        for c in (1, 2):
            print('median, %d server%s: %7.1f uploads/s, p50 %.3f s, p99 %.3f s' % (c, 's' if c > 1 else ' ', med[c][0], med[c][1],
                                                                                    med[c][2]))
        print('two servers / one: %.2fx uploads/s' % (med[2][0] / med[1][0]))
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == '__main__':
    main()
