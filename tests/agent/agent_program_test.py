#!/usr/bin/python3
"""tests/agent/agent_program_test.py — tfagent as a program: service control through the
service manager of the platform layer with the agent's exit codes, the names taken from the
installation folder, stand-alone runs and their stop, the help, and "--save" read back with
Python's ast.literal_eval.

Every run has its own working folder and service state folder; services are ended by pid.
Usage: agent_program_test.py TFAGENT [CASE...]
"""
import ast
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # nothing written beside the sources
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
import qv_unittest  # noqa: E402
import qv_proc  # noqa: E402
from qv_proc import free_port, pid_alive, read  # noqa: E402

TFAGENT = os.path.abspath(sys.argv[1])
WEB_LINE = 'the web server'
FAKE_PRIMARY = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'fake_primary.py')
OK = 'HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n'


def wait_for(predicate, seconds=60.0):
    return qv_proc.wait_for(predicate, seconds)


class Run:
    def __init__(self, program=TFAGENT):
        self.dir = tempfile.mkdtemp(prefix='tfagent-test-')
        self.work = os.path.join(self.dir, 'work')
        self.state = os.path.join(self.dir, 'services')
        os.makedirs(self.work)
        self.program = program
        self.env = dict(os.environ, QV_WORKING_FOLDER=self.work, QV_SERVICE_STATE=self.state)
        self.proc = None

    def run(self, *args, timeout=30):
        return subprocess.run([self.program] + list(args), env=self.env, capture_output=True, text=True,
                              timeout=timeout)

    def start(self, *args):
        self.log = os.path.join(self.dir, 'agent.log')
        self.logfile = open(self.log, 'w')
        self.proc = subprocess.Popen([self.program, '--standalone'] + list(args), env=self.env, stdout=self.logfile,
                                     stderr=subprocess.STDOUT)

    def stop(self):
        t0 = time.monotonic()
        rc = qv_proc.stop(self.proc, timeout=10)
        if rc is None:
            rc = self.proc.returncode
        self.proc = None
        self.logfile.close()
        return rc, time.monotonic() - t0

    def status(self, name='Tallyfern_Agent'):
        return qv_proc.service_status(self.state, name)

    def control(self, code, name='Tallyfern_Agent'):
        return qv_proc.service_control(self.state, name, code)

    def close(self):
        if self.proc is not None:
            self.proc.kill()
            self.proc.wait()
            self.logfile.close()
        qv_proc.kill_services(self.state)
        shutil.rmtree(self.dir, ignore_errors=True)


