#!/usr/bin/python3
"""tests/xpl/axo/bench/axo_script_bench_test.py — the script benchmark measures Debian's
interpreters whatever comes first on PATH: a version manager's shim named python3 or lua5.2
(here one that answers wrongly and names another version) is never run.

Usage: axo_script_bench_test.py BUILD_FOLDER
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = os.path.abspath(sys.argv[1])
SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..', '..', '..'))
BENCH = os.path.join(SOURCE, 'bench', 'xpl', 'axo', 'axo_script_bench')
SHIM = '#!/bin/sh\nif [ "$1" = "--version" ] || [ "$1" = "-v" ]; then echo "Shim 0.0"; exit 0; fi\necho shim\n'


class DebianPeers(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='axo-script-bench-test-')
        for name in ('python3', 'lua5.2'):
            path = os.path.join(self.dir, name)
            with open(path, 'w') as f:
                f.write(SHIM)
            os.chmod(path, 0o755)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_a_shim_first_on_path_is_not_measured(self):
        if not all(os.access(p, os.X_OK) for p in ('/usr/bin/python3', '/usr/bin/lua5.2')):
            raise unittest.SkipTest('Debian python3 or lua5.2 is missing')
        env = dict(os.environ, PATH=self.dir + os.pathsep + os.environ.get('PATH', ''))
        r = subprocess.run(['/usr/bin/python3', BENCH, '--build', BUILD, '--rounds', '1', 'empty'], env=env,
                           capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        version = subprocess.run(['/usr/bin/python3', '--version'], capture_output=True, text=True).stdout.strip()
        peers = r.stdout.splitlines()[0]
        self.assertIn(version, peers)
        self.assertNotIn('Shim', peers)
        self.assertIn('start-up of an empty script', r.stdout)


if __name__ == '__main__':
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:])
