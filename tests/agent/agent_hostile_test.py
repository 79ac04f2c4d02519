#!/usr/bin/python3
"""tests/agent/agent_hostile_test.py — tfagent's one-shot scan and upload against a hostile primary
and a full disk: a server that accepts and never answers, one whose backlog is full (the connect
hangs), a refused connection and an https address (a failed upload fails the run), a working
folder on a tmpfs too small for the scan (mounted and unmounted by the case; skipped without
root), a relative scan target, and a good primary (tests/agent/fake_primary.py) that takes what
was kept.

Every run has its own working folder and servers on 127.0.0.1, ended by pid.
Usage: agent_hostile_test.py TFAGENT FAKE_PRIMARY [CASE...]
Exits 77 when every case that ran was skipped.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # nothing written beside the sources
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
import qv_proc  # noqa: E402

TFAGENT = os.path.abspath(sys.argv[1])
FAKE_PRIMARY = os.path.abspath(sys.argv[2])
OK = 'HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n'
# One upload: redirect, accept, transfer.
GOOD_REPLIES = [OK + '*\n', OK + "(5, 'begin')\n", OK]


class Case(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='tfagent-hostile-')
        self.work = os.path.join(self.dir, 'work')
        os.makedirs(self.work)
        # A small folder to scan.
        self.tree = os.path.join(self.dir, 'tree')
        for i in range(30):
            os.makedirs(os.path.join(self.tree, 'd%d' % (i % 5)), exist_ok=True)
            with open(os.path.join(self.tree, 'd%d' % (i % 5), 'f%d.txt' % i), 'w') as f:
                f.write('x' * (i * 100))
        self.procs = []
        self.sockets = []

    def tearDown(self):
        for s in self.sockets:
            s.close()
        for p in self.procs:
            qv_proc.stop(p, signal.SIGKILL, group=True)
        shutil.rmtree(self.dir, ignore_errors=True)

    def config(self, **options):
        with open(os.path.join(self.work, 'tfagent.cfg'), 'w') as f:
            f.write(repr(options))

    def agent(self, port, timeout=60, primary=None, target=None):
        """One one-shot run: scan the tree (or `target`), upload to 127.0.0.1:`port` (or `primary`),
        exit. Answers (exit code, output, seconds)."""
        env = dict(os.environ, QV_WORKING_FOLDER=self.work, QV_SERVICE_STATE=os.path.join(self.dir, 'services'))
        t0 = time.monotonic()
        primary = primary or '127.0.0.1:%d' % port
        p = subprocess.Popen([TFAGENT, '--standalone', '--quiet', '--socket', '0', '--primary', primary,
                              '--ntfs', '--singlefsi', '--scan', target or self.tree], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, start_new_session=True)
        self.procs.append(p)
        try:
            out, _ = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            out, _ = p.communicate()
            self.fail('tfagent did not end within %d s: %s' % (timeout, out))
        return p.returncode, out, time.monotonic() - t0

    def scans(self):
        return sorted(n for n in os.listdir(self.work) if n.lower().endswith('.fsi'))

    def parts(self):
        return sorted(n for n in os.listdir(self.work) if n.lower().endswith('.part'))

    def silent_server(self, backlog=16, fill=0):
        """A listener that never answers; with `fill` connections made and never accepted, its
        backlog is full and a further connect hangs."""
        s = socket.socket()
        s.bind(('127.0.0.1', 0))
        s.listen(backlog)
        self.sockets.append(s)
        port = s.getsockname()[1]
        for _ in range(fill):
            c = socket.socket()
            c.setblocking(False)
            c.connect_ex(('127.0.0.1', port))
            self.sockets.append(c)
        time.sleep(0.2)
        return s, port

    def good_primary(self, replies):
        record = os.path.join(self.dir, 'record')
        os.makedirs(record, exist_ok=True)
        with open(os.path.join(self.dir, 'replies.json'), 'w') as f:
            json.dump(replies, f)
        port_file = os.path.join(self.dir, 'port')
        p = subprocess.Popen([sys.executable, FAKE_PRIMARY, port_file, record, os.path.join(self.dir, 'replies.json')],
                             start_new_session=True)
        self.procs.append(p)
        qv_proc.wait_for(lambda: os.path.exists(port_file), 10)
        with open(port_file) as f:
            return int(f.read()), record

    def check_kept_then_sent(self, port, cause=None, primary=None):
        """The upload to `port` (or `primary`) fails: the run ends and says so by its exit status
        and its log, the scan stays; the next run sends it."""
        code, out, seconds = self.agent(port, primary=primary)
        self.assertLess(seconds, 30, out)
        self.assertEqual(code, 1, out)
        self.assertIn('tfagent: an upload failed: ', out)
        if cause:
            self.assertIn(cause, out)
        kept = self.scans()
        self.assertEqual(len(kept), 1, (os.listdir(self.work), out))
        good, record = self.good_primary(GOOD_REPLIES * 2)
        # Scan files are named by their start to the second: a scan of the same tree in the same
        # second would take the kept file's name. The next run starts in a later second.
        time.sleep(1.01 - time.time() % 1)
        code, out, _ = self.agent(good)
        self.assertEqual(code, 0, out)
        # The kept file and the new scan both went, and nothing is left.
        self.assertEqual(len(self.transfers(record)), 2, os.listdir(record))
        self.assertEqual(self.scans(), [])

    def transfers(self, record):
        found = []
        for name in sorted(os.listdir(record)):
            with open(os.path.join(record, name), 'rb') as f:
                if f.read().startswith(b'PUT /incoming/transfer?'):
                    found.append(name)
        return found


class Timeouts(Case):
    def test_a_server_that_never_answers_times_out_and_the_file_waits(self):
        self.config(socket_timeout=2, connect_timeout=2)
        server, port = self.silent_server()
        self.check_kept_then_sent(port)

    def test_a_connect_that_hangs_times_out_and_the_file_waits(self):
        self.config(socket_timeout=2, connect_timeout=2)
        # Backlog 0 and two connections waiting: the kernel drops the next SYN, connect hangs.
        server, port = self.silent_server(backlog=0, fill=4)
        probe = socket.socket()
        probe.settimeout(1)
        try:
            probe.connect(('127.0.0.1', port))
            hangs = False
        except (socket.timeout, OSError):
            hangs = True
        probe.close()
        if not hangs:
            self.skipTest('the kernel completes connects beyond a full backlog here')
        self.check_kept_then_sent(port)

    def test_a_server_that_trickles_its_answer_is_left_at_the_deadline(self):
        # A byte a second meets every per-read timeout: only the deadline of the whole exchange
        # ends it, in the redirect (a small request) or in the transfer's reply alike.
        self.config(socket_timeout=5, connect_timeout=5, exchange_timeout=2)
        for stage, replies in (('redirect', ['TRICKLE']), ('transfer', [OK + '*\n', OK + "(5, 'begin')\n", 'TRICKLE'])):
            with self.subTest(stage=stage):
                for name in self.scans():
                    os.unlink(os.path.join(self.work, name))
                port, record = self.good_primary(replies)
                code, out, seconds = self.agent(port)
                self.assertLess(seconds, 15, out)
                self.assertEqual(len(self.scans()), 1, (os.listdir(self.work), out))
                self.assertEqual(code, 1, out)
                self.assertIn('an upload failed', out)
                self.assertIn('The exchange with the server did not end within 2 seconds', out)


class OneShot(Case):
    def test_a_refused_upload_fails_the_run_and_the_file_waits(self):
        # Nothing listens on the port any more: the connect is refused at once.
        s = socket.socket()
        s.bind(('127.0.0.1', 0))
        port = s.getsockname()[1]
        s.close()
        self.check_kept_then_sent(port, cause='Connection refused')

    def test_an_https_primary_is_refused_in_the_agents_words(self):
        # Refused before any connection: nothing need listen there.
        for primary in ('https://127.0.0.1:9', 'HTTPS://127.0.0.1:9/'):
            with self.subTest(primary=primary):
                for name in self.scans():
                    os.unlink(os.path.join(self.work, name))
                code, out, _ = self.agent(0, primary=primary)
                self.assertEqual(code, 1, out)
                self.assertIn('The agent speaks http only, not https: ' + primary, out)
                self.assertNotIn('The port of the address', out)
                self.assertEqual(len(self.scans()), 1, (os.listdir(self.work), out))

    def test_a_relative_target_lies_below_the_working_folder(self):
        shutil.copytree(self.tree, os.path.join(self.work, 'trees', 'x'))
        port, record = self.good_primary(GOOD_REPLIES)
        code, out, _ = self.agent(port, target='trees/x')
        self.assertEqual(code, 0, out)
        self.assertNotIn('Unsupported scan target', out)
        sent = self.transfers(record)
        self.assertEqual(len(sent), 1, out)
        with open(os.path.join(record, sent[0]), 'rb') as f:
            head = f.read().split(b'\r\n', 1)[0].decode('latin-1')
        # The key's resource is the whole path's: the working folder's, then trees and x.
        resource = '~'.join(os.path.join(self.work, 'trees', 'x').strip('/').split('/')).upper()
        self.assertIn(':' + resource + ':', head)
        self.assertEqual(self.scans(), [])
        # One that is not there fails under its whole name.
        code, out, _ = self.agent(port, target='nowhere')
        self.assertEqual(code, 1, out)
        self.assertIn('tfagent: a scan failed: ' + self.work + '/nowhere/', out)


class FullDisk(Case):
    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest('mounting a tmpfs needs root')
        r = subprocess.run(['/bin/mount', '-t', 'tmpfs', '-o', 'size=64k', 'tmpfs', self.work], capture_output=True,
                           text=True)
        if r.returncode != 0:
            self.skipTest('tmpfs cannot be mounted here: ' + r.stderr.strip())
        self.mounted = True
        # A bigger tree: its scan file does not fit in 64 KiB, nor in a few hundred.
        for i in range(12000):
            folder = os.path.join(self.tree, 'big%d' % (i % 40))
            os.makedirs(folder, exist_ok=True)
            open(os.path.join(folder, 'file-with-a-longer-name-%05d.dat' % i), 'w').close()

    def tearDown(self):
        for p in self.procs:
            qv_proc.stop(p, signal.SIGKILL, group=True)
        self.procs = []
        if getattr(self, 'mounted', False):
            subprocess.run(['/bin/umount', self.work], check=True)
        super().tearDown()

    def test_the_first_cause_is_reported_whatever_room_is_left(self):
        # The disk fills part way through the scan file: the cause is the full disk, not an error
        # of closing the half-written file, and nothing of it is left (not in bad/ either).
        # The whole scan file's size first (its upload fails and it stays), then a fourth, half and
        # three fourths of it.
        self.remount('16m')
        code, out, _ = self.agent(1)
        self.assertEqual(len(self.scans()), 1, out)
        whole = os.path.getsize(os.path.join(self.work, self.scans()[0]))
        os.unlink(os.path.join(self.work, self.scans()[0]))
        self.assertGreater(whole, 4 * 80 * 1024, 'the tree is too small for the case')
        for size in ('%dk' % (whole * n // 4 // 1024) for n in (1, 2, 3)):
            with self.subTest(size=size):
                self.remount(size)
                code, out, _ = self.agent(1)
                self.assertNotEqual(code, 0, out)
                self.assertIn('a scan failed', out)
                self.assertIn('No space left on device', out)
                self.assertNotIn('assertion', out.lower())
                self.assertEqual(self.parts(), [], out)
                self.assertEqual(self.scans(), [])
                self.assertFalse(os.path.exists(os.path.join(self.work, 'bad')) and os.listdir(os.path.join(self.work, 'bad')),
                                 os.listdir(self.work))

    def remount(self, size):
        r = subprocess.run(['/bin/mount', '-o', 'remount,size=' + size, self.work], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_a_scan_that_fills_the_disk_fails_and_leaves_nothing(self):
        good, record = self.good_primary(GOOD_REPLIES)
        # What a killed scan leaves goes at the next start.
        with open(os.path.join(self.work, 'vm_OLD_20200101000000.fsi.part'), 'wb') as f:
            f.write(b'half')
        for run in range(2):
            code, out, _ = self.agent(good)
            self.assertNotEqual(code, 0, out)
            self.assertIn('a scan failed', out)
            self.assertIn('No space left on device', out)
            self.assertEqual(self.parts(), [], out)
            self.assertEqual(self.scans(), [])
            st = os.statvfs(self.work)
            self.assertEqual(st.f_blocks - st.f_bfree, 0, os.listdir(self.work))
        self.assertEqual(self.transfers(record), [])


if __name__ == '__main__':
    result = unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=1, exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if result.testsRun > 0 and len(result.skipped) == result.testsRun else 0)
