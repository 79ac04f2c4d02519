#!/usr/bin/python3
"""tests/server/server_app_test.py — qvserver as a program: service control through its own
service manager, stand-alone runs and their stop, and the demonstration application's upload
protocol, spoken by curl and by raw sockets (LF-only headers, cut-off requests).

Every run has its own working folder, service state folder and free port on 127.0.0.1; servers
are ended by pid. Usage: server_app_test.py QVSERVER SERVER_PACK FSI_SYNTH GEN_MANIFEST [CASE...]
"""
import base64
import io
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # nothing written beside the sources
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
import qv_unittest  # noqa: E402
import qv_proc  # noqa: E402
from qv_proc import free_port, pid_alive, read, wait_for  # noqa: E402

QVSERVER, SERVER_PACK, FSI_SYNTH, GEN_MANIFEST = sys.argv[1:5]
QVSERVER = os.path.abspath(QVSERVER)
APPLICATION = os.path.normpath(os.path.join(os.path.dirname(QVSERVER), '..', 'axo'))


class Run:
    """A working folder with demo.cfg, a service state folder and a port."""

    def __init__(self, **settings):
        self.dir = tempfile.mkdtemp(prefix='qvserver-test-')
        self.work = os.path.join(self.dir, 'work')
        self.state = os.path.join(self.dir, 'services')
        os.makedirs(self.work)
        self.port = free_port()
        cfg = {
            'bind': '127.0.0.1', 'port': self.port, 'data': 'data', 'max_header_bytes': 8192, 'max_headers': 64,
            'max_upload_bytes': 1 << 34, 'connection_timeout_ms': 5000, 'http_threads': 4, 'report_threads': 1,
            'accept_replies': [],
            'reports': [('fsi_report.storage.file_largest', 'file_largest', {'count': 100}),
                        ('fsi_report.storage.file_ages', 'file_ages', {}),
                        ('fsi_report.storage.path_summary', 'path_summary', {})],
            'paths': [{'name': 1}],
        }
        cfg.update(settings)
        with open(os.path.join(self.work, 'demo.cfg'), 'w') as f:
            f.write('# written by the test\n' + repr(cfg) + '\n')
        self.env = dict(os.environ, QV_WORKING_FOLDER=self.work, QV_SERVICE_STATE=self.state)
        self.proc = None
        self.log = os.path.join(self.dir, 'server.log')

    def qvserver(self, *args, timeout=30):
        return subprocess.run([QVSERVER] + list(args), env=self.env, capture_output=True, text=True, timeout=timeout)

    def start(self, *args):
        self.logfile = open(self.log, 'w')
        self.proc = subprocess.Popen([QVSERVER, '--standalone'] + list(args), env=self.env, stdout=self.logfile,
                                     stderr=subprocess.STDOUT)
        assert wait_for(self.listening), self.output()

    def listening(self):
        try:
            with socket.create_connection(('127.0.0.1', self.port), timeout=0.2):
                return True
        except OSError:
            return False

    def output(self):
        return read(self.log)

    def stop(self, sig=signal.SIGTERM):
        """Ends the server by pid; answers (exit code, seconds it took)."""
        if self.proc is None:
            return None
        t0 = time.monotonic()
        self.proc.send_signal(sig)
        try:
            rc = self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait()
        self.proc = None
        self.logfile.close()
        return rc, time.monotonic() - t0

    def close(self):
        if self.proc is not None:
            self.proc.kill()
            self.proc.wait()
            self.logfile.close()
        # A service started in this run is ended by the pid it recorded.
        status = os.path.join(self.state, 'Quorvane_Server', 'status')
        if os.path.exists(status):
            pid = int(read(status).split()[1])
            if pid > 0 and pid_alive(pid):
                os.kill(pid, signal.SIGKILL)
        shutil.rmtree(self.dir, ignore_errors=True)

    def data(self, *parts):
        return os.path.join(self.work, 'data', *parts)

    def curl(self, path, data_file=None, extra=()):
        args = ['curl', '-s', '-S', '-0', '-X', 'PUT', '-o', '-', '-w', '\n%{http_code}']
        if data_file:
            args += ['--data-binary', '@' + data_file]
        else:
            args += ['-H', 'Content-Length: 0']
        args += list(extra) + ['http://127.0.0.1:%d%s' % (self.port, path)]
        out = subprocess.run(args, capture_output=True, text=True, timeout=60).stdout
        body, _, code = out.rpartition('\n')
        return int(code), body.strip()

    def raw(self, data, shut=True, timeout=10):
        """Sends bytes as they are; answers the status code and the body."""
        with socket.create_connection(('127.0.0.1', self.port), timeout=timeout) as s:
            s.sendall(data)
            if shut:
                s.shutdown(socket.SHUT_WR)
            reply = b''
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                reply += chunk
        head, _, body = reply.partition(b'\r\n\r\n')
        return int(head.split(b' ')[1]), body.decode()


