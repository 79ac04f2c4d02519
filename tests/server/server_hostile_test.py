#!/usr/bin/python3
"""tests/server/server_hostile_test.py — the demonstration application against hostile clients and
a hostile machine: descriptors run out, slow and idle clients, kill -9 and SIGTERM during reports,
bad and concurrent transfers, foreign addresses, a full disk. Each case checks the answers, the
files in the data folder, and that a good upload still goes through.

Every run has its own working folder and port on 127.0.0.1 (foreign addresses are other loopback
addresses, 127.0.0.2); the full-disk cases mount a tmpfs of their own and unmount it.
Usage: server_hostile_test.py QVSERVER SERVER_PACK FSI_SYNTH GEN_MANIFEST [CASE...]
Exits 77 when every case that ran was skipped.
"""
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import server_app_test as app
from server_app_test import LARGEST_ONLY, safe_name, wait_for
from server_app_test import scan_key as K  # the key a scan of that machine carries

# Short limits, so the cases run in seconds.
FAST = dict(header_deadline_ms=2000, connection_timeout_ms=5000, reports=LARGEST_ONLY)


class Run(app.Run):
    """A run whose server may start under a command prefix (prlimit)."""

    def start(self, *args, prefix=()):
        self.logfile = open(self.log, 'a')
        self.proc = subprocess.Popen(list(prefix) + [app.QVSERVER, '--standalone'] + list(args), env=self.env,
                                     stdout=self.logfile, stderr=subprocess.STDOUT, start_new_session=True)
        assert wait_for(self.listening), self.output()

    def kill(self, sig=signal.SIGKILL):
        os.killpg(self.proc.pid, sig)
        self.proc.wait(timeout=10)
        self.proc = None
        self.logfile.close()

    def accept(self, key, source='127.0.0.1'):
        code, body = self.request(b'PUT /incoming/accept?key=%s HTTP/1.0\r\nContent-Length: 0\r\n\r\n' % key.encode(), source)
        assert code == 200, (code, body)
        return body.strip().strip('()').split(',')[0]

    def request(self, data, source='127.0.0.1', timeout=20):
        """Sends bytes from `source` and answers (status, body); (0, '') when the server closed
        without an answer."""
        with socket.socket() as s:
            s.settimeout(timeout)
            s.bind((source, 0))
            s.connect(('127.0.0.1', self.port))
            s.sendall(data)
            reply = b''
            try:
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    reply += chunk
            except ConnectionResetError:
                pass
        if not reply:
            return 0, ''
        head, _, body = reply.partition(b'\r\n\r\n')
        return int(head.split(b' ')[1]), body.decode(errors='replace')

    def transfer(self, key, tid, data, source='127.0.0.1'):
        head = b'PUT /incoming/transfer?key=%s&transfer_id=%s HTTP/1.0\nContent-Length: %d\n\n' % (
            key.encode(), tid.encode(), len(data))
        return self.request(head + data, source)

    def upload(self, key, data, source='127.0.0.1'):
        return self.transfer(key, self.accept(key, source), data, source)

    def report(self, key):
        return self.data('reports', safe_name(key) + '.sqlite')

    def scan(self, key):
        return self.data('incoming', safe_name(key) + '.fsi')

    def leftovers(self):
        """Temporary and queue files of the data folder."""
        found = []
        for sub in ('incoming', 'reports', 'queue'):
            folder = self.data(sub)
            if os.path.isdir(folder):
                found += [sub + '/' + n for n in os.listdir(folder) if n.endswith('.part') or n.endswith('.job')]
        return sorted(found)


def report_rows(db):
    c = sqlite3.connect(db)
    try:
        return c.execute('select value from file_largest').fetchall()
    finally:
        c.close()


