#!/usr/bin/python3
"""bench/server/server_load.py — the demonstration server under load and under slow clients, with
the settings of apps/server/demo.cfg (its reports included):

1. AGENTS concurrent agents (Python clients speaking the agent's three requests: redirect,
   accept, transfer of a real scan file made by fsi_synth), UPLOADS uploads in all: uploads/s, and
   the server's peak RSS (VmHWM) after the run;
2. one good upload alone, then the same upload while four clients send one header byte every
   half second and four more sit idle: both times and their ratio.

usage: server_load.py BUILD_FOLDER [AGENTS] [UPLOADS]
"""
import ast
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def wait_listening(port, seconds=30):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            socket.create_connection(('127.0.0.1', port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.02)
    raise SystemExit('the server did not start')


def request(port, data, timeout=120):
    with socket.create_connection(('127.0.0.1', port), timeout=timeout) as s:
        s.sendall(data)
        reply = b''
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    head, _, body = reply.partition(b'\r\n\r\n')
    return int(head.split(b' ')[1]), body


def upload(port, key, scan):
    q = b'key=' + key.encode()
    code, _ = request(port, b'PUT /incoming/redirect?%s HTTP/1.0\nContent-Length: 0\n\n' % q)
    assert code == 200, code
    code, body = request(port, b'PUT /incoming/accept?%s&transfer_id=0 HTTP/1.0\nContent-Length: 0\n\n' % q)
    assert code == 200, code
    tid = ast.literal_eval(body.decode().strip())[0]
    code, body = request(port, b'PUT /incoming/transfer?%s&transfer_id=%d HTTP/1.0\nContent-Length: %d\n\n'
                         % (q, tid, len(scan)) + scan)
    assert code == 200, (code, body)


def peak_rss_kib(pid):
    with open('/proc/%d/status' % pid) as f:
        for line in f:
            if line.startswith('VmHWM:'):
                return int(line.split()[1])
    return 0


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


def main():
    build = os.path.abspath(sys.argv[1])
    agents = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    uploads = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
    qvserver = os.path.join(build, 'server', 'qvserver')
    top = tempfile.mkdtemp(prefix='qv-load-bench-')
    server = None
    try:
        here = os.path.dirname(os.path.abspath(__file__))
        manifest = os.path.join(top, 'manifest')
        subprocess.run([sys.executable, os.path.join(here, '..', '..', 'tests', 'fsi', 'gen_manifest.py'), '--kind', 'small',
                        '--out', manifest], check=True, capture_output=True)
        scan_path = os.path.join(top, 'scan.fsi')
        subprocess.run([os.path.join(build, 'tools', 'fsi_synth'), manifest, scan_path], check=True, capture_output=True)
        with open(scan_path, 'rb') as f:
            scan = f.read()
        work = os.path.join(top, 'work')
        os.makedirs(work)
        port = free_port()
        with open(os.path.join(build, 'axo', 'demo.cfg')) as f:
            text = f.read().replace("'port': 8086", "'port': %d" % port)
        with open(os.path.join(work, 'demo.cfg'), 'w') as f:
            f.write(text)
        env = dict(os.environ, QV_WORKING_FOLDER=work, QV_SERVICE_STATE=os.path.join(top, 'services'))
        server = subprocess.Popen([qvserver, '--standalone'], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening(port)

        # 1. Many agents at once, each key its own (a site of that many agents).
        counter = iter(range(uploads))
        lock = threading.Lock()
        failures = []

        def agent(n):
            while True:
                with lock:
                    i = next(counter, None)
                if i is None:
                    return
                try:
                    upload(port, 'AGENT-%d-%d' % (n, i), scan)
                except Exception as e:  # noqa: BLE001 - counted, the run goes on
                    failures.append(repr(e))

        threads = [threading.Thread(target=agent, args=(n,)) for n in range(agents)]
        t0 = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        seconds = time.monotonic() - t0
        rss = peak_rss_kib(server.pid)
        print('scan file: %d bytes; %d agents, %d uploads, %d failed' % (len(scan), agents, uploads, len(failures)))
        print('  uploads/s             %8.1f' % ((uploads - len(failures)) / seconds))
        print('  server peak RSS       %8.1f MB' % (rss / 1024.0))
        if failures:
            print('  first failure: ' + failures[0])
        sys.stdout.flush()

        # 2. A good upload alone, then beside four slow and four idle clients.
        quiet = []
        for i in range(5):
            t1 = time.monotonic()
            upload(port, 'QUIET-%d' % i, scan)
            quiet.append(time.monotonic() - t1)
        stop = threading.Event()
        slow = [threading.Thread(target=slow_client, args=(port, stop)) for _ in range(4)]
        for t in slow:
            t.start()
        idle = [socket.create_connection(('127.0.0.1', port)) for _ in range(4)]
        time.sleep(1.0)
        busy = []
        for i in range(5):
            t1 = time.monotonic()
            try:
                upload(port, 'BUSY-%d' % i, scan)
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
        if server is not None:
            server.send_signal(signal.SIGTERM)
            try:
                server.wait(timeout=30)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
        shutil.rmtree(top, ignore_errors=True)


if __name__ == '__main__':
    main()
