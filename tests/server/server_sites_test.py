#!/usr/bin/python3
"""tests/server/server_sites_test.py — a site of two demonstration servers that share the keys
(demo.cfg "servers"): the redirect names each key's server, the other server refuses its accept
and transfer, and real agents (tfagent one-shot runs) pointed at either server land every upload
on its key's server, with its report there, nothing lost or duplicated.

Every server has its own working folder and free port on 127.0.0.1; servers are ended by pid.
Usage: server_sites_test.py QVSERVER SERVER_PACK FSI_SYNTH GEN_MANIFEST TFAGENT [CASE...]
"""
import ast
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

import server_app_test as app
import qv_proc  # on the path server_app_test sets
from server_app_test import safe_name, scan_key, wait_for

TFAGENT = os.path.abspath(sys.argv[5])


def home_index(key, count):
    """The rule demo.cfg gives: the first 8 hex digits of the key's SHA-1, modulo the servers."""
    return int(hashlib.sha1(key.encode()).hexdigest()[:8], 16) % count


class Site:
    """Two servers, each with the other in its "servers" (in one order) and itself as "server"."""

    def __init__(self, **settings):
        self.runs = [app.Run(**settings) for _ in range(2)]
        self.entries = ['127.0.0.1:%d' % r.port for r in self.runs]
        for run, own in zip(self.runs, self.entries):
            configure(run, servers=self.entries, server=own)

    def start(self):
        for run in self.runs:
            run.start()

    def home(self, key):
        return self.runs[home_index(key, 2)]

    def other(self, key):
        return self.runs[1 - home_index(key, 2)]

    def close(self):
        for run in self.runs:
            run.close()


def configure(run, **settings):
    """Rewrites the run's demo.cfg with `settings` laid over it."""
    path = os.path.join(run.work, 'demo.cfg')
    with open(path) as f:
        cfg = ast.literal_eval(f.read().split('\n', 1)[1])
    cfg.update(settings)
    with open(path, 'w') as f:
        f.write('# written by the test\n' + repr(cfg) + '\n')


def request(port, data, timeout=20, sent_all=False):
    """Sends bytes; answers (status, body)."""
    status, body = qv_proc.http_request(port, data, timeout=timeout, sent_all=sent_all)
    return status, body.decode()


def put(run, what, key, tid=None, body=b''):
    target = '/incoming/%s?key=%s' % (what, key)
    if tid is not None:
        target += '&transfer_id=%s' % tid
    return request(run.port, b'PUT %s HTTP/1.0\r\nContent-Length: %d\r\n\r\n' % (target.encode(), len(body)) + body)


class Redirects(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix='qvserver-sites-')
        cls.site = Site(reports=app.LARGEST_ONLY)
        cls.site.start()

    @classmethod
    def tearDownClass(cls):
        cls.site.close()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def test_both_servers_name_each_keys_server(self):
        keys = ['PMRC:NT:HOST-%d:C:20261217073005' % i for i in range(40)] + ['a b&c%d' % i for i in range(4)]
        homes = {home_index(k, 2) for k in keys}
        self.assertEqual(homes, {0, 1}, 'the keys fall on both servers')
        for key in keys:
            quoted = key.replace('%', '%25').replace('&', '%26').replace(' ', '%20')
            home = self.site.home(key)
            for run in self.site.runs:
                with self.subTest(key=key, port=run.port):
                    want = '*\n' if run is home else 'http://127.0.0.1:%d\n' % home.port
                    self.assertEqual(put(run, 'redirect', quoted), (200, want))

    def test_the_other_server_refuses_accept_and_transfer(self):
        key, scan = scan_key('ELSEWHERE'), app.make_scan(self.scratch, 'ELSEWHERE')
        with open(scan, 'rb') as f:
            data = f.read()
        home, other = self.site.home(key), self.site.other(key)
        why = 'the key belongs to the server http://127.0.0.1:%d\n' % home.port
        self.assertEqual(put(other, 'accept', key), (421, why))
        code, body = put(home, 'accept', key)
        self.assertEqual(code, 200, body)
        tid = body.strip().strip('()').split(',')[0]
        # The identifier of the key's server does not make the other one take the scan: it is
        # refused before its body is read.
        head = b'PUT /incoming/transfer?key=%s&transfer_id=%s HTTP/1.0\r\nContent-Length: %d\r\n\r\n' % (
            key.encode(), tid.encode(), len(data))
        self.assertEqual(request(other.port, head, sent_all=True), (421, why))
        self.assertFalse(os.path.exists(other.data('incoming', safe_name(key) + '.fsi')))
        self.assertEqual(put(home, 'transfer', key, tid, data), (200, 'stored\n'))
        self.assertTrue(wait_for(lambda: os.path.exists(home.data('reports', safe_name(key) + '.sqlite')), 30), home.output())
        self.assertFalse(os.path.exists(other.data('reports', safe_name(key) + '.sqlite')))
        # Calls that name no key are every server's.
        self.assertEqual(request(other.port, b'GET /statistics/upload HTTP/1.0\r\n\r\n')[0], 200)