# The header values of a finished scan (the scanner's start and end records); a scan file's own
# key is built from its machine, resource and start time.
START = '2026/12/17 07:30:05'
CAPTURED = '20261217073005'


def scan_key(machine='SYNTH', resource='D'):
    """The key of a scan of `machine` made by make_scan."""
    return 'PMRC:NT:%s:%s:%s' % (machine.upper(), resource.upper(), CAPTURED)


SCAN_KEY = scan_key()


def make_scan(folder, machine='SYNTH', image=None):
    """A finished scan of the folder's manifest (made on the first call) whose own key is
    scan_key(machine); `image` replaces its header rows (a list of (name, value))."""
    manifest = os.path.join(folder, 'manifest')
    if not os.path.isdir(manifest):
        subprocess.run(['/usr/bin/python3', GEN_MANIFEST, '--kind', 'small', '--out', manifest], check=True,
                       capture_output=True)
    name = 'scan.fsi'
    if image is not None or machine != 'SYNTH':
        import hashlib
        name = 'scan-%s.fsi' % hashlib.sha1(repr((machine, image)).encode()).hexdigest()[:12]
    if image is None:
        image = [('Machine', machine), ('TStart', START), ('TStop', '2026/12/17 07:30:06'), ('TElapsed', '1')]
    scan = os.path.join(folder, name)
    args = [FSI_SYNTH]
    for row in image:
        args += ['--image', '%s=%s' % row]
    subprocess.run(args + [manifest, scan], check=True, capture_output=True)
    return scan


LARGEST_ONLY = [('fsi_report.storage.file_largest', 'file_largest', {'count': 100})]
LARGEST_AND_AGES = LARGEST_ONLY + [('fsi_report.storage.file_ages', 'file_ages', {})]
LARGEST_AND_SUMMARY = LARGEST_ONLY + [('fsi_report.storage.path_summary', 'path_summary', {})]


def check_path_summary(test, db, scan, cache=2):
    """The path summary's one row for the whole tree (folder 1): the oracle's totals."""
    oracle = sqlite3.connect(os.path.join(os.path.dirname(scan), 'manifest', 'oracle.sqlite'))
    c = sqlite3.connect(db)
    try:
        want = oracle.execute('select sum(size), sum(space), count(*) from files').fetchone()
        rows = c.execute('select cache, ipath, path, size, space, files, lastcreated, lastmodified, lastaccessed '
                         'from path_summary').fetchall()
        latest = oracle.execute('select max(modified) from files').fetchone()[0]
    finally:
        c.close()
        oracle.close()
    test.assertEqual(len(rows), 1)
    test.assertEqual(rows[0][:6], (cache, 1, '/') + tuple(want))
    test.assertEqual(rows[0][7], latest)


def oracle_largest(scan, count):
    """The manifest oracle's sizes of the `count` largest files, largest first."""
    oracle = sqlite3.connect(os.path.join(os.path.dirname(scan), 'manifest', 'oracle.sqlite'))
    try:
        return [s for (s,) in oracle.execute('select size from files order by size desc limit ?', (count,))]
    finally:
        oracle.close()


def check_largest(test, db, scan):
    """The largest files report's rows in `db`: the oracle's sizes, one folder entry, details
    that read back as the file's record."""
    c = sqlite3.connect(db)
    try:
        rows = c.execute('select cache, ipath, value, path, name, details from file_largest order by rowid').fetchall()
        about = c.execute('select object from about where cache = 1').fetchall()
    finally:
        c.close()
    test.assertEqual([r[2] for r in rows], oracle_largest(scan, 100))
    test.assertEqual({(r[0], r[1], r[4]) for r in rows}, {(1, 1, '')})
    for r in rows:
        test.assertIn("'Size': %d" % r[2], r[5])
        test.assertIn("'Path': '%s'" % r[3].replace('\\', '\\\\'), r[5])
    test.assertEqual(len(about), 1)
    test.assertIn("'count': %d" % len(rows), about[0][0])


def check_ages(test, db, scan, cache=2):
    """The file ages report's rows in `db`: per day, the sizes of the files created, accessed and
    modified that day, as the manifest oracle sums them."""
    oracle = sqlite3.connect(os.path.join(os.path.dirname(scan), 'manifest', 'oracle.sqlite'))
    c = sqlite3.connect(db)
    try:
        want = oracle.execute(
            'with d(day, c, a, m) as (select substr(created, 1, 10), size, 0, 0 from files union all '
            'select substr(accessed, 1, 10), 0, size, 0 from files union all '
            'select substr(modified, 1, 10), 0, 0, size from files) '
            'select day, sum(c), sum(a), sum(m) from d group by day order by day').fetchall()
        rows = c.execute('select cache, date, created, accessed, modified from file_ages order by date').fetchall()
    finally:
        c.close()
        oracle.close()
    test.assertTrue(want)
    test.assertEqual([r[1:] for r in rows], want)
    test.assertEqual({r[0] for r in rows}, {cache})


