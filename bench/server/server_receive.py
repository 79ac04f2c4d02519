#!/usr/bin/python3
"""bench/server/server_receive.py — receiving one upload: a curl PUT of SIZE bytes (1 GiB by
default) to qvserver's transfer URL, beside the same PUT to a 30-line Python receiver that does
the same work (headers, Content-Length, 64 KiB reads into a temporary file, rename, 200). Both
run in this one run on 127.0.0.1; the ratio of their MB/s is printed.

usage: server_receive.py QVSERVER [SIZE_MIB] [ROUNDS]
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

RECEIVER = r'''
import os, socket, sys
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(('127.0.0.1', int(sys.argv[1])))
server.listen(16)
folder = sys.argv[2]
while True:
    conn, _ = server.accept()
    f = conn.makefile('rb')
    f.readline()
    length = 0
    while True:
        line = f.readline().strip()
        if not line:
            break
        name, _, value = line.partition(b':')
        if name.strip().lower() == b'content-length':
            length = int(value)
    part = os.path.join(folder, 'upload.part')
    with open(part, 'wb') as out:
        left = length
        while left > 0:
            chunk = f.read(min(65536, left))
            if not chunk:
                break
            out.write(chunk)
            left -= len(chunk)
    os.rename(part, os.path.join(folder, 'upload.fsi'))
    conn.sendall(b'HTTP/1.0 200 OK\r\nContent-Length: 7\r\n\r\nstored\n')
    f.close()
    conn.close()
'''


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def wait_listening(port):
    for _ in range(500):
        try:
            socket.create_connection(('127.0.0.1', port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.02)
    raise SystemExit('server did not start')


def put(url, path, answers=('200',)):
    t0 = time.monotonic()
    out = subprocess.run(['curl', '-s', '-0', '-T', path, '-o', '/dev/null', '-w', '%{http_code}', url],
                         capture_output=True, text=True, check=True).stdout
    seconds = time.monotonic() - t0
    if out not in answers:
        raise SystemExit('upload answered ' + out)
    return seconds


def main():
    qvserver = os.path.abspath(sys.argv[1])
    size = (int(sys.argv[2]) if len(sys.argv) > 2 else 1024) << 20
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    top = tempfile.mkdtemp(prefix='qv-receive-bench-')
    try:
        body = os.path.join(top, 'body.fsi')
        with open(body, 'wb') as f:
            block = os.urandom(1 << 20)
            for _ in range(size >> 20):
                f.write(block)
        work = os.path.join(top, 'work')
        os.makedirs(work)
        port = free_port()
        with open(os.path.join(work, 'demo.cfg'), 'w') as f:
            f.write(repr({'bind': '127.0.0.1', 'port': port, 'data': 'data', 'max_header_bytes': 8192, 'max_headers': 64,
                          'max_upload_bytes': size * 2, 'connection_timeout_ms': 60000, 'http_threads': 2,
                          'report_threads': 1, 'accept_replies': [], 'reports': [], 'paths': [{'name': 1}]}))
        env = dict(os.environ, QV_WORKING_FOLDER=work, QV_SERVICE_STATE=os.path.join(top, 'services'))
        server = subprocess.Popen([qvserver, '--standalone'], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        peer_folder = os.path.join(top, 'peer')
        os.makedirs(peer_folder)
        peer_port = free_port()
        peer = subprocess.Popen(['/usr/bin/python3', '-c', RECEIVER, str(peer_port), peer_folder])
        try:
            wait_listening(port)
            wait_listening(peer_port)
            ours, theirs = [], []
            for _ in range(rounds):
                accept = subprocess.run(['curl', '-s', '-0', '-X', 'PUT', '-H', 'Content-Length: 0',
                                         'http://127.0.0.1:%d/incoming/accept?key=bench' % port],
                                        capture_output=True, text=True, check=True).stdout
                tid = accept.strip().strip('()').split(',')[0]
                # The body is random bytes: received whole, read back, and refused as no scan (422).
                ours.append(put('http://127.0.0.1:%d/incoming/transfer?key=bench&transfer_id=%s' % (port, tid), body,
                                ('422',)))
                theirs.append(put('http://127.0.0.1:%d/incoming/transfer?key=bench' % peer_port, body))
            mb = size / 1e6
            q, p = mb / min(ours), mb / min(theirs)
            curl = subprocess.run(['curl', '--version'], capture_output=True, text=True).stdout.split()[1]
            print('upload of %d MiB, best of %d (curl %s, Python %s receiver)' % (size >> 20, rounds, curl, sys.version.split()[0]))
            print('  qvserver          %8.1f MB/s' % q)
            print('  Python receiver   %8.1f MB/s' % p)
            print('  ratio             %8.2fx' % (q / p))
        finally:
            peer.kill()
            peer.wait()
            server.terminate()
            server.wait()
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == '__main__':
    main()