class Case(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix='qvserver-hostile-')
        cls.scan_file = app.make_scan(cls.scratch)
        with open(cls.scan_file, 'rb') as f:
            cls.good = f.read()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    scans = {}

    def good_for(self, name):
        """The bytes of a good scan whose own key is K(name) (the same files as self.good)."""
        if name not in self.scans:
            with open(app.make_scan(self.scratch, name), 'rb') as f:
                self.scans[name] = f.read()
        return self.scans[name]

    def setUp(self):
        self.runs = []

    def tearDown(self):
        for run in self.runs:
            if run.proc is not None:
                os.killpg(run.proc.pid, signal.SIGKILL)
                run.proc.wait()
                run.logfile.close()
                run.proc = None
            run.close()

    def run_with(self, **settings):
        cfg = dict(FAST)
        cfg.update(settings)
        run = Run(**cfg)
        self.runs.append(run)
        return run

    def good_upload(self, run, name):
        """A good upload of K(name): stored, its report written with the scan's largest files."""
        key = K(name)
        t0 = time.monotonic()
        self.assertEqual(run.upload(key, self.good_for(name)), (200, 'stored\n'), run.output())
        seconds = time.monotonic() - t0
        self.assertTrue(wait_for(lambda: os.path.exists(run.report(key)), 30), run.output())
        self.assertEqual([v for (v,) in report_rows(run.report(key))], app.oracle_largest(self.scan_file, 100))
        with open(run.scan(key), 'rb') as f:
            self.assertEqual(f.read(), self.good_for(name))
        return seconds


class Descriptors(Case):
    def test_out_of_descriptors_the_listener_waits_and_accepts_again(self):
        run = self.run_with(http_threads=16)
        run.start(prefix=('prlimit', '--nofile=150', '--'))
        idle = []
        try:
            for _ in range(300):
                s = socket.socket()
                s.settimeout(5)
                s.connect(('127.0.0.1', run.port))
                idle.append(s)
            self.assertTrue(wait_for(lambda: 'accept failed' in run.output(), 15), run.output())
        finally:
            for s in idle:
                s.close()
        self.assertTrue(wait_for(lambda: 'accepts again' in run.output(), 30), run.output())
        # Said once for the whole shortage, and the process and its port go on.
        self.assertEqual(run.output().count('accept failed'), 1, run.output())
        self.assertNotIn('demo.listen raised', run.output())
        self.good_upload(run, 'AFTER-EMFILE')


