#!/usr/bin/python3
"""tests/server/server_slow_clients_test.py — the demonstration application beside crowds of clients
that send nothing or one header byte every half second: their connections wait at the listener,
not on workers, so a good upload goes through at once, with the settings `make run` writes and
with the application's own demo.cfg; each slow connection is cut at the header deadline counted
from its accept, however many there are; heads that come in pieces, with their bodies, cut off or
too long are read as before.

Every run has its own working folder and port on 127.0.0.1; servers are ended by pid.
Usage: server_slow_clients_test.py QVSERVER SERVER_PACK FSI_SYNTH GEN_MANIFEST [CASE...]
"""
import ast
import importlib.util
import os
import selectors
import shutil
import socket
import sys
import tempfile
import threading
import time
import unittest

import server_app_test as app
import server_hostile_test as hostile
from server_app_test import wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
SLOW_HEAD = b'PUT /incoming/redirect?key=slow HTTP/1.0\r\nX-Pad: ' + b'a' * 400 + b'\r\n\r\n'


def make_run_settings(work, port):
    """demo.cfg exactly as `make run` writes it."""
    spec = importlib.util.spec_from_file_location('run_main', os.path.join(HERE, '..', '..', 'scripts', 'run_main.py'))
    run_main = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(run_main)
    run_main.write_config(work, port)


def application_settings(work, port):
    """The application's own demo.cfg, on the run's port."""
    with open(os.path.join(app.APPLICATION, 'demo.cfg')) as f:
        cfg = ast.literal_eval(f.read())
    cfg['port'] = port
    with open(os.path.join(work, 'demo.cfg'), 'w') as f:
        f.write(repr(cfg) + '\n')
    return cfg


class Crowd:
    """`idle` connections that send nothing and `trickling` ones that send SLOW_HEAD one byte every
    `pace` seconds, all watched by one thread: for each, the seconds from its connect to the
    server's answer or close, and the first bytes of the answer."""

    def __init__(self, port, idle, trickling, pace=0.5):
        self.port = port
        self.pace = pace
        self.selector = selectors.DefaultSelector()
        self.ended = {}
        self.stop = threading.Event()
        self.socks = []
        for i in range(idle + trickling):
            s = socket.create_connection(('127.0.0.1', port), timeout=5)
            s.setblocking(False)
            self.socks.append((s, time.monotonic(), i >= idle))
            self.selector.register(s, selectors.EVENT_READ, len(self.socks) - 1)
        self.thread = threading.Thread(target=self.watch)
        self.thread.start()

    def watch(self):
        sent = 0
        next_byte = time.monotonic() + self.pace
        while not self.stop.is_set() and len(self.ended) < len(self.socks):
            for key, _ in self.selector.select(0.05):
                s, t0, _ = self.socks[key.data]
                try:
                    reply = s.recv(4096)
                except OSError:
                    reply = b''
                self.ended[key.data] = (time.monotonic() - t0, reply)
                self.selector.unregister(s)
            if time.monotonic() >= next_byte and sent < len(SLOW_HEAD) - 4:
                for i, (s, _, trickles) in enumerate(self.socks):
                    if trickles and i not in self.ended:
                        try:
                            s.send(SLOW_HEAD[sent:sent + 1])
                        except OSError:
                            pass
                sent += 1
                next_byte += self.pace

    def close(self):
        self.stop.set()
        self.thread.join(10)
        self.selector.close()
        for s, _, _ in self.socks:
            s.close()


def server_sockets(pid):
    """Socket descriptors the process holds."""
    count = 0
    for name in os.listdir('/proc/%d/fd' % pid):
        try:
            if os.readlink('/proc/%d/fd/%s' % (pid, name)).startswith('socket:'):
                count += 1
        except OSError:
            pass
    return count


