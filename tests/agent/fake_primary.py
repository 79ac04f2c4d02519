#!/usr/bin/python3
"""tests/agent/fake_primary.py — a primary server (or a proxy in front of one) for the
agent's tests: it records the bytes of every request and answers with scripted replies.

One request per connection: the head ends at the first empty line (CRLF CRLF or LF LF, as the
agent's requests mix them); a Content-Length header brings that many body bytes. Connection N's
request goes to RECORD/N.req (N from 1) and is answered by reply N of the replies file (a JSON
list of latin-1 texts; the last one repeats). A reply "CLOSE" closes without answering, and
"HEADONLY" closes as soon as the head has come, without reading a body. "TRICKLE" answers a
status line and then a header line that grows by one byte a second, for as long as the client
stays.

Usage: fake_primary.py PORT_FILE RECORD_FOLDER REPLIES_FILE
It writes the port it listens on (127.0.0.1, chosen by the system) to PORT_FILE and serves until
ended by its pid.
"""
import json
import os
import re
import socket
import sys
import time

LIMIT = 1 << 31


def read_request(conn, head_only=False):
    data = b''
    while True:
        for end in (b'\r\n\r\n', b'\n\n'):
            at = data.find(end)
            if at >= 0:
                break
        else:
            at = -1
        if at >= 0:
            break
        chunk = conn.recv(65536)
        if not chunk:
            return data
        data += chunk
    head_end = min(i + len(e) for e in (b'\r\n\r\n', b'\n\n') for i in [data.find(e)] if i >= 0)
    head = data[:head_end]
    if head_only:
        return head
    m = re.search(rb'(?im)^content-length: *([0-9]+)', head)
    want = int(m.group(1)) if m else 0
    body = data[head_end:]
    # A large body is counted, not kept: the record holds its size and its first bytes.
    kept = body[:1 << 20]
    got = len(body)
    while got < min(want, LIMIT):
        chunk = conn.recv(1 << 20)
        if not chunk:
            break
        if len(kept) < (1 << 20):
            kept += chunk[:(1 << 20) - len(kept)]
        got += len(chunk)
    return head + kept if got == len(kept) else head + kept + (b'\n[body of %d bytes]' % got)


def main():
    port_file, record, replies_file = sys.argv[1:4]
    with open(replies_file) as f:
        replies = json.load(f)
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(('127.0.0.1', 0))
    server.listen(16)
    with open(port_file + '.tmp', 'w') as f:
        f.write(str(server.getsockname()[1]))
    os.rename(port_file + '.tmp', port_file)
    n = 0
    while True:
        conn, _ = server.accept()
        n += 1
        conn.settimeout(30)
        try:
            reply = replies[min(n, len(replies)) - 1]
            request = read_request(conn, reply == 'HEADONLY')
            with open(os.path.join(record, '%d.req.tmp' % n), 'wb') as f:
                f.write(request)
            os.rename(os.path.join(record, '%d.req.tmp' % n), os.path.join(record, '%d.req' % n))
            if reply == 'TRICKLE':
                conn.sendall(b'HTTP/1.0 200 OK\r\nX-Slow: ')
                while True:
                    time.sleep(1)
                    conn.sendall(b'a')
            elif reply not in ('CLOSE', 'HEADONLY'):
                conn.sendall(reply.encode('latin-1'))
        except OSError:
            pass
        finally:
            conn.close()


if __name__ == '__main__':
    main()