class SlowClients(Case):
    def slow_sender(self, run, data, pace, results, index, prefix=b''):
        """Sends `data` one byte every `pace` seconds until the server answers or ends the
        connection (at most 25 s); records the seconds it took and the answer."""
        import select
        with socket.socket() as s:
            s.settimeout(30)
            s.connect(('127.0.0.1', run.port))
            t0 = time.monotonic()
            reply = b''
            try:
                s.sendall(prefix)
                for b in data:
                    if select.select([s], [], [], pace)[0] or time.monotonic() - t0 > 25:
                        break
                    s.sendall(bytes([b]))
                reply = s.recv(4096)
            except OSError:
                pass
            results[index] = (time.monotonic() - t0, reply)

    def assertCut(self, result, seconds):
        """Ended within `seconds`, with a 408 answer when the answer got through (the server may
        close with unread bytes, which resets the connection)."""
        took, reply = result
        self.assertLess(took, seconds, result)
        if reply:
            self.assertTrue(reply.startswith(b'HTTP/1.0 408 '), result)

    def test_slow_and_idle_clients_are_cut_and_uploads_go_on(self):
        run = self.run_with(http_threads=16, min_upload_bytes_per_second=10000)
        run.start()
        slow_key = K('SLOW-BODY')
        tid = run.accept(slow_key)
        requests = [b'PUT /incoming/redirect?key=slow HTTP/1.0\r\nX-Pad: ' + b'a' * 200 + b'\r\n\r\n'] * 4
        results = [None] * 5
        threads = [threading.Thread(target=self.slow_sender, args=(run, r, 0.4, results, i)) for i, r in enumerate(requests)]
        # A body far below the minimum rate: 20,000 bytes announced, sent at 10 bytes/s.
        body = b'PUT /incoming/transfer?key=%s&transfer_id=%s HTTP/1.0\r\nContent-Length: 20000\r\n\r\n' % (
            slow_key.encode(), tid.encode())
        threads.append(threading.Thread(target=self.slow_sender, args=(run, self.good[:2000], 0.1, results, 4, body)))
        idle = [socket.create_connection(('127.0.0.1', run.port)) for _ in range(4)]
        try:
            for t in threads:
                t.start()
            time.sleep(0.5)
            # Four slow and four idle clients: a good upload goes through at once (well within the
            # 2 s a held worker would make it wait; the best of three, as the machine is shared).
            seconds = []
            for i in range(3):
                t1 = time.monotonic()
                self.assertEqual(run.upload(K('GOOD-%d' % i), self.good_for('GOOD-%d' % i)), (200, 'stored\n'))
                seconds.append(time.monotonic() - t1)
            self.assertLess(min(seconds), 1.0, seconds)
            for i in range(3):
                self.assertTrue(wait_for(lambda: os.path.exists(run.report(K('GOOD-%d' % i))), 30), run.output())
            for t in threads:
                t.join(40)
        finally:
            for s in idle:
                s.close()
        for i in range(4):
            # Cut at the header deadline (2 s).
            self.assertCut(results[i], 5)
        # The slow body: its deadline is 2 s plus 20,000 bytes at 10,000 bytes/s.
        self.assertGreater(results[4][0], 3, results)
        self.assertCut(results[4], 8)
        self.assertFalse(os.path.exists(run.scan(slow_key)))
        self.assertEqual(run.leftovers(), [])
        # The identifier of the cut transfer serves a good one, once the cut transfer's handler has
        # put it back (the client may see the cut before that, on a busy machine).
        replies = []
        self.assertTrue(wait_for(lambda: replies.append(run.transfer(slow_key, tid, self.good_for('SLOW-BODY')))
                                 or replies[-1] != (400, 'unknown transfer_id for this key\n'), 20, 0.2), replies[-3:])
        self.assertEqual(replies[-1], (200, 'stored\n'))


class ReportQueue(Case):
    def seed(self, run, key, marked):
        """A stored scan as a killed server leaves it: the scan, its queue mark, temporary files."""
        os.makedirs(run.data('incoming'), exist_ok=True)
        os.makedirs(run.data('reports'), exist_ok=True)
        os.makedirs(run.data('queue'), exist_ok=True)
        shutil.copy(self.scan_file, run.scan(key))
        safe = safe_name(key)
        if marked:
            with open(run.data('queue', '77.%s.job' % safe), 'w') as f:
                f.write(key)
        with open(run.data('incoming', '.%s.12.part' % safe), 'wb') as f:
            f.write(self.good[:1000])
        with open(run.data('reports', '%s.sqlite.140.part' % safe), 'wb') as f:
            f.write(b'half a database')

    def test_a_restart_queues_every_scan_without_its_report_and_removes_leftovers(self):
        run = self.run_with()
        self.seed(run, 'MARKED', True)
        self.seed(run, 'UNREPORTED', False)
        run.start()
        for key in ('MARKED', 'UNREPORTED'):
            self.assertTrue(wait_for(lambda: os.path.exists(run.report(key)), 30), run.output())
            self.assertEqual([v for (v,) in report_rows(run.report(key))], app.oracle_largest(self.scan_file, 100))
        self.assertTrue(wait_for(lambda: run.leftovers() == [], 10), run.leftovers())
        self.good_upload(run, 'AFTER-RESTART')

    def test_kill_and_sigterm_after_the_upload_lose_no_report(self):
        for sig in (signal.SIGKILL, signal.SIGTERM):
            with self.subTest(signal=sig):
                run = self.run_with()
                run.start()
                key = K('KILLED-%d' % sig)
                self.assertEqual(run.upload(key, self.good_for('KILLED-%d' % sig)), (200, 'stored\n'))
                run.kill(sig)
                run.start()
                self.assertTrue(wait_for(lambda: os.path.exists(run.report(key)), 30), run.output())
                self.assertEqual([v for (v,) in report_rows(run.report(key))], app.oracle_largest(self.scan_file, 100))
                self.assertTrue(wait_for(lambda: run.leftovers() == [], 10), run.leftovers())
                run.stop()


