#!/usr/bin/python3
"""bench/server/server_slow_clients.py — a good upload (the agent's redirect, accept and transfer of
a real scan file made by fsi_synth) to the demonstration server alone, then beside IDLE
connections that send nothing and TRICKLING ones that send one header byte every 500 ms (64 and
64 by default; a connection the server cuts at its header deadline is replaced at once, so the
crowd stays whole). Both with the settings `make run` writes and with the application's own
demo.cfg; medians of ROUNDS uploads each (those alone half before the crowd, half after it) and
their ratio (the target: at most 2x). Then the same beside BODIES transfers (64 by default), each
with an id of its own, that declare 1 GB and send one body byte a second: the good uploads' ratio,
and how long the server took to cut the trickling transfers (its header deadline's grace and one
window of the least rate).

usage: server_slow_clients.py BUILD_FOLDER [ROUNDS [IDLE [TRICKLING [BODIES]]]]
"""
import ast
import importlib.util
import os
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tests', 'support'))
import qv_proc  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
# The server stores a scan only under its own key (machine, resource and start time of its header
# rows): every upload here sends the one scan under that key.
START = '2026/12/17 07:30:05'
KEY = 'PMRC:NT:BENCH:D:20261217073005'
SLOW_HEAD = b'PUT /incoming/redirect?key=slow HTTP/1.0\r\nX-Pad: ' + b'a' * 400 + b'\r\n\r\n'


def wait_listening(port, seconds=30):
    if not qv_proc.wait_for(lambda: qv_proc.listening(port), seconds):
        raise SystemExit('the server did not start')


def upload(port, key, scan):
    """The agent's three requests; answers the seconds they took."""
    t0 = time.monotonic()
    answers = qv_proc.upload(port, key, scan)
    assert [a[0] for a in answers] == [200, 200, 200], answers
    return time.monotonic() - t0


class Crowd:
    """Idle and trickling connections, one thread for all; a connection the server ends is
    replaced by a new one of its kind."""

    def __init__(self, port, idle, trickling):
        self.port = port
        self.selector = selectors.DefaultSelector()
        self.stop = threading.Event()
        self.replaced = 0
        self.sent = {}  # socket -> bytes of SLOW_HEAD sent; None for an idle one
        for i in range(idle + trickling):
            self.open(i >= idle)
        self.thread = threading.Thread(target=self.watch)
        self.thread.start()

    def open(self, trickles):
        s = socket.create_connection(('127.0.0.1', self.port), timeout=30)
        s.setblocking(False)
        self.sent[s] = 0 if trickles else None
        self.selector.register(s, selectors.EVENT_READ)

    def watch(self):
        next_byte = time.monotonic() + 0.5
        while not self.stop.is_set():
            for key, _ in self.selector.select(0.05):
                s = key.fileobj
                trickles = self.sent.pop(s) is not None
                self.selector.unregister(s)
                s.close()
                self.replaced += 1
                self.open(trickles)
            if time.monotonic() >= next_byte:
                next_byte += 0.5
                for s, n in self.sent.items():
                    if n is not None and n < len(SLOW_HEAD) - 4:
                        try:
                            s.send(SLOW_HEAD[n:n + 1])
                            self.sent[s] = n + 1
                        except OSError:
                            pass

    def close(self):
        self.stop.set()
        self.thread.join()
        for s in self.sent:
            s.close()
        self.selector.close()


class Bodies:
    """Transfers that declare 1 GB and send a body byte a second, one thread for all; answers
    when each was cut (the server's answer or close)."""

    def __init__(self, port, count):
        self.items = []
        for i in range(count):
            key = 'PMRC:NT:TRICKLE%d:D:20261217073005' % i
            tid = accept_id(port, key)
            s = socket.create_connection(('127.0.0.1', port), timeout=30)
            s.sendall(b'PUT /incoming/transfer?key=%s&transfer_id=%s HTTP/1.0\r\nContent-Length: 1000000000\r\n\r\n'
                      % (key.encode(), tid.encode()))
            s.setblocking(False)
            self.items.append([s, time.monotonic(), None])
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.trickle)
        self.thread.start()

    def trickle(self):
        while not self.stop.is_set():
            for item in self.items:
                if item[2] is not None:
                    continue
                try:
                    item[0].recv(4096, socket.MSG_PEEK)
                    item[2] = time.monotonic()
                    continue
                except BlockingIOError:
                    pass
                except OSError:
                    item[2] = time.monotonic()
                    continue
                try:
                    item[0].send(b'x')
                except OSError:
                    item[2] = time.monotonic()
            self.stop.wait(1.0)

    def close(self):
        self.stop.set()
        self.thread.join()
        for item in self.items:
            item[0].close()


def accept_id(port, key):
    with socket.create_connection(('127.0.0.1', port), timeout=30) as s:
        s.sendall(b'PUT /incoming/accept?key=%s HTTP/1.0\r\nContent-Length: 0\r\n\r\n' % key.encode())
        reply = b''
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            reply += chunk
    return reply.partition(b'\r\n\r\n')[2].decode().strip().strip('()').split(',')[0]


