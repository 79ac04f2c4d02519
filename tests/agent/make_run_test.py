#!/usr/bin/env python3
"""tests/agent/make_run_test.py — the main job as `make run` runs it (scripts/run_main.py):
a tree is scanned by tfagent, uploaded to qvserver on 127.0.0.1 and summarised from the report
database; the largest files it prints are the largest that find(1) sees. With the server down
the scan file stays in the agent's folder and goes with the next run.

Usage: make_run_test.py BUILD_FOLDER
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # nothing written beside the sources
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
import qv_unittest  # noqa: E402

BUILD = os.path.abspath(sys.argv[1])
SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
RUN_MAIN = os.path.join(SOURCE, 'scripts', 'run_main.py')
TFAGENT = os.path.join(BUILD, 'agent', 'tfagent')


def closed_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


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


if __name__ == '__main__':
    qv_unittest.main(argv=[sys.argv[0]] + sys.argv[2:])
