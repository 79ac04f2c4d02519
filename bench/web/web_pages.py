#!/usr/bin/python3
"""bench/web/web_pages.py — the agent's pages under load: 2000 requests each of "/" and of a
Drives link, from 4 clients, against tfagent; beside it in the same run a Python
ThreadingHTTPServer sending the same bytes. Prints p50, p99 and requests/s of both and the ratio.

Usage: web_pages.py TFAGENT [REQUESTS]
"""
import http.server
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # nothing written beside the sources
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tests', 'support'))
import qv_proc  # noqa: E402
from qv_proc import free_port  # noqa: E402

TFAGENT = os.path.abspath(sys.argv[1])
REQUESTS = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
CLIENTS = 4


def fetch(port, path, cookie=None):
    request = 'GET %s HTTP/1.0\r\n' % path
    if cookie:
        request += 'Cookie: %s\r\n' % cookie
    request += '\r\n'
    with socket.create_connection(('127.0.0.1', port)) as s:
        s.sendall(request.encode())
        out = b''
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return out
            out += chunk


def load(port, paths, cookie):
    times = []
    lock = threading.Lock()
    per_client = REQUESTS // CLIENTS

    def client(k):
        mine = []
        for i in range(per_client):
            path = paths[(i + k) % len(paths)]
            t0 = time.perf_counter()
            reply = fetch(port, path, cookie)
            mine.append(time.perf_counter() - t0)
            if not reply.startswith(b'HTTP/1.0 200'):
                raise RuntimeError(reply[:100])
        with lock:
            times.extend(mine)

    t0 = time.perf_counter()
    threads = [threading.Thread(target=client, args=(k,)) for k in range(CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    wall = time.perf_counter() - t0
    times.sort()
    return times[len(times) // 2], times[int(len(times) * 0.99)], len(times) / wall


def main():
    work = tempfile.mkdtemp(prefix='tfagent-bench-')
    port = free_port()
    env = dict(os.environ, QV_WORKING_FOLDER=work)
    agent = subprocess.Popen([TFAGENT, '--standalone', '--quiet', '--socket', str(port)], cwd=work, env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(200):
            try:
                first = fetch(port, '/')
                break
            except OSError:
                time.sleep(0.05)
        head, _, body = first.partition(b'\r\n\r\n')
        cookie = [l for l in head.decode().split('\r\n') if l.startswith('Set-Cookie: ')][0][12:].split(';')[0]
        drives = body.decode().split('title="Drives"')[0].rsplit('href="', 1)[1].split('"')[0]
        results = {}
        for name, path in (('/', '/'), ('Drives link', drives)):
            results[name] = load(port, [path], cookie)

        class Fixed(http.server.BaseHTTPRequestHandler):
            protocol_version = 'HTTP/1.0'

            def do_GET(self):
                self.wfile.write(first)

            def log_message(self, *args):
                pass

        peer = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Fixed)
        threading.Thread(target=peer.serve_forever, daemon=True).start()
        theirs = load(peer.server_address[1], ['/'], None)
        peer.shutdown()
        print('peer: Python %s ThreadingHTTPServer, fixed bytes' % sys.version.split()[0])
        print('%-12s %10s %10s %10s' % ('', 'p50 ms', 'p99 ms', 'req/s'))
        for name, (p50, p99, rps) in list(results.items()) + [('python', theirs)]:
            print('%-12s %10.2f %10.2f %10.0f' % (name, p50 * 1000, p99 * 1000, rps))
        for name, (_, _, rps) in results.items():
            print('ratio %s / python: %.2fx' % (name, rps / theirs[2]))
    finally:
        qv_proc.stop(agent)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