class ServiceControl(unittest.TestCase):
    def setUp(self):
        self.agent = Run()

    def tearDown(self):
        self.agent.close()

    def test_the_service_table_with_the_agents_exit_codes(self):
        a = self.agent
        r = a.run('--install')
        self.assertEqual(r.returncode, 0, r.stderr)
        conf = read(os.path.join(a.state, 'Tallyfern_Agent', 'service.conf'))
        self.assertIn('binary="%s"' % os.path.realpath(TFAGENT), conf)
        # A second install fails with the manager's code and exit code 1; quiet shows nothing.
        r = a.run('--install')
        self.assertEqual(r.returncode, 1)
        self.assertIn('(1073)', r.stderr)
        r = a.run('--install', '--quiet')
        self.assertEqual((r.returncode, r.stderr), (1, ''))

        r = a.run('--start')
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(wait_for(lambda: a.status() is not None and a.status()[0] == 4))
        pid = a.status()[1]
        self.assertTrue(pid_alive(pid))
        # Started by hand while installed: refused with 1; "--standalone" would run.
        r = a.run()
        self.assertEqual(r.returncode, 1)
        self.assertIn('cannot be run from the command line', r.stderr)
        self.assertIn("'Tallyfern_Agent'", r.stderr)
        # A second start fails: 1.
        r = a.run('--start')
        self.assertEqual(r.returncode, 1)
        self.assertIn('(1056)', r.stderr)

        # Pause twice stays paused; interrogate re-reports; continue runs again.
        self.assertEqual(a.control(2)[:2], (0, 7))
        self.assertEqual(a.control(2)[:2], (0, 7))
        self.assertEqual(a.control(4)[:2], (0, 7))
        self.assertEqual(a.control(3)[:2], (0, 4))

        r = a.run('--stop')
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(wait_for(lambda: not pid_alive(pid), 30))
        self.assertEqual(a.status()[0], 1)
        r = a.run('--stop')  # not running: the error is shown, the exit code stays 0
        self.assertEqual(r.returncode, 0)
        self.assertIn('(1062)', r.stderr)
        self.assertEqual(a.run('--remove').returncode, 0)
        self.assertFalse(os.path.exists(os.path.join(a.state, 'Tallyfern_Agent')))
        r = a.run('--start')
        self.assertEqual(r.returncode, 1)
        self.assertIn('(1060)', r.stderr)
        # "--remove" ends with 0 even when there is nothing to remove.
        r = a.run('--remove')
        self.assertEqual(r.returncode, 0)
        self.assertIn('(1060)', r.stderr)

    def test_install_start_then_stop_remove_in_one_line(self):
        a = self.agent
        r = a.run('--install', '--start')
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(wait_for(lambda: a.status() is not None and a.status()[0] == 4))
        pid = a.status()[1]
        r = a.run('--remove', '--stop')
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(wait_for(lambda: not pid_alive(pid), 30))
        self.assertTrue(wait_for(lambda: not os.path.exists(os.path.join(a.state, 'Tallyfern_Agent')), 30))

    def test_the_installation_folder_names_the_service(self):
        folder = os.path.join(self.agent.dir, 'Tallyfern 3')
        os.makedirs(folder)
        copy = os.path.join(folder, 'tfagent')
        shutil.copy2(TFAGENT, copy)
        self.agent.program = copy
        r = self.agent.run('--install')
        self.assertEqual(r.returncode, 0, r.stderr)
        conf = read(os.path.join(self.agent.state, 'Tallyfern_3_Agent', 'service.conf'))
        self.assertIn('Tallyfern 3 Agent', conf)
        self.assertEqual(self.agent.run('--remove').returncode, 0)


