#!/usr/bin/env python3
"""tests/agent/make_run_test.py — the main job as `make run` runs it (scripts/run_main.py):
a tree is scanned by tfagent, uploaded to qvserver on 127.0.0.1 and summarised from the report
database; the largest files it prints are the largest that find(1) sees. With the server down
the scan file stays in the agent's folder and goes with the next run.

Usage: make_run_test.py BUILD_FOLDER
"""
import ast
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import unittest

BUILD = os.path.abspath(sys.argv[1])
SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
RUN_MAIN = os.path.join(SOURCE, 'scripts', 'run_main.py')
TFAGENT = os.path.join(BUILD, 'agent', 'tfagent')
QVSERVER = os.path.join(BUILD, 'server', 'qvserver')
DEMO_CFG = os.path.join(SOURCE, 'apps', 'server', 'demo.cfg')
sys.path.insert(0, os.path.dirname(RUN_MAIN))
from run_main import listening, wait_for  # noqa: E402  the main job's own waits


def closed_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def read(path):
    with open(path) as f:
        return f.read()



class MainJob(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='make-run-test-')
        self.tree = os.path.join(self.dir, 'tree')
        sizes = {'a/one.bin': 70000, 'a/b/two.bin': 12345, 'three.txt': 999, 'c/four.dat': 54321, 'c/d/e/five': 3,
                 'six': 0, 'c/seven': 80001}
        for name, size in sizes.items():
            path = os.path.join(self.tree, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'wb') as f:
                f.write(b'x' * size)
        self.run_folder = os.path.join(self.dir, 'run')

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def main_job(self, top=4):
        return subprocess.run([sys.executable, RUN_MAIN, BUILD, self.tree, str(top), self.run_folder],
                              capture_output=True, text=True, timeout=600)

    def test_prints_the_largest_files_that_find_sees(self):
        r = self.main_job()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        found = subprocess.run(['find', self.tree, '-type', 'f', '-printf', '%s\\n'], capture_output=True, text=True).stdout
        want = sorted((int(x) for x in found.split()), reverse=True)[:4]
        block = r.stdout.split('Largest files:\n', 1)[1].split('File ages')[0]
        got = [int(line.split()[0]) for line in block.strip().splitlines()]
        self.assertEqual(got, want, r.stdout)
        self.assertIn('c/seven', block)
        self.assertIn('Top-level folders:', r.stdout)
        self.assertRegex(r.stdout, r'\n    c +[0-9.]+ KiB +3 files\n')
        agent = os.path.join(self.run_folder, 'agent')
        self.assertEqual([n for n in os.listdir(agent) if n.lower().endswith('.fsi')], [])

    def test_with_the_server_down_the_scan_file_waits_for_the_next_run(self):
        agent = os.path.join(self.run_folder, 'agent')
        os.makedirs(agent)
        env = dict(os.environ, QV_WORKING_FOLDER=agent, QV_SERVICE_STATE=os.path.join(self.dir, 'services'))
        r = subprocess.run([TFAGENT, '--standalone', '--quiet', '--socket', '0', '--primary', '127.0.0.1:%d' % closed_port(),
                            '--ntfs', '--singlefsi', '--users', '--scan', self.tree], env=env, capture_output=True, text=True,
                           timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr)
        left = [n for n in os.listdir(agent) if n.lower().endswith('.fsi')]
        self.assertEqual(len(left), 1, os.listdir(agent))
        r = self.main_job()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual([n for n in os.listdir(agent) if n.lower().endswith('.fsi')], [])
        incoming = os.path.join(self.run_folder, 'server', 'data', 'incoming')
        self.assertEqual(len([n for n in os.listdir(incoming) if n.endswith('.fsi')]), 2, os.listdir(incoming))


    def test_a_scan_without_owners_gets_every_demonstration_report(self):
        # A scan made without "users" (the tray's "Scan Drive", a Capture without the ownership
        # box) has no ModifiedBy: the demonstration File schema once shadowed Owner from it, and
        # every report job of such a scan failed with "The shadow field Owner does not exist".
        server_dir = os.path.join(self.dir, 'server')
        agent_dir = os.path.join(self.dir, 'agent')
        os.makedirs(server_dir)
        os.makedirs(agent_dir)
        with open(DEMO_CFG) as f:
            cfg = ast.literal_eval(f.read())
        port = closed_port()
        cfg.update(port=port, bind='127.0.0.1')
        cfg['reports'] = list(cfg['reports']) + [('fsi_report.storage.tree_summary', 'tree_summary', {}),
                                                  ('fsi_report.storage.path_largest', 'path_largest', {})]
        with open(os.path.join(server_dir, 'demo.cfg'), 'w') as f:
            f.write(repr(cfg) + '\n')
        env = dict(os.environ, QV_SERVICE_STATE=os.path.join(self.dir, 'services'))
        log_name = os.path.join(self.dir, 'server.log')
        with open(log_name, 'w') as log:
            server = subprocess.Popen([QVSERVER, '--standalone'], env=dict(env, QV_WORKING_FOLDER=server_dir), stdout=log,
                                      stderr=subprocess.STDOUT, start_new_session=True)
            try:
                self.assertTrue(wait_for(lambda: listening(port), 30), 'qvserver did not listen')
                r = subprocess.run([TFAGENT, '--standalone', '--quiet', '--socket', '0', '--primary', '127.0.0.1:%d' % port,
                                    '--ntfs', '--singlefsi', '--scan', self.tree], env=dict(env, QV_WORKING_FOLDER=agent_dir),
                                   capture_output=True, text=True, timeout=300)
                self.assertEqual(r.returncode, 0, r.stderr)
                reports = os.path.join(server_dir, 'data', 'reports')
                done = lambda: os.path.isdir(reports) and [n for n in os.listdir(reports) if n.endswith('.sqlite')]
                failed = lambda: 'demo.reports raised' in read(log_name)
                wait_for(lambda: done() or failed(), 120)
            finally:
                os.killpg(server.pid, signal.SIGTERM)
                try:
                    server.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    os.killpg(server.pid, signal.SIGKILL)
                    server.wait()
        output = read(log_name)
        self.assertNotIn('demo.reports raised', output)
        self.assertTrue(done(), output)
        sizes = sorted((os.path.getsize(os.path.join(top, n)) for top, _, names in os.walk(self.tree) for n in names),
                       reverse=True)
        c = sqlite3.connect(os.path.join(reports, done()[0]))
        try:
            largest = c.execute('select value, details from file_largest order by value desc').fetchall()
            summary = c.execute('select size, files from path_summary').fetchall()
            folders = c.execute('select value from path_largest order by value desc').fetchall()
            ages = c.execute('select count(*) from file_ages').fetchone()[0]
            children = c.execute('select count(*) from tree_summary').fetchone()[0]
        finally:
            c.close()
        self.assertEqual([v for v, _ in largest], sizes)
        self.assertTrue(all("'Path': " in d and "'Owner': " not in d for _, d in largest), largest[0][1])
        self.assertEqual(summary, [(sum(sizes), len(sizes))])
        # Every folder below the top, by the size of its whole subtree (c/ holds 134325 bytes, its
        # own files 134322).
        def subtree(path):
            return sum(os.path.getsize(os.path.join(t, n)) for t, _, names in os.walk(path) for n in names)
        below = [os.path.join(t, d) for t, dirs, _ in os.walk(self.tree) for d in dirs]
        subtrees = sorted(map(subtree, below), reverse=True)
        self.assertEqual([v for v, in folders], subtrees)
        self.assertEqual(subtrees[0], 134325)
        self.assertGreater(ages, 0)
        self.assertGreater(children, 0)


if __name__ == '__main__':
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:])