def safe_name(key):
    import hashlib
    keep = ''.join(c if (c.isascii() and (c.isalnum() or c in '._-')) else '_' for c in key)
    return keep + '_' + hashlib.sha1(key.encode()).hexdigest()[:8]


class ServiceControl(unittest.TestCase):
    def setUp(self):
        self.srv = Run()

    def tearDown(self):
        self.srv.close()

    def status(self):
        path = os.path.join(self.srv.state, 'Quorvane_Server', 'status')
        return [int(x) for x in read(path).split()] if os.path.exists(path) else None

    def control(self, code):
        """Sends a control on the service's socket the way the manager does; answers its state."""
        return qv_proc.service_control(self.srv.state, 'Quorvane_Server', code)

    def accept(self):
        return self.srv.curl('/incoming/accept?key=k')[1].strip()

    def test_install_start_pause_stop_remove(self):
        r = self.srv.qvserver('--install', '--username', os.environ.get('USER', 'root'), '--password', 'secret')
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn('--password is ignored', r.stderr)
        conf = read(os.path.join(self.srv.state, 'Quorvane_Server', 'service.conf'))
        self.assertNotIn('secret', conf)
        self.assertIn('binary="%s"' % os.path.realpath(QVSERVER), conf)
        self.assertEqual(os.stat(os.path.join(self.srv.state, 'Quorvane_Server')).st_mode & 0o777, 0o700)
        # A second install is refused with the service manager's code.
        r = self.srv.qvserver('--install')
        self.assertEqual(r.returncode, 0)
        self.assertIn('(1073)', r.stderr)
        self.assertEqual(self.srv.qvserver('--install', '--quiet').stderr, '')

        r = self.srv.qvserver('--start')
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.status()[0], 4)  # RUNNING
        pid = self.status()[1]
        self.assertTrue(pid_alive(pid))
        self.assertTrue(wait_for(self.srv.listening))
        # Started by hand while installed: refused, exit 1.
        r = self.srv.qvserver()
        self.assertEqual(r.returncode, 1)
        self.assertIn('The Quorvane Server cannot be run from the command line.', r.stderr)
        self.assertIn("'Quorvane_Server' service", r.stderr)
        # A second start while it runs.
        self.assertIn('(1056)', self.srv.qvserver('--start').stderr)

        # Pause twice, continue: the application sees "server_paused" and refuses uploads meanwhile.
        self.assertRegex(self.accept(), r"^\([1-9][0-9]*, 'begin'\)$")
        self.assertEqual(self.control(2)[:2], (0, 7))
        self.assertEqual(self.control(2)[:2], (0, 7))
        self.assertEqual(self.accept(), "(0, 'retry')")
        self.assertEqual(self.control(4)[:2], (0, 7))  # interrogate re-reports
        self.assertEqual(self.control(3)[:2], (0, 4))
        self.assertRegex(self.accept(), r"^\([1-9][0-9]*, 'begin'\)$")

        r = self.srv.qvserver('--stop')
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(wait_for(lambda: not pid_alive(pid), 5))
        self.assertEqual(self.status()[0], 1)  # STOPPED
        self.assertIn('(1062)', self.srv.qvserver('--stop').stderr)
        r = self.srv.qvserver('--remove')
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.srv.state, 'Quorvane_Server')))
        self.assertIn('(1060)', self.srv.qvserver('--start').stderr)

    def test_a_dead_service_reads_stopped_and_starts_again(self):
        self.assertEqual(self.srv.qvserver('--install', '--start').returncode, 0)
        pid = self.status()[1]
        self.assertTrue(pid_alive(pid))
        os.kill(pid, signal.SIGKILL)
        self.assertTrue(wait_for(lambda: not pid_alive(pid), 5))
        # The record still says RUNNING; the manager reads the dead pid as STOPPED.
        self.assertEqual(self.status()[0], 4)
        self.assertIn('(1062)', self.srv.qvserver('--stop').stderr)
        self.assertEqual(self.srv.qvserver('--start').stderr, '')
        self.assertNotEqual(self.status()[1], pid)
        self.assertEqual(self.srv.qvserver('--stop', '--remove').returncode, 0)
        self.assertTrue(wait_for(lambda: not os.path.exists(os.path.join(self.srv.state, 'Quorvane_Server')), 5))

    def test_a_forged_start_token_is_refused(self):
        self.assertEqual(self.srv.qvserver('--install').returncode, 0)
        env = dict(self.srv.env, QV_SERVICE_TOKEN='0' * 32)
        r = subprocess.run([QVSERVER], env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 1)
        self.assertIn('cannot be run from the command line', r.stderr)


