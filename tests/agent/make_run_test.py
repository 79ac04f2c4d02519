#!/usr/bin/python3
"""tests/agent/make_run_test.py — the main job as `make run` runs it (scripts/run_main.py):
a tree is scanned by tfagent, uploaded to qvserver on 127.0.0.1 and summarised from the report
database; the largest files it prints are the largest that find(1) sees. With the server down
the scan file stays in the agent's folder and goes with the next run. The output names the scan
file, the files and folders scanned and each phase's time, prints sizes in one style and files
of 2 GiB and more with their names, and reaches a pipe line by line.

Usage: make_run_test.py BUILD_FOLDER
"""
import ast
import os
import re
import shutil
import signal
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
from qv_proc import read  # noqa: E402
from qv_proc import free_port as closed_port  # noqa: E402  (nothing listens on it)

BUILD = os.path.abspath(sys.argv[1])
SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
RUN_MAIN = os.path.join(SOURCE, 'scripts', 'run_main.py')
TFAGENT = os.path.join(BUILD, 'agent', 'tfagent')
QVSERVER = os.path.join(BUILD, 'server', 'qvserver')
DEMO_CFG = os.path.join(SOURCE, 'apps', 'server', 'demo.cfg')
AXO_RUN = os.path.join(BUILD, 'tools', 'axo_run')
sys.path.insert(0, os.path.dirname(RUN_MAIN))
import axo_literal  # noqa: E402
import run_main  # noqa: E402
from run_main import listening, wait_for  # noqa: E402  the main job's own waits