class Settings(unittest.TestCase):
    def test_a_servers_setting_without_this_server_stops_the_start(self):
        cases = [
            (dict(servers=['127.0.0.1:1', '127.0.0.1:2'], server='127.0.0.1:3'), '"server" must be this server'),
            (dict(servers=['127.0.0.1:1', 'http://127.0.0.1:2'], server='127.0.0.1:1'), "'http://127.0.0.1:2' of \"servers\" is no host:port"),
            (dict(servers=['127.0.0.1:1', '127.0.0.1'], server='127.0.0.1:1'), "'127.0.0.1' of \"servers\" is no host:port"),
            (dict(servers='127.0.0.1:1', server='127.0.0.1:1'), '"servers" must be a list'),
        ]
        for settings, why in cases:
            with self.subTest(settings):
                run = app.Run(**settings)
                try:
                    r = run.qvserver('--standalone')
                    self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                    self.assertIn(why, r.stderr)
                finally:
                    run.close()


class RealAgents(unittest.TestCase):
    """tfagent one-shot runs, half pointed at each server, each scanning a folder of its own."""

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix='qvserver-agents-')
        self.site = Site(reports=app.LARGEST_ONLY)
        self.site.start()

    def tearDown(self):
        self.site.close()
        shutil.rmtree(self.scratch, ignore_errors=True)

    def agent(self, n, primary):
        """Starts a one-shot agent that scans its own small tree and uploads to `primary`."""
        tree = os.path.join(self.scratch, 'tree-%d' % n)
        os.makedirs(os.path.join(tree, 'sub'))
        for i in range(n + 1):
            with open(os.path.join(tree, 'sub', 'f%d.txt' % i), 'wb') as f:
                f.write(b'x' * (1000 * (n + 1) + i))
        work = os.path.join(self.scratch, 'agent-%d' % n)
        os.makedirs(work)
        env = dict(os.environ, QV_WORKING_FOLDER=work, QV_SERVICE_STATE=os.path.join(work, 'services'))
        proc = subprocess.Popen([TFAGENT, '--standalone', '--quiet', '--socket', '0', '--primary', '127.0.0.1:%d' % primary.port,
                                 '--ntfs', '--singlefsi', '--scan', tree], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, start_new_session=True)
        return proc, work, tree

    def test_every_upload_lands_on_its_keys_server(self):
        # Batches of eight until the keys fell on both servers and some agent was sent on by the
        # redirect (a key names its folder and the second of its scan, so where it lands is known
        # only afterwards; three batches miss both with a chance of about 1 in 10^6).
        agents = 0
        keys = []
        for _ in range(3):
            keys = self.upload_batch(agents, 8)
            agents += 8
            primaries = {n: n % 2 for n in range(agents)}
            sent_on = [k for k in keys if home_index(k, 2) != primaries[int(re.search(r'TREE-([0-9]+):', k).group(1))]]
            if {home_index(k, 2) for k in keys} == {0, 1} and sent_on:
                break
        self.assertEqual({home_index(k, 2) for k in keys}, {0, 1}, keys)
        self.assertTrue(sent_on, keys)
        for run in self.site.runs:
            self.assertNotIn('raised', run.output())

    def upload_batch(self, first, count):
        """Agents first .. first + count - 1, each pointed at server n % 2, run at once; checks
        that every scan of all agents so far is stored once, on its key's server, with its report
        there, and answers their keys."""
        agents = [self.agent(n, self.site.runs[n % 2]) for n in range(first, first + count)]
        for proc, work, _ in agents:
            try:
                out, _ = proc.communicate(timeout=120)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                out, _ = proc.communicate()
            out = out.decode(errors='replace')
            self.assertEqual(proc.returncode, 0, out)
            # Uploaded: nothing left in the agent's folder.
            self.assertEqual([n for n in os.listdir(work) if n.lower().endswith('.fsi')], [], out)
        stored = {}
        for index, run in enumerate(self.site.runs):
            incoming = run.data('incoming')
            for name in (os.listdir(incoming) if os.path.isdir(incoming) else []):
                if name.endswith('.fsi'):
                    stored.setdefault(name, []).append(index)
        self.assertEqual(len(stored), first + count, stored)
        self.assertTrue(all(len(v) == 1 for v in stored.values()), stored)
        # The stored names come from the keys of the requests; the keys read back from the files
        # give the same names.
        keys = self.keys_of(stored)
        self.assertEqual(sorted(safe_name(k) + '.fsi' for k in keys), sorted(stored))
        for key in keys:
            index = stored[safe_name(key) + '.fsi'][0]
            self.assertEqual(index, home_index(key, 2), key)
            run = self.site.runs[index]
            db = run.data('reports', safe_name(key) + '.sqlite')
            self.assertTrue(wait_for(lambda: os.path.exists(db), 60), run.output())
            self.assertFalse(os.path.exists(self.site.runs[1 - index].data('reports', safe_name(key) + '.sqlite')))
        return keys

    def keys_of(self, stored):
        """The keys the stored scans carry, as the demonstration application reads them back."""
        script = os.path.join(self.scratch, 'keys.py')
        paths = []
        for name, (index,) in stored.items():
            paths.append(self.site.runs[index].data('incoming', name))
        with open(script, 'w') as f:
            f.write('''class startup_custom:
interpreter('load', %r)
from demo.common import *
import smf.reader
for path in %r:
    reader = smf.reader.create()
    reader.open(path)
    print scan_key(reader.tables(), image_values(reader))
    reader.close()
''' % (os.path.join(app.APPLICATION, 'startup.py'), paths))
        run = self.site.runs[0]
        r = subprocess.run([app.QVSERVER, '--custom', script], env=run.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout.split('\n')[:-1]


if __name__ == '__main__':
    result = unittest.main(argv=[sys.argv[0]] + sys.argv[6:], verbosity=1, exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if result.testsRun > 0 and len(result.skipped) == result.testsRun else 0)