class StandaloneRun(unittest.TestCase):
    def setUp(self):
        self.srv = Run()

    def tearDown(self):
        self.srv.close()

    def test_sigterm_and_sigint_stop_within_two_seconds(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            self.srv.start()
            rc, seconds = self.srv.stop(sig)
            self.assertEqual(rc, 0, self.srv.output())
            self.assertLess(seconds, 2.0)

    def test_a_start_up_exception_names_its_type_and_text(self):
        script = os.path.join(self.srv.dir, 'broken.py')
        with open(script, 'w') as f:
            f.write("class startup:\nraise ValueError, 'the start-up is broken'\n")
        subprocess.run([SERVER_PACK, os.path.join(self.srv.work, 'app.dat'), script], check=True)
        r = self.srv.qvserver('--standalone')
        self.assertEqual(r.returncode, 1)
        self.assertIn('ValueError: the start-up is broken', r.stderr)

    def test_a_missing_working_folder_fails(self):
        self.srv.env['QV_WORKING_FOLDER'] = os.path.join(self.srv.dir, 'missing')
        r = self.srv.qvserver('--standalone')
        self.assertEqual(r.returncode, 1)
        self.assertIn('working folder', r.stderr)


class Uploads(unittest.TestCase):
    uploads = 0

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix='qvserver-scan-')
        cls.scan = make_scan(cls.scratch)
        cls.srv = Run(max_upload_bytes=4 << 20, accept_replies=[('pause', 1)])
        cls.srv.start()

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()
        cls.srv.close()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def keyed(self, machine):
        """A scan whose own key is that of `machine`: (key, path)."""
        return scan_key(machine), make_scan(self.scratch, machine)

    def upload(self, key, data_file=None):
        q = '?key=' + key
        self.assertEqual(self.srv.curl('/incoming/redirect' + q), (200, '*'))
        code, body = self.srv.curl('/incoming/accept' + q)
        self.assertEqual(code, 200)
        reply = body.strip()
        while 'pause' in reply:
            reply = self.srv.curl('/incoming/accept' + q)[1].strip()
        tid = reply.split(',')[0].strip('(')
        self.assertEqual(reply, "(%s, 'begin')" % tid)
        answer = self.srv.curl('/incoming/transfer%s&transfer_id=%s' % (q, tid), data_file or self.scan)
        if answer[0] == 200:
            Uploads.uploads += 1
        return tid, answer

    def settled(self):
        """Every queued report job has ended, with its database or a logged failure (jobs run one
        at a time, in order)."""
        def ended():
            folder = self.srv.data('reports')
            reports = os.listdir(folder) if os.path.isdir(folder) else []
            written = len([f for f in reports if f.endswith('.sqlite')])
            return written + self.srv.output().count('raised') >= self.uploads and not [f for f in reports if f.endswith('.part')]
        return wait_for(ended, 30)

    def test_three_puts_store_the_scan_unchanged(self):
        key, scan = self.keyed('SCAN-1')
        tid, (code, body) = self.upload(key, scan)
        self.assertEqual((code, body), (200, 'stored'))
        # The identifier served its one transfer.
        self.assertEqual(self.srv.curl('/incoming/transfer?key=%s&transfer_id=%s' % (key, tid), scan)[0], 400)
        stored = self.srv.data('incoming', safe_name(key) + '.fsi')
        self.assertEqual(subprocess.run(['cmp', scan, stored]).returncode, 0)
        # Its job writes the three reports of the configuration into one database.
        self.assertTrue(self.settled(), self.srv.output())
        db = self.srv.data('reports', safe_name(key) + '.sqlite')
        self.assertTrue(os.path.exists(db), self.srv.output())
        check_largest(self, db, scan)
        check_ages(self, db, scan)
        check_path_summary(self, db, scan, cache=3)

    def test_keys_become_safe_distinct_file_names(self):
        for machine in ('../../etc/passwd', 'a/b', 'a_b', 'A B\u00e9'):
            key, scan = self.keyed(machine)
            quoted = subprocess.run(['/usr/bin/python3', '-c', 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))', key],
                                    capture_output=True, text=True).stdout.strip()
            _, (code, body) = self.upload(quoted, scan)
            self.assertEqual(code, 200, body)
            name = safe_name(key)
            self.assertNotIn('/', name)
            self.assertTrue(os.path.exists(self.srv.data('incoming', name + '.fsi')), os.listdir(self.srv.data('incoming')))
        self.assertNotEqual(safe_name('a/b'), safe_name('a_b'))
        self.assertFalse(os.path.exists(os.path.join(self.srv.dir, 'etc')))

    def test_lf_only_headers_as_the_agent_sends_them(self):
        key, scan = self.keyed('LF-1')
        q = 'key=' + key
        code, body = self.srv.raw(b'PUT /incoming/accept?%s HTTP/1.0\nHost: x\nContent-Length: 0\n\n' % q.encode())
        self.assertEqual(code, 200)
        tid = body.strip().split(',')[0].strip('(')
        if 'pause' in body:
            code, body = self.srv.raw(b'PUT /incoming/accept?%s HTTP/1.0\nContent-Length: 0\n\n' % q.encode())
            tid = body.strip().split(',')[0].strip('(')
        data = open(scan, 'rb').read()
        head = b'PUT /incoming/transfer?%s&transfer_id=%s HTTP/1.0\nHost: x\nContent-Length: %d\n\n' % (q.encode(), tid.encode(), len(data))
        self.assertEqual(self.srv.raw(head + data)[0], 200)
        Uploads.uploads += 1
        with open(self.srv.data('incoming', safe_name(key) + '.fsi'), 'rb') as f:
            self.assertEqual(f.read(), data)

    def test_pictures_of_the_agent_pages(self):
        here = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'apps', 'server', 'images')
        cases = [('checky.gif', 200), ('tf_tagline.gif', 200), ('dot.gif', 200), ('nothere.gif', 404),
                 ('..%2Fstartup.py', 404), ('../startup.py', 404), ('CHECKY.gif', 404), ('checky.png', 404), ('', 404)]
        for name, status in cases:
            r = subprocess.run(['curl', '-s', '-0', '--path-as-is', '-o', '-', '-w', '\n%{http_code} %{content_type}',
                                'http://127.0.0.1:%d/images/%s' % (self.srv.port, name)], capture_output=True, timeout=60)
            body, _, tail = r.stdout.rpartition(b'\n')
            code, _, kind = tail.decode().partition(' ')
            self.assertEqual(int(code), status, name)
            if status == 200:
                self.assertEqual(kind, 'image/gif')
                with open(os.path.join(here, name + '.b64'), 'rb') as f:
                    self.assertEqual(body, base64.b64decode(f.read()), name)
                from PIL import Image
                with Image.open(io.BytesIO(body)) as im:
                    self.assertEqual(im.format, 'GIF')
                    self.assertEqual(im.size, {'checky.gif': (13, 13), 'tf_tagline.gif': (133, 42), 'dot.gif': (1, 1)}[name])

    def test_bad_requests_store_nothing(self):
        before = sorted(os.listdir(self.srv.data('incoming')))
        tid = self.srv.curl('/incoming/accept?key=BAD')[1].strip().split(',')[0].strip('(')
        if not tid.isdigit() or 'pause' in tid:
            tid = self.srv.curl('/incoming/accept?key=BAD')[1].strip().split(',')[0].strip('(')
        t = b'PUT /incoming/transfer?key=BAD&transfer_id=' + tid.encode() + b' HTTP/1.0\r\n'
        cases = [
            (b'PUT /incoming/redirect?key=x HTTP/1.0\r\nX-Long: ' + b'a' * 9000 + b'\r\n\r\n', 400),
            (t + b'Content-Length: 12x\r\n\r\n' + b'a' * 12, 400),
            (t + b'Content-Length: -1\r\n\r\n', 400),
            (t + b'Content-Length: 5\r\nContent-Length: 6\r\n\r\nabcdef', 400),
            (t + b'\r\n' + b'abc', 411),
            (t + b'Content-Length: %d\r\n\r\n' % (5 << 20), 413),
            # A body cut off before its length: the peer closes its side.
            (t + b'Content-Length: 100000\r\n\r\n' + b'x' * 1000, 400),
            # More bytes than announced.
            (t + b'Content-Length: 3\r\n\r\nabcdef', 400),
            (b'PUT /incoming/transfer?key=BAD&transfer_id=999999 HTTP/1.0\r\nContent-Length: 1\r\n\r\nx', 400),
            (b'PUT /incoming/transfer?key=OTHER&transfer_id=' + tid.encode() + b' HTTP/1.0\r\nContent-Length: 1\r\n\r\nx', 400),
            (b'PUT /incoming/accept HTTP/1.0\r\n\r\n', 400),
            (b'GET /incoming/redirect?key=x HTTP/1.0\r\n\r\n', 405),
            (b'PUT /elsewhere?key=x HTTP/1.0\r\n\r\n', 404),
            (b'PUT /incoming/redirect?key=x HTTP/1.0\r\nno colon here\r\n\r\n', 400),
            (b'nonsense\r\n\r\n', 400),
            (b'PUT /incoming/redirect?key=x HTTP/1.0\r\nHost: x', 400),  # headers cut off
        ]
        for data, expected in cases:
            with self.subTest(data=data[:80]):
                self.assertEqual(self.srv.raw(data)[0], expected)
        self.assertEqual(sorted(os.listdir(self.srv.data('incoming'))), before)

    def test_a_corrupt_scan_is_refused_and_stores_nothing(self):
        bad = os.path.join(self.scratch, 'corrupt.fsi')
        with open(self.scan, 'rb') as f:
            data = bytearray(f.read())
        with open(bad, 'wb') as f:
            f.write(b'\0' * 64 + data[64:len(data) // 3])
        _, (code, body) = self.upload('CORRUPT', bad)
        self.assertEqual(code, 422)
        self.assertIn('no readable scan file', body)
        self.assertTrue(self.settled(), self.srv.output())
        self.assertFalse(os.path.exists(self.srv.data('incoming', safe_name('CORRUPT') + '.fsi')))
        self.assertFalse(os.path.exists(self.srv.data('reports', safe_name('CORRUPT') + '.sqlite')))

    def stored(self, key):
        """The stored scan's bytes and its report's time, or None."""
        scan = self.srv.data('incoming', safe_name(key) + '.fsi')
        db = self.srv.data('reports', safe_name(key) + '.sqlite')
        if not os.path.exists(scan):
            return None
        with open(scan, 'rb') as f:
            return f.read(), os.stat(db).st_mtime_ns if os.path.exists(db) else None

    def test_a_scan_is_stored_only_as_the_whole_scan_of_its_own_key(self):
        key, scan = self.keyed('OWNER-A')
        self.assertEqual(self.upload(key, scan)[1], (200, 'stored'))
        self.assertTrue(self.settled(), self.srv.output())
        kept = self.stored(key)
        self.assertIsNotNone(kept[1], self.srv.output())
        other_key, other = self.keyed('CLIENT-B')
        with open(scan, 'rb') as f:
            good = f.read()
        garbage = os.path.join(self.scratch, 'garbage.fsi')
        with open(garbage, 'wb') as f:
            f.write(good + bytes(range(256)) * 400)
        failed = make_scan(self.scratch, image=[('Machine', 'OWNER-A'), ('TStart', START), ('xFile', 'walk'), ('xLine', '7'),
                                                ('xType', 'ScanError'), ('xDecode', 'the volume went away')])
        cut = make_scan(self.scratch, image=[('Machine', 'OWNER-A'), ('TStart', START)])
        cases = [
            # Another client's own scan under A's key: refused, naming both keys.
            (other, "the scan file's own key is '%s', not the request's key '%s'" % (other_key, key)),
            # A's scan with 100 KB appended.
            (garbage, 'the transfer has 102400 bytes past the end of the scan file (which ends at byte %d)' % len(good)),
            # A scan that failed, closed with its failure rows and without its end record.
            (failed, 'the scan file lacks its end record: the scan failed (ScanError: the volume went away)'),
            (cut, 'the scan file lacks its end record: the scan did not finish'),
        ]
        for path, why in cases:
            with self.subTest(why):
                self.assertEqual(self.upload(key, path)[1], (422, why))
                self.assertEqual(self.stored(key), kept)
        # Refused under its own key as well; nothing of B, or of the refused ones, is kept.
        self.assertEqual(self.upload(other_key, garbage)[1][0], 422)
        self.assertIsNone(self.stored(other_key))
        self.assertTrue(self.settled(), self.srv.output())
        self.assertEqual(self.stored(key), kept)
        self.assertEqual([n for n in os.listdir(self.srv.data('incoming')) if n.endswith('.part')], [])
        # B's scan under its own key goes through.
        self.assertEqual(self.upload(other_key, other)[1], (200, 'stored'))
        self.assertTrue(self.settled(), self.srv.output())

    def test_the_scan_key_is_read_as_the_scanner_reads_it(self):
        # The platform, the upper-cased machine and resource, and the start time as 14 digits
        # (minutes without seconds, or the separate start values of older scans).
        stop = ('TStop', '2027/01/01 00:00:00')
        cases = [
            ([('Machine', 'srv1'), ('Resource', 'c'), ('TStart', '2020/08/07 09:30:05'), stop], 'PMRC:NT:SRV1:C:20200807093005'),
            ([('Machine', 'Pc7'), ('WinName', 'Pc7'), ('WinOS', 'Windows (XP) Professional'), ('TStart', '2021-11-02 03:04'),
              stop], None),
            ([('Machine', 'Pc7'), ('WinName', 'Pc7'), ('WinOS', 'Windows XP Professional Edition'),
              ('TStart', '2021/11/02 03:04'), stop], 'PMRC:PC:PC7:D:20211102030400'),
            ([('Machine', 'Pc7'), ('WinName', 'pc7'), ('WinOS', 'Windows 98'), ('TStart', '2021/11/02 03:04:59'), stop],
             'PMRC:NT:PC7:D:20211102030459'),
            ([('Machine', 'm'), ('StartYear', '2019'), ('StartMonth', '3'), ('StartDay', '4'), ('StartHour', '5'),
              ('StartMin', '6'), ('StartSec', '7'), stop], 'PMRC:NT:M:D:20190304050607'),
        ]
        for image, key in cases:
            with self.subTest(image=image):
                scan = make_scan(self.scratch, image=image)
                if key is None:
                    code, body = self.upload('PMRC:PC:PC7:D:20211102030400', scan)[1]
                    self.assertEqual(code, 422)
                    self.assertIn('the scan file carries no key', body)
                    continue
                self.assertEqual(self.upload(key, scan)[1], (200, 'stored'))
                self.assertIsNotNone(self.stored(key))
        self.assertTrue(self.settled(), self.srv.output())


class Reports(unittest.TestCase):
    def setUp(self):
        # Tests may replace self.srv with a run of their own settings; the scan stays here.
        self.home = Run()
        self.srv = self.home
        self.scan = make_scan(self.home.dir)

    def tearDown(self):
        self.srv.close()
        if self.srv is not self.home:
            self.home.close()

    def test_an_unregistered_report_fails_the_job_with_its_name(self):
        self.srv = Run(reports=[('fsi_report.storage.no_such_report', 'nope', {})])
        self.srv.start()
        tid = self.srv.curl('/incoming/accept?key=' + SCAN_KEY)[1].strip().split(',')[0].strip('(')
        self.assertEqual(self.srv.curl('/incoming/transfer?key=%s&transfer_id=%s' % (SCAN_KEY, tid), self.scan)[0], 200)
        self.assertTrue(wait_for(lambda: 'report fsi_report.storage.no_such_report is not registered' in self.srv.output(), 10),
                        self.srv.output())
        self.assertEqual(os.listdir(self.srv.data('reports')), [])
        self.srv.stop()

    def test_an_upload_writes_the_largest_files_and_the_path_summary(self):
        self.srv = Run(reports=LARGEST_AND_SUMMARY)
        self.srv.start()
        tid = self.srv.curl('/incoming/accept?key=' + SCAN_KEY)[1].strip().split(',')[0].strip('(')
        self.assertEqual(self.srv.curl('/incoming/transfer?key=%s&transfer_id=%s' % (SCAN_KEY, tid), self.scan)[0], 200)
        db = self.srv.data('reports', safe_name(SCAN_KEY) + '.sqlite')
        self.assertTrue(wait_for(lambda: os.path.exists(db), 30), self.srv.output())
        self.srv.stop()
        self.assertNotIn('demo.reports raised', self.srv.output())
        check_largest(self, db, self.scan)
        check_path_summary(self, db, self.scan)

    def test_an_upload_writes_the_file_ages(self):
        self.srv = Run(reports=LARGEST_AND_AGES)
        self.srv.start()
        tid = self.srv.curl('/incoming/accept?key=' + SCAN_KEY)[1].strip().split(',')[0].strip('(')
        self.assertEqual(self.srv.curl('/incoming/transfer?key=%s&transfer_id=%s' % (SCAN_KEY, tid), self.scan)[0], 200)
        db = self.srv.data('reports', safe_name(SCAN_KEY) + '.sqlite')
        self.assertTrue(wait_for(lambda: os.path.exists(db), 30), self.srv.output())
        self.srv.stop()
        self.assertNotIn('demo.reports raised', self.srv.output())
        check_largest(self, db, self.scan)
        check_ages(self, db, self.scan)

    def test_report_cli_writes_the_same_database_or_none(self):
        db = os.path.join(self.srv.dir, 'out.sqlite')
        env = dict(self.srv.env, QV_FSI=self.scan, QV_DB=db)
        r = subprocess.run([QVSERVER, '--custom', os.path.join(APPLICATION, 'report_cli.py')], env=env,
                           capture_output=True, text=True, timeout=60)
        # The three reports of the configuration, as a job writes them.
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        check_largest(self, db, self.scan)
        check_ages(self, db, self.scan)
        check_path_summary(self, db, self.scan, cache=3)
        os.remove(db)
        # A report this server does not have: the runner fails and writes nothing.
        missing = Run(reports=LARGEST_ONLY + [('fsi_report.storage.no_such_report', 'nope', {})])
        try:
            r = subprocess.run([QVSERVER, '--custom', os.path.join(APPLICATION, 'report_cli.py')],
                               env=dict(missing.env, QV_FSI=self.scan, QV_DB=db), capture_output=True, text=True,
                               timeout=60)
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertIn('no_such_report is not registered', r.stderr)
            self.assertEqual([f for f in os.listdir(self.srv.dir) if f.startswith('out.sqlite')], [])
        finally:
            missing.close()
        r = subprocess.run([QVSERVER, '--custom', os.path.join(APPLICATION, 'report_cli.py')],
                           env=dict(self.srv.env, QV_FSI='', QV_DB=db), capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 1)
        self.assertIn('QV_FSI must name a scan file', r.stderr)

    def test_the_readmes_offline_command_as_written(self):
        # The README's command, run by a shell in a folder laid out like the checkout: its
        # relative paths name files there, not in qvserver's own folder.
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'README.md')) as f:
            readme = ' '.join(f.read().split())
        m = re.search(r'`(QV_FSI=build/run/server/data/incoming/X\.fsi QV_DB=out\.sqlite build/server/qvserver '
                      r'--custom build/axo/report_cli\.py)`, then for example `(sqlite3 out\.sqlite [^`]*)`', readme)
        self.assertIsNotNone(m, 'the offline command is in the README')
        top = os.path.join(self.srv.dir, 'checkout')
        os.makedirs(os.path.join(top, 'build', 'server'))
        os.makedirs(os.path.join(top, 'build', 'run', 'server', 'data', 'incoming'))
        os.symlink(QVSERVER, os.path.join(top, 'build', 'server', 'qvserver'))
        os.symlink(APPLICATION, os.path.join(top, 'build', 'axo'))
        shutil.copy(self.scan, os.path.join(top, 'build', 'run', 'server', 'data', 'incoming', 'X.fsi'))
        env = dict(os.environ, QV_SERVICE_STATE=self.srv.env['QV_SERVICE_STATE'])
        env.pop('QV_WORKING_FOLDER', None)
        r = subprocess.run(m.group(1), shell=True, cwd=top, env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        check_largest(self, os.path.join(top, 'out.sqlite'), self.scan)
        r = subprocess.run(m.group(2), shell=True, cwd=top, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.strip(), 'the largest files from out.sqlite')

    def test_the_database_callable(self):
        db = os.path.join(self.srv.dir, 'callable.sqlite')
        script = os.path.join(self.srv.dir, 'callable.py')
        with open(script, 'w') as f:
            f.write('''class startup_custom:
interpreter('load', %r)
from demo.common import *
state = open_database(%r, 'result_1', 42)
current['state'] = state
db('create table $table (cache, name, size)')
db('create table ${table}_offsets (cache, n)')
db('insert into $table (cache, name, size) values ($cache, ?, ?)', [('a', 1), ("it's", 2), ('x"; drop table about; --', 3)])
db('insert into ${table}_offsets values ($cache, ?)', 7)
db('set', 'ipath', 'p/q')
db('create table t2 (cache, ipath, v)')
db('insert into t2 values ($cache, $ipath__c, ?)', [(1,), (2,)])
try:
    db('insert into $table (cache, name, size) values ($cache, ?, ?)', [('ok', 4), ('short',)])
except Exception, e:
    print 'refused batch'
try:
    open_database(%r, 'x; drop table about', 1)
except ValueError, e:
    print 'refused table'
db('insert into about (cache, object) values ($cache, ?)', '{}')
state['connection'].close()
''' % (os.path.join(APPLICATION, 'startup.py'), db, db + '2'))
        r = subprocess.run([QVSERVER, '--custom', script], env=self.srv.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stdout.split(), ['refused', 'batch', 'refused', 'table'])
        c = sqlite3.connect(db)
        self.assertEqual(c.execute('select cache, name, size from result_1 order by size').fetchall(),
                         [(42, 'a', 1), (42, "it's", 2), (42, 'x"; drop table about; --', 3)])
        self.assertEqual(c.execute('select * from result_1_offsets').fetchall(), [(42, 7)])
        self.assertEqual(c.execute('select * from t2').fetchall(), [(42, 'p/q', 1), (42, 'p/q', 2)])
        self.assertEqual(c.execute('select * from about').fetchall(), [(42, '{}')])
        self.assertIn('details', [n for (n,) in c.execute("select name from sqlite_master where type = 'table'")])
        self.assertFalse(os.path.exists(db + '2'))


if __name__ == '__main__':
    qv_unittest.main(argv=[sys.argv[0]] + sys.argv[5:], verbosity=1)