class MainJob(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='make-run-test-')
        self.tree = os.path.join(self.dir, 'tree')
        sizes = {'a/one.bin': 70000, 'a/b/two.bin': 12345, 'three.txt': 999, 'c/four.dat': 54321, 'c/d/e/five': 3,
                 'six': 0, 'c/seven': 80001, 'g/two': 2}
        self.sizes = sizes
        for name, size in sizes.items():
            path = os.path.join(self.tree, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'wb') as f:
                f.write(b'x' * size)
        self.run_folder = os.path.join(self.dir, 'run')

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def main_job(self, top=4):
        return subprocess.run(['/usr/bin/python3', RUN_MAIN, BUILD, self.tree, str(top), self.run_folder],
                              capture_output=True, text=True, timeout=600)

    def test_prints_the_largest_files_that_find_sees(self):
        r = self.main_job()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        found = subprocess.run(['find', self.tree, '-type', 'f', '-printf', '%s %p\\n'], capture_output=True,
                               text=True).stdout
        want = sorted(((int(size), path) for size, path in (line.split(' ', 1) for line in found.splitlines())),
                      key=lambda x: -x[0])[:4]
        block = r.stdout.split('Largest files:\n', 1)[1].split('File ages')[0]
        # The same unit style as every other section, and the whole path.
        self.assertEqual([line.split(None, 2) for line in block.strip().splitlines()],
                         [run_main.human(size).split() + [path] for size, path in want], r.stdout)
        # The scanned folder by its name, its top folders below it; "1 file", not "1 files".
        self.assertIn('\nFolders:\n  %s ' % self.tree, r.stdout)
        self.assertRegex(r.stdout, r'\n    c +[0-9.]+ KiB +3 files\n')
        self.assertRegex(r.stdout, r'\n    g +2 B +1 file\n')
        agent = os.path.join(self.run_folder, 'agent')
        self.assertEqual([n for n in os.listdir(agent) if n.lower().endswith('.fsi')], [])

    def test_names_the_scan_file_its_counts_and_each_phase_time(self):
        r = self.main_job()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        files = len(self.sizes)
        folders = int(subprocess.run(['find', self.tree, '-mindepth', '1', '-type', 'd', '-printf', 'x'],
                                     capture_output=True, text=True).stdout.count('x'))
        m = re.search(r'\nmake run: scan [0-9.]+ s: %d files and %d folders \([0-9,]+ entries/s\)\n' % (files, folders),
                      r.stdout)
        self.assertTrue(m, r.stdout)
        m = re.search(r'\nmake run: upload [0-9.]+ s: the scan file is (\S+\.fsi) \([0-9.]+ KiB\)\n', r.stdout)
        self.assertTrue(m, r.stdout)
        self.assertTrue(os.path.isfile(m.group(1)), m.group(1))
        self.assertTrue(m.group(1).startswith(os.path.join(self.run_folder, 'server', 'data', 'incoming')), m.group(1))
        self.assertRegex(r.stdout, r'\nmake run: reports [0-9.]+ s: \S+\.sqlite\n')

    def test_a_file_of_3_gib_is_printed_with_its_name(self):
        huge = os.path.join(self.tree, 'big', 'huge 3G.bin')
        os.makedirs(os.path.dirname(huge))
        with open(huge, 'wb') as f:
            f.truncate(3 << 30)  # sparse: 3 GiB of size, no blocks
        r = self.main_job()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        block = r.stdout.split('Largest files:\n', 1)[1].split('File ages')[0]
        self.assertEqual(block.splitlines()[0], '  %12s  %s' % ('3.0 GiB', huge), r.stdout)

    def test_each_line_reaches_a_pipe_when_it_is_written(self):
        # As make run starts it: Python's own buffering, whatever this environment asks for.
        env = {k: v for k, v in os.environ.items() if k != 'PYTHONUNBUFFERED'}
        p = subprocess.Popen(['/usr/bin/python3', RUN_MAIN, BUILD, self.tree, '4', self.run_folder], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
        try:
            first = p.stdout.readline()
            # The first line comes before the scan: no report exists yet when it arrives.
            reports = os.path.join(self.run_folder, 'server', 'data', 'reports')
            made = [n for n in os.listdir(reports) if n.endswith('.sqlite')] if os.path.isdir(reports) else []
            rest, err = p.communicate(timeout=600)
        finally:
            qv_proc.stop(p, signal.SIGKILL)
        self.assertEqual(p.returncode, 0, first + rest + err)
        self.assertIn('scanning %s' % self.tree, first)
        self.assertEqual(made, [], first)

    def test_with_the_server_down_the_scan_file_waits_for_the_next_run(self):
        agent = os.path.join(self.run_folder, 'agent')
        os.makedirs(agent)
        env = dict(os.environ, QV_WORKING_FOLDER=agent, QV_SERVICE_STATE=os.path.join(self.dir, 'services'))
        r = subprocess.run([TFAGENT, '--standalone', '--quiet', '--socket', '0', '--primary', '127.0.0.1:%d' % closed_port(),
                            '--ntfs', '--singlefsi', '--users', '--scan', self.tree], env=env, capture_output=True, text=True,
                           timeout=300)
        # The upload failed: so does the run, and the file waits.
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn('tfagent: an upload failed: ', r.stderr)
        left = [n for n in os.listdir(agent) if n.lower().endswith('.fsi')]
        self.assertEqual(len(left), 1, os.listdir(agent))
        # Scan files are named by the second: the next scan begins in another one.
        time.sleep(1.0 - time.time() % 1.0 + 0.05)
        r = self.main_job()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual([n for n in os.listdir(agent) if n.lower().endswith('.fsi')], [])
        incoming = os.path.join(self.run_folder, 'server', 'data', 'incoming')
        self.assertEqual(len([n for n in os.listdir(incoming) if n.endswith('.fsi')]), 2, os.listdir(incoming))


    def test_the_summary_is_the_one_of_this_scan_not_of_a_scan_kept_from_before(self):
        # A scan kept from an earlier run (another folder, the server down) goes with this run: the
        # summary once showed whichever report came first, that one under this folder's name.
        other = os.path.join(self.dir, 'other')
        os.makedirs(other)
        with open(os.path.join(other, 'only-in-the-other-folder.bin'), 'wb') as f:
            f.write(b'y' * 200000)
        agent = os.path.join(self.run_folder, 'agent')
        os.makedirs(agent)
        env = dict(os.environ, QV_WORKING_FOLDER=agent, QV_SERVICE_STATE=os.path.join(self.dir, 'services'))
        r = subprocess.run([TFAGENT, '--standalone', '--quiet', '--socket', '0', '--primary', '127.0.0.1:%d' % closed_port(),
                            '--ntfs', '--singlefsi', '--users', '--scan', other], env=env, capture_output=True, text=True,
                           timeout=300)
        self.assertEqual(r.returncode, 1, r.stderr)  # the server was down: the upload failed
        time.sleep(1.0 - time.time() % 1.0 + 0.05)  # the next scan begins in another second
        r = self.main_job()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        block = r.stdout.split('Largest files:\n', 1)[1].split('File ages')[0]
        self.assertEqual(block.splitlines()[0], '  %12s  %s' % (run_main.human(80001), os.path.join(self.tree, 'c', 'seven')),
                         r.stdout)
        self.assertNotIn('only-in-the-other-folder', r.stdout)
        m = re.search(r'\nmake run: reports [0-9.]+ s: (\S+\.sqlite)\n', r.stdout)
        self.assertTrue(m, r.stdout)
        reports = os.path.join(self.run_folder, 'server', 'data', 'reports')
        self.assertEqual(len([n for n in os.listdir(reports) if n.endswith('.sqlite')]), 2, os.listdir(reports))
        c = sqlite3.connect(m.group(1))
        try:
            self.assertEqual(c.execute('select max(value) from file_largest').fetchone()[0], 80001)
        finally:
            c.close()

    def test_a_folder_that_is_not_one_is_refused_before_anything_starts(self):
        a_file = os.path.join(self.tree, 'g', os.listdir(os.path.join(self.tree, 'g'))[0])
        for given, why in ((a_file, 'not a folder'), (os.path.join(self.tree, 'nowhere'), 'no such folder')):
            r = subprocess.run(['/usr/bin/python3', RUN_MAIN, BUILD, given, '4', self.run_folder],
                               capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
            self.assertTrue(r.stdout.startswith('make run: FOLDER=%s: %s' % (given, why)), r.stdout)
            self.assertNotIn('qvserver', r.stdout)

    def test_the_folder_table_shows_the_top_largest_and_says_how_many(self):
        r = self.main_job(top=2)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        rows = r.stdout.split('\nFolders:\n', 1)[1].splitlines()
        # The scanned folder, then c (134325 bytes) and a (82345); g (2 bytes) is left out.
        self.assertEqual([row.split()[0] for row in rows[1:3]], ['c', 'a'], r.stdout)
        self.assertEqual(rows[3], '    (the 2 largest of 3 folders directly below)', r.stdout)
        self.assertEqual(len(rows), 4, r.stdout)
        r = self.main_job(top=3)
        self.assertIn('\n    (3 folders directly below)\n', r.stdout)

    def test_links_are_counted_apart_from_files_and_sizes_say_what_they_measure(self):
        os.symlink(os.path.join('b', 'two.bin'), os.path.join(self.tree, 'a', 'to-two'))
        os.symlink('c', os.path.join(self.tree, 'to-c'))
        r = self.main_job(top=10)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        folders = int(subprocess.run(['find', self.tree, '-mindepth', '1', '-type', 'd', '-printf', 'x'],
                                     capture_output=True, text=True).stdout.count('x'))
        # The scan line counts as the folder table does: the link to a file among the files, the
        # link to a folder among the folders.
        self.assertRegex(r.stdout, r'\nmake run: scan [0-9.]+ s: %d files, 1 link and %d folders \(' % (len(self.sizes), folders + 1))
        self.assertIn("\nSizes are the files' lengths (as ls -l shows them), not the disk space they take.\n"
                      "Links are the symbolic links among the files; a link to a folder counts as a folder.\nLargest files:\n",
                      r.stdout)
        self.assertRegex(r.stdout, r'\n  %s +[0-9.]+ KiB +8 files, 1 link\n' % re.escape(self.tree))
        self.assertRegex(r.stdout, r'\n    a +[0-9.]+ KiB +2 files, 1 link\n')
        self.assertRegex(r.stdout, r'\n    to-c +a link to a folder: c\n')
        # A link among the largest files shows where it leads (its size is that text's length).
        self.assertIn('  %12s  %s -> b/two.bin\n' % ('9 B', os.path.join(self.tree, 'a', 'to-two')), r.stdout)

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
                qv_proc.stop(server, timeout=30, group=True)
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
class ScanProgress(unittest.TestCase):
    """QV_SCAN_PROGRESS=N: a one-shot scan says every N seconds how far it got (make run passes the
    lines on). A kelvo delay keeps this small scan running for 3 s."""

    def test_a_running_scan_prints_its_files_folders_and_rate(self):
        with tempfile.TemporaryDirectory(prefix='make-run-progress-') as d:
            tree = os.path.join(d, 'tree')
            for name in ('a/x', 'a/b/y', 'z'):
                os.makedirs(os.path.dirname(os.path.join(tree, name)), exist_ok=True)
                open(os.path.join(tree, name), 'w').close()
            agent = os.path.join(d, 'agent')
            os.makedirs(agent)
            env = dict(os.environ, QV_WORKING_FOLDER=agent, QV_SERVICE_STATE=os.path.join(d, 'services'),
                       QV_SCAN_PROGRESS='1')
            r = subprocess.run([TFAGENT, '--standalone', '--quiet', '--socket', '0', '--primary', '127.0.0.1:%d' % closed_port(),
                                '--ntfs', '--singlefsi', '--kelvo', '--delay', '3', '--scan', tree], env=env,
                               capture_output=True, text=True, timeout=300)
            self.assertEqual(r.returncode, 1, r.stderr)  # no server: the upload failed
            self.assertIn('tfagent: an upload failed: ', r.stderr)
            lines = r.stdout.splitlines()
            self.assertGreaterEqual(len(lines), 1, r.stdout)
            for line in lines:
                self.assertRegex(line, r'^tfagent: scanning, [0-9,]+ files and [0-9,]+ folders so far \([0-9,]+ files/s\)$')
            # At the end the walk waits out the delay: every file and folder is counted by then.
            self.assertRegex(lines[-1], r'^tfagent: scanning, 3 files and 2 folders so far ')


class SystemLiterals(unittest.TestCase):
    """run_main reads the report's details in the system's own literal form: what the system
    writes for a value reads back as that value."""

    def test_what_the_system_writes_reads_back(self):
        cases = [
            ("3221225472L", 3221225472), ("-5000000000L", -5000000000), ("-3", -3), ("0", 0),
            ("1.5", 1.5), ("1e300", 1e300), ("None", None), ("True", True), ("False", False),
            ("(1,)", (1,)), ("()", ()), ("(1, 'a')", (1, 'a')), ("[1, [2, ()]]", [1, [2, ()]]),
            ("{'a': {}, 'b': [{}]}", {'a': {}, 'b': [{}]}),
            ("'it\\'s \"x\"'", 'it\'s "x"'), ("'a\\tb\\nc\\\\d\\x01\\x7f'", 'a\tb\nc\\d\x01\x7f'),
            ("'\u00e9\u65e5'", '\u00e9\u65e5'), ("'\\xff\\xfe'", '\udcff\udcfe'),
            ("{'Name': 'huge.bin', 'Size': 3221225472L, 'Space': 0}", {'Name': 'huge.bin', 'Size': 3221225472, 'Space': 0}),
        ]
        with tempfile.TemporaryDirectory(prefix='make-run-literals-') as d:
            script = os.path.join(d, 'values.py')
            with open(script, 'w', encoding='utf-8') as f:
                for source, _ in cases:
                    f.write('print repr(%s)\n' % source)
            for edition in ('server', 'agent'):
                r = subprocess.run([AXO_RUN, script], capture_output=True, env=dict(os.environ, QV_EDITION=edition),
                                   timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                lines = r.stdout.decode('utf-8', 'surrogateescape').splitlines()
                self.assertEqual(len(lines), len(cases), lines)
                for (source, want), line in zip(cases, lines):
                    got = axo_literal.read(line)
                    self.assertEqual((got, type(got)), (want, type(want)), (edition, source, line))

    def test_bad_text_is_a_value_error(self):
        for text in ['', '{', "{'a' 1}", "'open", '1 2', "'\\q'", '-x', '[1,', "{'a': 1", 'bogus', "'\\x4'",
                     '(' * 1000 + ')' * 1000]:
            with self.assertRaises(ValueError, msg=text):
                axo_literal.read(text)


if __name__ == '__main__':
    qv_unittest.main(argv=[sys.argv[0]] + sys.argv[2:])