def make_run_settings(work, port):
    spec = importlib.util.spec_from_file_location('run_main', os.path.join(HERE, '..', '..', 'scripts', 'run_main.py'))
    run_main = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(run_main)
    run_main.write_config(work, port)


def application_settings(build):
    def write(work, port):
        with open(os.path.join(build, 'axo', 'demo.cfg')) as f:
            cfg = ast.literal_eval(f.read())
        cfg['port'] = port
        with open(os.path.join(work, 'demo.cfg'), 'w') as f:
            f.write(repr(cfg) + '\n')
    return write


def measure(name, qvserver, write, top, scan, rounds, idle, trickling, bodies):
    work = os.path.join(top, name.replace(' ', '_'))
    os.makedirs(work)
    port = qv_proc.free_port()
    write(work, port)
    env = dict(os.environ, QV_WORKING_FOLDER=work, QV_SERVICE_STATE=work + '.services')
    server = subprocess.Popen([qvserver, '--standalone'], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              start_new_session=True)
    try:
        wait_listening(port)
        for i in range(2):
            upload(port, KEY, scan)
        # Half the uploads alone before the crowd comes, half after it went.
        alone = [upload(port, KEY, scan) for i in range(rounds - rounds // 2)]
        crowd = Crowd(port, idle, trickling)
        try:
            time.sleep(1.0)
            beside = []
            for i in range(rounds):
                try:
                    beside.append(upload(port, KEY, scan))
                except socket.timeout:
                    beside.append(None)  # no answer to one of the requests within its 120 s
        finally:
            crowd.close()
        time.sleep(1.0)
        alone += [upload(port, KEY, scan) for i in range(rounds // 2)]
        # An upload without an answer counts as its 120 s: the figures are then at least what they say.
        unanswered = beside.count(None)
        beside = [120.0 if t is None else t for t in beside]
        a, b = statistics.median(alone), statistics.median(beside)
        at_least = '>=' if unanswered else '  '
        print('%s:' % name)
        print('  upload alone                      %8.3f s (median of %d)' % (a, len(alone)))
        print('  beside %3d idle, %3d trickling  %s%8.3f s (median of %d; worst %.3f s; %d unanswered; %d slow connections cut and replaced)'
              % (idle, trickling, at_least, b, rounds, max(beside), unanswered, crowd.replaced))
        print('  ratio beside/alone              %s%8.2fx' % (at_least, b / a))
        sys.stdout.flush()
        if bodies > 0:
            alone = [upload(port, KEY, scan) for i in range(rounds)]
            crowd = Bodies(port, bodies)
            try:
                time.sleep(0.5)
                beside = [upload(port, KEY, scan) for i in range(rounds)]
                deadline = time.monotonic() + 120
                while time.monotonic() < deadline and any(item[2] is None for item in crowd.items):
                    time.sleep(0.2)
            finally:
                crowd.close()
            cut = [item[2] - item[1] for item in crowd.items if item[2] is not None]
            a, b = statistics.median(alone), statistics.median(beside)
            print('  upload alone                      %8.3f s (median of %d)' % (a, len(alone)))
            print('  beside %3d trickling bodies       %8.3f s (median of %d; worst %.3f s)' % (bodies, b, rounds, max(beside)))
            print('  ratio beside/alone                %8.2fx' % (b / a))
            print('  trickling bodies cut              %d of %d, after %.1f to %.1f s' % (
                len(cut), bodies, min(cut) if cut else 0, max(cut) if cut else 0))
            sys.stdout.flush()
    finally:
        os.killpg(server.pid, signal.SIGTERM)
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(server.pid, signal.SIGKILL)
            server.wait()


def main():
    build = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    idle = int(sys.argv[3]) if len(sys.argv) > 3 else 64
    trickling = int(sys.argv[4]) if len(sys.argv) > 4 else 64
    bodies = int(sys.argv[5]) if len(sys.argv) > 5 else 64
    qvserver = os.path.join(build, 'server', 'qvserver')
    top = tempfile.mkdtemp(prefix='qv-slow-bench-')
    try:
        manifest = os.path.join(top, 'manifest')
        subprocess.run(['/usr/bin/python3', os.path.join(HERE, '..', '..', 'tests', 'fsi', 'gen_manifest.py'), '--kind', 'small',
                        '--out', manifest], check=True, capture_output=True)
        scan_path = os.path.join(top, 'scan.fsi')
        subprocess.run([os.path.join(build, 'tools', 'fsi_synth'), '--image', 'Machine=BENCH', '--image', 'TStart=' + START,
                        '--image', 'TStop=' + START, manifest, scan_path], check=True, capture_output=True)
        with open(scan_path, 'rb') as f:
            scan = f.read()
        print('scan file: %d bytes' % len(scan))
        measure('make run settings', qvserver, make_run_settings, top, scan, rounds, idle, trickling, bodies)
        measure('application demo.cfg', qvserver, application_settings(build), top, scan, rounds, idle, trickling, bodies)
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == '__main__':
    main()