class BadTransfers(Case):
    def test_a_bad_transfer_keeps_the_good_scan_and_its_report(self):
        run = self.run_with()
        run.start()
        self.good_upload(run, 'KEEP')
        key, good = K('KEEP'), self.good_for('KEEP')
        report_stamp = os.stat(run.report(key)).st_mtime_ns
        garbage = bytes(range(256)) * 40
        for name, data in [('truncated', good[:len(good) // 2]), ('tail cut', good[:-100]),
                           ('garbage', garbage), ('empty', b'')]:
            with self.subTest(name):
                code, body = run.upload(key, data)
                self.assertEqual(code, 422, body)
                self.assertIn('no readable scan file', body)
                with open(run.scan(key), 'rb') as f:
                    self.assertEqual(f.read(), good)
                self.assertEqual(os.stat(run.report(key)).st_mtime_ns, report_stamp)
                self.assertEqual(run.leftovers(), [])
        self.good_upload(run, 'KEEP')

    def test_one_transfer_per_id_and_ids_that_cannot_be_guessed_or_kept(self):
        run = self.run_with(transfer_expiry_seconds=1)
        run.start()
        key, good = K('SAME'), self.good_for('SAME')
        ids = [int(run.accept(key)) for _ in range(50)]
        self.assertEqual(len(set(ids)), 50)
        # Random over 63 bits: neither small nor in sequence.
        self.assertTrue(all(i > 1 << 20 for i in ids), ids)
        self.assertFalse(any(b - a == 1 for a, b in zip(ids, ids[1:])), ids)
        tid = str(ids[-1])
        # The first transfer sends half its body and waits; the second with the same id is refused.
        first = socket.create_connection(('127.0.0.1', run.port), timeout=20)
        half = len(good) // 2
        first.sendall(b'PUT /incoming/transfer?key=%s&transfer_id=%s HTTP/1.0\r\nContent-Length: %d\r\n\r\n'
                      % (key.encode(), tid.encode(), len(good)) + good[:half])
        time.sleep(0.5)
        self.assertEqual(run.transfer(key, tid, good)[0], 400)
        first.sendall(good[half:])
        reply = first.recv(4096)
        first.close()
        self.assertTrue(reply.startswith(b'HTTP/1.0 200 '), reply)
        self.assertTrue(wait_for(lambda: os.path.exists(run.report(key)), 30), run.output())
        with open(run.scan(key), 'rb') as f:
            self.assertEqual(f.read(), good)
        # Used once: refused afterwards.
        self.assertEqual(run.transfer(key, tid, good)[0], 400)
        # An accepted id never used is forgotten after its time (1 s here, at most twice that).
        tid = run.accept('LATE')
        time.sleep(2.5)
        run.accept('OTHER')
        self.assertEqual(run.transfer('LATE', tid, self.good)[0], 400)
        self.assertFalse(os.path.exists(run.scan('LATE')))
        self.good_upload(run, 'AFTER-IDS')


class Addresses(Case):
    def test_only_allowed_addresses_upload_and_take_the_lock(self):
        run = self.run_with(allow=['127.0.0.1', '10.0.0.0/8'], upload_lock_seconds=4)
        run.start()
        foreign = '127.0.0.2'
        lock = b'GET /server_rpc/dlock_acquire HTTP/1.0\r\nX-DUV-Type: scan\r\nX-DUV-Name: box\r\n\r\n'
        self.assertEqual(run.request(b'PUT /incoming/accept?key=F HTTP/1.0\r\nContent-Length: 0\r\n\r\n', foreign)[0], 403)
        tid = run.accept('F')
        self.assertEqual(run.transfer('F', tid, self.good, foreign)[0], 403)
        self.assertEqual(run.request(lock, foreign)[0], 403)
        self.assertFalse(os.path.exists(run.scan('F')))
        # From an allowed address: the lock is taken once, refused, and free again after its time.
        def take():
            with socket.create_connection(('127.0.0.1', run.port), timeout=10) as s:
                s.sendall(lock)
                reply = b''
                while True:
                    chunk = s.recv(4096)
                    if not chunk:
                        return reply
                    reply += chunk
        self.assertIn(b'X-DUV-Result: 1', take())
        self.assertIn(b'X-DUV-Result: 0', take())
        # Long enough that a slow (sanitized) server answers the second request within the lock.
        time.sleep(4.5)
        self.assertIn(b'X-DUV-Result: 1', take())
        self.assertIn(b'X-DUV-Result: 0', take())
        self.good_upload(run, 'F')


class FullDisk(Case):
    """The data folder on a tmpfs of 2 MiB that the case mounts and unmounts."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest('mounting a tmpfs needs root')
        self.srv = self.run_with(report_retry_seconds=1)
        os.makedirs(self.srv.data())
        r = subprocess.run(['/bin/mount', '-t', 'tmpfs', '-o', 'size=2m,mode=0755', 'tmpfs', self.srv.data()],
                           capture_output=True, text=True)
        if r.returncode != 0:
            self.skipTest('tmpfs cannot be mounted here: ' + r.stderr.strip())
        self.mounted = True

    def tearDown(self):
        # Unmounted before the run's folder is removed.
        if getattr(self, 'mounted', False):
            self.unmount()
        super().tearDown()

    def unmount(self):
        if self.srv.proc is not None:
            os.killpg(self.srv.proc.pid, signal.SIGKILL)
            self.srv.proc.wait()
            self.srv.logfile.close()
            self.srv.proc = None
        subprocess.run(['/bin/umount', self.srv.data()], check=True)

    def fill(self, leave):
        """Fills the disk up to `leave` free bytes."""
        st = os.statvfs(self.srv.data())
        free = st.f_bavail * st.f_frsize
        with open(self.srv.data('filler'), 'wb') as f:
            f.write(b'\0' * max(0, free - leave))

    def test_a_full_disk_answers_507_and_reports_are_tried_again(self):
        run = self.srv
        run.start()
        self.good_upload(run, 'BEFORE')
        stored = sorted(os.listdir(run.data('incoming')))
        # No room for the transfer: 507, nothing kept, the id serves again once there is room.
        self.fill(len(self.good) // 2)
        key, good = K('FULL'), self.good_for('FULL')
        tid = run.accept(key)
        code, body = run.transfer(key, tid, good)
        self.assertEqual(code, 507, body)
        self.assertEqual(sorted(os.listdir(run.data('incoming'))), stored)
        self.assertEqual(run.leftovers(), [])
        # Room for the scan, not for its report: the job waits and is tried again.
        os.remove(run.data('filler'))
        self.fill(len(self.good) + 64 * 1024)
        self.assertEqual(run.transfer(key, tid, good), (200, 'stored\n'))
        self.assertTrue(wait_for(lambda: 'is tried again' in run.output(), 20), run.output())
        self.assertFalse(os.path.exists(run.report(key)))
        os.remove(run.data('filler'))
        self.assertTrue(wait_for(lambda: os.path.exists(run.report(key)), 30), run.output())
        self.assertEqual([v for (v,) in report_rows(run.report(key))], app.oracle_largest(self.scan_file, 100))
        self.assertTrue(wait_for(lambda: run.leftovers() == [], 10), run.leftovers())
        self.good_upload(run, 'AFTER')


if __name__ == '__main__':
    result = unittest.main(argv=[sys.argv[0]] + sys.argv[5:], verbosity=1, exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if result.testsRun > 0 and len(result.skipped) == result.testsRun else 0)
