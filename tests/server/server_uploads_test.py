#!/usr/bin/python3
"""tests/server/server_uploads_test.py — uploads that no client can stall or spoil: bodies that
trickle beside a good upload, damaged scans, requests that are not UTF-8, refusals that reach a
client which sends its whole body before it reads (a full disk on a tmpfs of a private mount
namespace, with the real agent too), and credentials kept out of the log.

Every run has its own working folder and port on 127.0.0.1.
Usage: server_uploads_test.py QVSERVER SERVER_PACK FSI_SYNTH GEN_MANIFEST TFAGENT [CASE...]
QV_MUTATION_CASES=N makes the mutation case run N cases (every 200th a good scan) and print its
counts. Exits 77 when every case that ran was skipped.
"""
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

TFAGENT = os.path.abspath(sys.argv[5]) if len(sys.argv) > 5 else ''
import server_app_test as app  # noqa: E402
import qv_proc  # noqa: E402
import server_hostile_test as hostile  # noqa: E402
from server_app_test import safe_name, wait_for  # noqa: E402
from server_app_test import scan_key as K  # noqa: E402

FAST = dict(header_deadline_ms=2000, connection_timeout_ms=5000, min_upload_bytes_per_second=4096, http_threads=16)


def send_all_then_read(port, data, timeout=30):
    """A client that sends every byte before it reads: (status, body), (0, '') on a close without
    an answer, (-1, '') on a reset."""
    with socket.create_connection(('127.0.0.1', port), timeout=timeout) as s:
        try:
            s.sendall(data)
            reply = qv_proc.read_to_end(s)
        except ConnectionResetError:
            return -1, ''
    if not reply:
        return 0, ''
    head, _, body = reply.partition(b'\r\n\r\n')
    return int(head.split(b' ')[1]), body.decode(errors='replace')


class Case(hostile.Case):
    def run_with(self, **settings):
        cfg = dict(FAST)
        cfg.update(settings)
        run = hostile.Run(**cfg)
        self.runs.append(run)
        return run

    def timed_upload(self, run, name):
        key = K(name)
        t0 = time.monotonic()
        self.assertEqual(run.upload(key, self.good_for(name)), (200, 'stored\n'), run.output())
        return time.monotonic() - t0


class SlowBodies(Case):
    def test_trickling_bodies_are_cut_and_a_good_upload_goes_on(self):
        run = self.run_with(reports=app.LARGEST_ONLY)
        run.start()
        alone = [self.timed_upload(run, 'ALONE') for _ in range(5)]
        # 64 transfers, each with an id of its own, declaring 1 GB and sending a byte a second.
        trickling = []
        for i in range(64):
            key = K('TRICKLE-%d' % i)
            tid = run.accept(key)
            s = socket.create_connection(('127.0.0.1', run.port), timeout=30)
            s.sendall(b'PUT /incoming/transfer?key=%s&transfer_id=%s HTTP/1.0\r\nContent-Length: 1000000000\r\n\r\n'
                      % (key.encode(), tid.encode()))
            s.setblocking(False)
            trickling.append({'socket': s, 'key': key, 'tid': tid, 'start': time.monotonic(), 'ended': None})
        stop = threading.Event()

        def trickle():
            while not stop.is_set():
                for t in trickling:
                    if t['ended'] is not None:
                        continue
                    try:
                        # An answer (408) or the close: the transfer was cut.
                        t['socket'].recv(4096, socket.MSG_PEEK)
                        t['ended'] = time.monotonic()
                        continue
                    except BlockingIOError:
                        pass
                    except OSError:
                        t['ended'] = time.monotonic()
                        continue
                    try:
                        t['socket'].send(b'x')
                    except OSError:
                        t['ended'] = time.monotonic()
                stop.wait(1.0)

        thread = threading.Thread(target=trickle)
        thread.start()
        try:
            time.sleep(0.5)
            beside = [self.timed_upload(run, 'BESIDE') for _ in range(5)]
            # Cut one window (2 s) after the grace (2 s); on a loaded machine a little later.
            self.assertTrue(wait_for(lambda: all(t['ended'] is not None for t in trickling), 15),
                            [t['ended'] for t in trickling])
        finally:
            stop.set()
            thread.join()
            for t in trickling:
                t['socket'].close()
        print('\nslow bodies: good upload alone %.4f s, beside 64 trickling transfers %.4f s (best of 5), '
              'trickling ones cut after %.1f to %.1f s' % (min(alone), min(beside),
                                                          min(t['ended'] - t['start'] for t in trickling),
                                                          max(t['ended'] - t['start'] for t in trickling)))
        self.assertLessEqual(min(beside), 2 * min(alone) + 0.02, (alone, beside))
        for t in trickling:
            self.assertGreater(t['ended'] - t['start'], 3.5)
            self.assertLess(t['ended'] - t['start'], 9.0)
        # Partial files removed, ids freed: a cut transfer's id serves a good upload of its key.
        self.assertTrue(wait_for(lambda: run.leftovers() == [], 10), run.leftovers())
        self.assertEqual([n for n in os.listdir(run.data('incoming')) if 'TRICKLE' in n], [])
        first = trickling[0]
        self.assertEqual(run.transfer(first['key'], first['tid'], self.good_for('TRICKLE-0')), (200, 'stored\n'))

    def test_a_length_beyond_the_bound_is_refused_before_the_body(self):
        run = self.run_with(max_upload_bytes=1 << 20)
        run.start()
        key = K('LARGE')
        tid = run.accept(key)
        with socket.create_connection(('127.0.0.1', run.port), timeout=10) as s:
            s.sendall(b'PUT /incoming/transfer?key=%s&transfer_id=%s HTTP/1.0\r\nContent-Length: %d\r\n\r\n'
                      % (key.encode(), tid.encode(), (1 << 20) + 1))
            reply = s.recv(4096)
        self.assertTrue(reply.startswith(b'HTTP/1.0 413 '), reply)
        self.assertEqual(run.leftovers(), [])