class SlowCrowds(hostile.Case):
    def run_written_by(self, write):
        """A run whose demo.cfg `write` makes; answers the run and the settings' header deadline."""
        run = hostile.Run()
        self.runs.append(run)
        write(run.work, run.port)
        return run

    def upload_beside_a_crowd(self, run, deadline_ms):
        alone = self.good_upload(run, 'ALONE')
        before = server_sockets(run.proc.pid)
        crowd = Crowd(run.port, 64, 64)
        try:
            # Taken by the server, not left in its listen queue.
            self.assertTrue(wait_for(lambda: server_sockets(run.proc.pid) >= before + 128, 5),
                            (before, server_sockets(run.proc.pid)))
            t0 = time.monotonic()
            self.assertEqual(run.upload(hostile.K('BESIDE'), self.good_for('BESIDE')), (200, 'stored\n'), run.output())
            beside = time.monotonic() - t0
            # Every slow client is still waiting: none was served or cut to make room.
            self.assertEqual(crowd.ended, {})
        finally:
            crowd.close()
        # A worker held by a slow client would have made the upload wait for the header deadline.
        self.assertLess(beside, deadline_ms / 2000.0, (alone, beside))
        self.assertTrue(wait_for(lambda: os.path.exists(run.report(hostile.K('BESIDE'))), 30), run.output())
        self.assertNotIn('accept failed', run.output())

    def test_make_run_settings(self):
        run = self.run_written_by(make_run_settings)
        run.start()
        self.upload_beside_a_crowd(run, 10000)

    def test_the_applications_own_settings(self):
        run = self.run_written_by(application_settings)
        run.start()
        self.upload_beside_a_crowd(run, 10000)

    def test_each_slow_client_is_cut_at_the_deadline_from_its_accept(self):
        # Four workers and 128 slow clients: were each held for its deadline in turn, the last
        # would wait 32 deadlines.
        run = self.run_with(http_threads=4)
        run.start()
        crowd = Crowd(run.port, 64, 64)
        try:
            t0 = time.monotonic()
            self.assertEqual(run.upload(hostile.K('BESIDE'), self.good_for('BESIDE')), (200, 'stored\n'), run.output())
            self.assertLess(time.monotonic() - t0, 1.0)
            self.assertTrue(wait_for(lambda: len(crowd.ended) == 128, 8), (len(crowd.ended), run.output()))
        finally:
            crowd.close()
        for took, reply in crowd.ended.values():
            # 2 s from the accept (the connect), with room for a busy machine.
            self.assertGreater(took, 1.5)
            self.assertLess(took, 5.0)
            if reply:
                self.assertTrue(reply.startswith(b'HTTP/1.0 408 '), reply)
        self.good_upload(run, 'AFTER')

    def test_heads_in_pieces_with_bodies_cut_off_or_too_long(self):
        run = self.run_with()
        run.start()
        # One byte at a time, CR LF and LF only: the head is read whole when its empty line comes.
        for head in (b'PUT /incoming/redirect?key=K HTTP/1.0\r\nContent-Length: 0\r\n\r\n',
                     b'PUT /incoming/redirect?key=K HTTP/1.0\nContent-Length: 0\n\n',
                     b'PUT /incoming/redirect?key=K HTTP/1.0\r\r\nX-Cr: a\r\r\r\n\r\r\n'):
            with socket.create_connection(('127.0.0.1', run.port), timeout=10) as s:
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                for b in head:
                    s.sendall(bytes([b]))
                    time.sleep(0.002)
                reply = s.recv(4096)
            self.assertTrue(reply.startswith(b'HTTP/1.0 200 ') and reply.endswith(b'\r\n\r\n*\n'), (head, reply))
        # A head and its body in one piece: stored as it came.
        self.good_upload(run, 'ONE-PIECE')
        # A head cut off, and one longer than a head may wait for: answered at once, not at the
        # deadline.
        for data, answer in ((b'PUT /incoming/redirect?key=K HTTP/1.0\r\nX-Half', b'request cut off'),
                             (b'PUT /incoming/redirect?key=K HTTP/1.0\r\nX-Long: ' + b'a' * 70000, b'header line too long')):
            t0 = time.monotonic()
            with socket.create_connection(('127.0.0.1', run.port), timeout=10) as s:
                s.sendall(data)
                if answer == b'request cut off':
                    s.shutdown(socket.SHUT_WR)
                reply = s.recv(4096)
            self.assertLess(time.monotonic() - t0, 1.5, reply)
            self.assertTrue(reply.startswith(b'HTTP/1.0 400 ') and answer in reply, reply)
        self.assertEqual(run.leftovers(), [])


if __name__ == '__main__':
    result = unittest.main(argv=[sys.argv[0]] + sys.argv[5:], verbosity=1, exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if result.testsRun > 0 and len(result.skipped) == result.testsRun else 0)