class StandaloneRun(unittest.TestCase):
    def setUp(self):
        self.agent = Run()

    def tearDown(self):
        self.agent.close()

    def cfg(self):
        return os.path.join(self.agent.work, 'tfagent.cfg')

    def test_socket_zero_and_scan_start_no_web_server(self):
        port = free_port()
        # A one-shot scan of a folder that is not there fails, and says so by its exit status.
        for args, web, status in ((['--quiet', '--socket', str(port)], True, 0), (['--quiet', '--socket', '0'], False, 0),
                                  (['--quiet', '--scan', '/nowhere'], False, 1)):
            self.agent.start(*args)
            # Until its first thread has blocked the stop signals (a second thread runs then) a
            # stop ends the program as it ends any; from then on it is the agent's own stop. The
            # failing scan may end the program first (its zombie keeps one thread).
            tasks = '/proc/%d/task' % self.agent.proc.pid
            self.assertTrue(wait_for(lambda: len(os.listdir(tasks)) >= 2 or (status and self.agent.proc.poll() is not None), 30))
            time.sleep(1.0)
            if status:
                # The failing scan ends the program by itself; a stop before it failed (a loaded
                # machine) would end it with 0.
                self.assertTrue(wait_for(lambda: self.agent.proc.poll() is not None, 30), read(self.agent.log))
            rc, seconds = self.agent.stop()
            self.assertEqual(rc, status, read(self.agent.log))
            if status:
                self.assertIn('tfagent: a scan failed: /nowhere/', read(self.agent.log))
            self.assertLess(seconds, 3.0)
            self.assertEqual(WEB_LINE in read(self.agent.log), web, (args, read(self.agent.log)))
            if web:
                self.assertIn('http://127.0.0.1:%d' % port, read(self.agent.log))

    def test_help_shows_the_box_and_shuts_down(self):
        for word in ('--help', '-H', '/?'):
            r = self.agent.run('--standalone', word, timeout=20)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn('Agent Web Socket: --socket number   ( Default: 3031, Disable: 0 ) ', r.stderr)
            self.assertIn('Windows NT Service Options: --install  --start  --stop  --remove', r.stderr)

    def test_loop_repeats_its_scans_until_stopped(self):
        tree = os.path.join(self.agent.dir, 'tree')
        os.makedirs(os.path.join(tree, 'sub'))
        with open(os.path.join(tree, 'sub', 'a.bin'), 'wb') as f:
            f.write(b'a' * 5000)
        # Each round: redirect "*", accept "begin", transfer 200.
        record = os.path.join(self.agent.dir, 'record')
        os.makedirs(record)
        replies = os.path.join(self.agent.dir, 'replies.json')
        with open(replies, 'w') as f:
            json.dump([OK + '*\r\n', OK + "(7, 'begin')\r\n", OK] * 400, f)
        port_file = os.path.join(self.agent.dir, 'port')
        primary = subprocess.Popen(['/usr/bin/python3', FAKE_PRIMARY, port_file, record, replies])
        try:
            self.assertTrue(wait_for(lambda: os.path.exists(port_file), 20))
            port = int(read(port_file))
            seen = lambda: len([n for n in os.listdir(record) if n.endswith('.req')])
            scans = lambda: [n for n in os.listdir(self.agent.work) if n.lower().endswith('.fsi')]
            self.agent.start('--quiet', '--socket', '0', '--primary', '127.0.0.1:%d' % port, '--ntfs', '--singlefsi',
                             '--loop', '--scan', tree)
            # Stopped between rounds: after a transfer, before the next scan.
            self.assertTrue(wait_for(lambda: seen() >= 6 and seen() % 3 == 0 and not scans(), 120),
                            (seen(), scans(), read(self.agent.log)))
            self.assertIsNone(self.agent.proc.poll(), 'the loop ended by itself')
            rc, seconds = self.agent.stop()
            self.assertEqual(rc, 0, read(self.agent.log))
            self.assertLess(seconds, 10.0)
            self.assertEqual(scans(), [])
            self.assertFalse(os.path.exists(os.path.join(self.agent.work, 'bad')), os.listdir(self.agent.work))
            # Each round sent a scan of its own: the keys (named by the second) differ, and each
            # transfer carried the whole file.
            heads = []
            for n in range(1, seen() + 1):
                with open(os.path.join(record, '%d.req' % n), 'rb') as f:
                    heads.append(f.read().split(b'\r\n', 1)[0].decode('latin-1'))
            transfers = [h for h in heads if h.startswith('PUT /incoming/transfer?key=')]
            self.assertEqual(len(transfers), seen() // 3, heads)
            self.assertEqual(len(set(transfers)), len(transfers), transfers)
        finally:
            qv_proc.stop(primary, signal.SIGKILL)

    def test_a_command_line_error_fails_the_run(self):
        r = self.agent.run('--standalone', '--delay', '601', timeout=20)
        self.assertEqual(r.returncode, 1)
        self.assertIn('CommandLineError', r.stderr)
        self.assertIn('The "--delay 601" must be between 0 and 600', r.stderr)

    def test_save_keeps_other_keys_and_drops_snapshot(self):
        with open(self.cfg(), 'w') as f:
            f.write(repr({'keep': ['me', 1], 'snapshot': 1, 'socket': 5, 'primary': 'old:1', 'bind': '10.0.0.1'}))
        r = self.agent.run('--standalone', '--SOCKET', '99', '--dontscan', '/srv/my "share"/x', '--proxy', 'p:8',
                           '--delay', '5', '--save', timeout=20)
        self.assertEqual(r.returncode, 0, r.stderr)
        saved = ast.literal_eval(read(self.cfg()))
        # The nine keys come from this line or go; "bind" is not among them; "delay" is not saved.
        self.assertEqual(saved, {'keep': ['me', 1], 'socket': 99, 'dontscan': '/srv/my share/x', 'proxy': 'p:8',
                                 'bind': '10.0.0.1'})
        self.assertEqual(sorted(os.listdir(self.agent.work)), ['tfagent.cfg'])
        # Only the program word: nothing saved, the file's keys stay.
        r = self.agent.run('--standalone', '--save', timeout=20)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(ast.literal_eval(read(self.cfg())), {'keep': ['me', 1], 'bind': '10.0.0.1'})


if __name__ == '__main__':
    qv_unittest.main(argv=[sys.argv[0]] + sys.argv[2:])