def mutate(data, rng):
    """1 to 88 bytes changed past the first 16, the length kept (as zzuf does)."""
    out = bytearray(data)
    for _ in range(rng.randint(1, 88)):
        at = rng.randrange(16, len(out))
        out[at] = (out[at] + rng.randint(1, 255)) % 256
    return bytes(out)


class DamagedScans(Case):
    def cases(self, count, seed):
        """Uploads `count` scans of one key, every 200th (and the first) a good one, the others
        mutated; every answer is 200 or 422, a refused scan leaves the stored scan and report as
        they were, and a stored scan ends with its reports built or with no report at all.
        Answers the counts."""
        run = self.run_with(transfer_expiry_seconds=3600)
        run.start()
        key, good = K('MUTATED'), self.good_for('MUTATED')
        rng = random.Random(seed)
        counts = {'cases': 0, 'refused': 0, 'refused as not decoding': 0, 'stored': 0, 'reports built': 0,
                  'reports failed': 0}
        stored = None
        for i in range(count):
            data = good if i % 200 == 0 else mutate(good, rng)
            before = None
            if stored is not None:
                before = os.stat(run.report(key)).st_mtime_ns if os.path.exists(run.report(key)) else None
            code, body = run.upload(key, data)
            counts['cases'] += 1
            self.assertIn(code, (200, 422), (i, body))
            if code == 422:
                counts['refused'] += 1
                if 'does not decode' in body:
                    counts['refused as not decoding'] += 1
                self.assertNotEqual(data, good, body)
                if stored is not None:
                    with open(run.scan(key), 'rb') as f:
                        self.assertEqual(f.read(), stored)
                    now = os.stat(run.report(key)).st_mtime_ns if os.path.exists(run.report(key)) else None
                    self.assertEqual(now, before)
                continue
            counts['stored'] += 1
            stored = data
            self.assertTrue(wait_for(lambda: run.leftovers() == [], 30), run.output())
            if os.path.exists(run.report(key)) and os.stat(run.report(key)).st_mtime_ns >= os.stat(run.scan(key)).st_mtime_ns:
                counts['reports built'] += 1
            else:
                # A report job that failed leaves no report that looks current.
                self.assertFalse(os.path.exists(run.report(key)), (i, run.output()[-2000:]))
                counts['reports failed'] += 1
            if data == good:
                self.assertTrue(os.path.exists(run.report(key)), run.output()[-2000:])
        return counts

    def test_damaged_scans_that_passed_the_old_read_back_are_refused(self):
        counts = self.cases(int(os.environ.get('QV_MUTATION_CASES', '120')), 94)
        print('\nmutation run: %r' % counts)
        # The damage only the decoding finds: these passed header, row counts, end record and key.
        self.assertGreater(counts['refused as not decoding'], 0, counts)
        self.assertGreater(counts['reports built'], 0, counts)

    def test_damage_in_each_tables_data_is_refused_naming_the_table(self):
        """Bytes changed in the middle of each table's stored rows (found by a value each holds),
        length kept: the scan is refused with 422 naming the table, the stored one stays."""
        run = self.run_with(reports=app.LARGEST_ONLY)
        run.start()
        self.good_upload(run, 'TABLES')
        key, good = K('TABLES'), self.good_for('TABLES')
        report_stamp = os.stat(run.report(key)).st_mtime_ns
        refused = []
        # Each changed run sits inside one table's data blocks (located by a value the table stores).
        for at in range(len(good) // 16, len(good) - 64, max(1, len(good) // 400)):
            data = bytearray(good)
            for j in range(8):
                data[at + j] ^= 0x5a
            code, body = run.upload(key, bytes(data))
            if code == 422 and 'does not decode' in body:
                refused.append(re.search(r"the table '([A-Za-z]+)'", body).group(1))
            else:
                self.assertIn(code, (200, 422), body)
                if code == 200:
                    # Stored: wait for its report, then put the good scan back.
                    self.assertTrue(wait_for(lambda: run.leftovers() == [], 30), run.output())
                    self.assertEqual(run.upload(key, good), (200, 'stored\n'))
                    self.assertTrue(wait_for(lambda: run.leftovers() == [], 30), run.output())
                    report_stamp = os.stat(run.report(key)).st_mtime_ns if os.path.exists(run.report(key)) else None
                    continue
            with open(run.scan(key), 'rb') as f:
                self.assertEqual(f.read(), good)
            now = os.stat(run.report(key)).st_mtime_ns if os.path.exists(run.report(key)) else None
            self.assertEqual(now, report_stamp)
        print('\ndamaged tables refused as not decoding: %r' % sorted(set(refused)))
        # Damage in the large tables' data is found by the decoding.
        self.assertTrue({'File', 'Path'} <= set(refused), refused)


class Malformed(Case):
    def test_requests_that_cannot_be_read_get_their_4xx_and_a_clean_close(self):
        run = self.run_with()
        run.start()
        key = K('UTF')
        tid = run.accept(key)
        cases = [
            (b'PUT /incoming/redirect?key=\xff HTTP/1.0\r\n\r\n', 400),
            (b'PUT /incoming/redirect?key=%ff HTTP/1.0\r\n\r\n', 400),
            (b'PUT /incoming/redirect?%ff=a HTTP/1.0\r\n\r\n', 400),
            (b'PUT /incoming/redirect?key=a HTTP/1.0\r\nX: \xff\r\n\r\n', 400),
            (b'PUT /incoming/redirect?key=a HTTP/1.0\r\nX\xc3: a\r\n\r\n', 400),
            (b'PUT /incoming/re\xed\xa0\x80 HTTP/1.0\r\n\r\n', 400),
            (b'GET /server_rpc/log_event HTTP/1.0\r\nX-DUV-Args: \xfe\r\n\r\n', 400),
            # A body shorter than declared, the client's side then closed.
            (b'PUT /incoming/transfer?key=%s&transfer_id=%s HTTP/1.0\r\nContent-Length: 5000\r\n\r\n' % (key.encode(), tid.encode())
             + self.good[:100], 400),
            (b'PUT /incoming/redirect?key=a HTTP/1.0\r\nX: ' + b'a' * 9000 + b'\r\n\r\n', 400),
            (b'PUT /incoming/transfer?key=a&transfer_id=1 HTTP/1.0\r\nContent-Length: 99999999999999999999\r\n\r\n', 400),
        ]
        for data, expected in cases:
            with self.subTest(data=data[:70]):
                with socket.create_connection(('127.0.0.1', run.port), timeout=10) as s:
                    s.sendall(data)
                    s.shutdown(socket.SHUT_WR)
                    reply = qv_proc.read_to_end(s)  # a reset raises here
                self.assertTrue(reply.startswith(b'HTTP/1.0 %d ' % expected), reply)
        time.sleep(0.5)
        # No job raised: every request was answered, none wrote a line of its own.
        self.assertNotIn('raised', run.output())
        self.assertLessEqual(len(run.output().splitlines()), 2, run.output())
        self.assertEqual(run.leftovers(), [])
        self.good_upload(run, 'UTF')


class Secrets(Case):
    def test_headers_with_credentials_are_logged_hidden(self):
        run = self.run_with()
        run.start()
        secrets = [('Authorization', 'Basic dXNlcjpzM2NyZXQx'), ('Proxy-Authorization', 'Basic cHJveHk6czNjcmV0Mg=='),
                   ('Cookie', 'sid=s3cret3'), ('X-DUV-Password', 's3cret4'), ('X-Api-Token', 's3cret5'),
                   ('X-Client-Secret', 's3cret6')]
        head = b'GET /server_rpc/log_event HTTP/1.0\r\nX-DUV-Name: box\r\nX-DUV-Args: {"plain": 1}\r\n'
        for name, value in secrets:
            head += b'%s: %s\r\n' % (name.encode(), value.encode())
        code, _ = run.request(head + b'\r\n')
        self.assertEqual(code, 200)
        self.assertTrue(wait_for(lambda: 'server call' in run.output(), 10), run.output())
        line = [l for l in run.output().splitlines() if 'server call' in l][0]
        for name, value in secrets:
            self.assertNotIn(value, run.output())
            self.assertIn("'%s': '(hidden)'" % name.lower(), line)
        # Other headers as they came.
        self.assertIn("'x-duv-args': '{\"plain\": 1}'", line)
        self.assertIn("'x-duv-name': 'box'", line)


class SendFirst(Case):
    """Refusals that come before the body is read reach a client that sends its whole body first;
    the full disk is a tmpfs mounted in a private mount namespace of the server's."""

    def test_refusals_before_the_body_reach_a_client_that_sends_everything_first(self):
        run = self.run_with(allow=['127.0.0.1'], max_upload_bytes=1 << 20)
        run.start()
        good = self.good_for('SENDS-FIRST')
        key = K('SENDS-FIRST')
        big = good * 12  # over the bound of 1 MiB
        cases = [
            ('413', '127.0.0.1', b'PUT /incoming/transfer?key=%s&transfer_id=%s HTTP/1.0\r\nContent-Length: %d\r\n\r\n'
             % (key.encode(), run.accept(key).encode(), len(big)) + big, 413),
            ('403', '127.0.0.2', b'PUT /incoming/transfer?key=%s&transfer_id=1 HTTP/1.0\r\nContent-Length: %d\r\n\r\n'
             % (key.encode(), len(good)) + good, 403),
            ('400', '127.0.0.1', b'PUT /incoming/transfer?key=%s&transfer_id=1 HTTP/1.0\r\nContent-Length: %d\r\n\r\n'
             % (key.encode(), len(good)) + good, 400),
        ]
        for name, source, data, expected in cases:
            with self.subTest(name):
                with socket.socket() as s:
                    s.settimeout(30)
                    s.bind((source, 0))
                    s.connect(('127.0.0.1', run.port))
                    s.sendall(data)
                    reply = qv_proc.read_to_end(s)
                self.assertTrue(reply.startswith(b'HTTP/1.0 %d ' % expected), reply[:200])
        self.good_upload(run, 'SENDS-FIRST')

    def test_a_refused_body_is_read_no_longer_than_its_deadline(self):
        # A refused request that declares a huge body and sends it above the least rate holds its
        # connection only until the whole of it was due (the header deadline after its grace).
        run = self.run_with(allow=['127.0.0.1'])
        run.start()
        deadline = FAST['header_deadline_ms'] / 1000
        with socket.socket() as s:
            s.settimeout(30)
            s.bind(('127.0.0.2', 0))
            s.connect(('127.0.0.1', run.port))
            s.sendall(b'PUT /incoming/transfer?key=a&transfer_id=1 HTTP/1.0\r\nContent-Length: 999999999999\r\n\r\n')
            t0 = time.monotonic()
            reply = b''
            closed = None
            s.setblocking(False)
            while time.monotonic() - t0 < 8 * deadline and closed is None:
                try:
                    s.send(b'x' * (2 * FAST['min_upload_bytes_per_second'] // 10))
                except (BlockingIOError, BrokenPipeError, ConnectionResetError):
                    pass
                try:
                    chunk = s.recv(65536)
                    if not chunk:
                        closed = time.monotonic() - t0
                    reply += chunk
                except BlockingIOError:
                    pass
                except ConnectionResetError:
                    closed = time.monotonic() - t0
                time.sleep(0.1)
        self.assertTrue(reply.startswith(b'HTTP/1.0 403 '), reply[:200])
        self.assertIsNotNone(closed, 'the connection stayed open')
        self.assertLess(closed, 3 * deadline, 'closed after %.1f s' % closed)
        self.good_upload(run, 'AFTER-DRAIN')

    def test_a_full_disk_answers_507_to_a_client_that_sends_everything_first(self):
        if os.geteuid() != 0:
            self.skipTest('a mount namespace and a tmpfs need root')
        if not shutil.which('unshare'):
            self.skipTest('unshare is not installed')
        run = self.run_with(reports=app.LARGEST_ONLY)
        os.makedirs(run.data())
        # The tmpfs lives in the server's own mount namespace: nothing of it shows outside, and it
        # goes with the server. It is filled up to 16 KiB before the server starts.
        script = ('mount -t tmpfs -o size=1m,mode=0755 tmpfs "$1" || exit 1; head -c 1032192 /dev/zero > "$1/filler"; '
                  'shift; exec "$@"')
        probe = subprocess.run(['unshare', '--mount', '--propagation', 'private', 'true'], capture_output=True, text=True)
        if probe.returncode != 0:
            self.skipTest('no private mount namespace here: ' + probe.stderr.strip())
        run.start(prefix=('unshare', '--mount', '--propagation', 'private', 'sh', '-c', script, 'sh', run.data()))
        self.assertFalse(os.path.ismount(run.data()))
        key, good = K('FULL'), self.good_for('FULL')
        data = b'PUT /incoming/transfer?key=%s&transfer_id=%s HTTP/1.0\r\nContent-Length: %d\r\n\r\n' % (
            key.encode(), run.accept(key).encode(), len(good)) + good
        self.assertEqual(send_all_then_read(run.port, data), (507, 'no room for the scan on the server\n'))
        # The project's own client: the agent's upload sees the answer's reason, not a reset.
        if TFAGENT:
            tree = os.path.join(run.dir, 'tree')
            os.makedirs(tree)
            for i in range(200):
                with open(os.path.join(tree, 'f%03d-%s.txt' % (i, 'x' * 60)), 'wb') as f:
                    f.write(b'x' * i)
            work = os.path.join(run.dir, 'agent')
            os.makedirs(work)
            env = dict(os.environ, QV_WORKING_FOLDER=work, QV_SERVICE_STATE=os.path.join(work, 'services'))
            agent = subprocess.run([TFAGENT, '--standalone', '--socket', '0', '--primary', '127.0.0.1:%d' % run.port,
                                    '--ntfs', '--singlefsi', '--scan', tree], env=env, capture_output=True, text=True,
                                   timeout=120, start_new_session=True)
            out = agent.stdout + agent.stderr
            lines = [l for l in out.splitlines() if 'Insufficient Storage' in l or 'reset' in l.lower()]
            print('\nthe agent on the full disk: %s' % (lines or out[-1500:]))
            self.assertTrue(any('Insufficient Storage' in l for l in lines), out[-3000:])
            self.assertNotIn('reset', out.lower())
            # The scan stays with the agent for a later try.
            self.assertTrue([n for n in os.listdir(work) if n.upper().endswith('.FSI')], os.listdir(work))


if __name__ == '__main__':
    result = unittest.main(argv=[sys.argv[0]] + sys.argv[6:], verbosity=1, exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if result.testsRun > 0 and len(result.skipped) == result.testsRun else 0)
