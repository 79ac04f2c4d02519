#!/usr/bin/python3
"""tests/src/axo_nt/axo_nt_app_test.py — the NT-layer modules in the server program: a script
drives qvserver as a service through axo.nt.scm (the manager of our own, on a test service root),
Python's cryptography opens what axo.nt.crypt protected, another uid (a setpriv child) cannot open
it, and qvserver started as systemd starts a Type=notify unit reports its states as sd_notify
datagrams to a Python socket.

Each script runs as `qvserver --standalone --custom <file>`: --standalone keeps the driving run
from taking itself for the installed service. Services started here are ended by their pid."""
import base64
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # nothing written beside the sources
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'support'))
import qv_unittest  # noqa: E402
import qv_proc  # noqa: E402
from qv_proc import free_port, pid_alive, wait_for  # noqa: E402

QVSERVER = os.path.realpath(sys.argv[1])
NOBODY = 65534


class Run:
    """A folder with a working folder (demo.cfg for the service's application), a service root
    and a key folder."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix='axo-nt-test-')
        os.chmod(self.dir, 0o755)
        self.work = os.path.join(self.dir, 'work')
        self.state = os.path.join(self.dir, 'services')
        self.keys = os.path.join(self.dir, 'keys')
        os.makedirs(self.work)
        os.makedirs(self.keys)
        os.chmod(self.work, 0o777)
        # Like /tmp: every user makes its own key file here, none can touch another's.
        os.chmod(self.keys, 0o1777)
        cfg = {'bind': '127.0.0.1', 'port': free_port(), 'data': 'data', 'max_header_bytes': 8192, 'max_headers': 64,
               'max_upload_bytes': 1 << 20, 'connection_timeout_ms': 5000, 'http_threads': 1, 'report_threads': 1,
               'accept_replies': [], 'reports': [], 'paths': [{'name': 1}]}
        with open(os.path.join(self.work, 'demo.cfg'), 'w') as f:
            f.write(repr(cfg) + '\n')
        self.env = dict(os.environ, QV_WORKING_FOLDER=self.work, QV_SERVICE_STATE=self.state,
                        QV_DP_USER_FOLDER=self.keys, QV_DP_MACHINE_FOLDER=os.path.join(self.dir, 'machine'))
        self.count = 0

    def script(self, body, prefix=(), exe=QVSERVER):
        """Runs body as startup_custom in the program exe; answers (exit code, output lines)."""
        self.count += 1
        path = os.path.join(self.dir, 'script%d.py' % self.count)
        with open(path, 'w') as f:
            f.write('class startup_custom:\n' + body)
        os.chmod(path, 0o644)
        r = subprocess.run(list(prefix) + [exe, '--standalone', '--custom', path], env=self.env,
                           capture_output=True, text=True, timeout=120)
        return r.returncode, r.stdout.replace('\r\n', '\n').splitlines(), r.stderr

    def status(self):
        return qv_proc.service_status(self.state, 'Quorvane_Server')

    def close(self):
        qv_proc.kill_services(self.state)
        shutil.rmtree(self.dir, ignore_errors=True)


SCM = '''import axo.nt.scm
s = axo.nt.scm.create()
s.connect("", ["ALL_ACCESS"])
h = s.open("Quorvane_Server", ["ALL_ACCESS"])
'''


class ServiceControl(unittest.TestCase):
    def setUp(self):
        self.run = Run()

    def tearDown(self):
        self.run.close()

    def step(self, body):
        rc, out, err = self.run.script(SCM + body)
        self.assertEqual(rc, 0, '\n'.join(out) + err)
        return out

    def test_create_start_pause_continue_stop_remove(self):
        rc, out, err = self.run.script('''import axo.nt.scm
s = axo.nt.scm.create()
s.connect("", ["ALL_ACCESS"])
print s.exists("Quorvane_Server")
c = s.create("Quorvane_Server", "Quorvane Server", '"%s"')
c.start()
print s.exists("Quorvane_Server")
''' % QVSERVER)
        self.assertEqual((rc, out), (0, ['0', '1']), err)
        out = self.step('q = h.query()\nprint q["CurrentState"], q["ProcessId"], q["ControlsAccepted"]\n')
        state, pid, accepted = (int(x) for x in out[0].split())
        self.assertEqual((state, accepted), (4, 3))  # RUNNING, stop and pause/continue
        self.assertTrue(pid > 0 and pid_alive(pid))
        self.assertEqual(self.run.status()[1], pid)

        self.assertEqual(self.step('h.control("PAUSE")\nprint h.query()["CurrentState"]\n'), ['7'])
        self.assertEqual(self.step('h.control("INTERROGATE")\nprint h.query()["CurrentState"]\n'), ['7'])
        self.assertEqual(self.step('h.control("CONTINUE")\nprint h.query()["CurrentState"]\n'), ['4'])
        self.assertTrue(pid_alive(pid))
        self.step('h.control("STOP")\n')
        self.assertTrue(wait_for(lambda: not pid_alive(pid), 10), 'the service process is still there')
        out = self.step('print h.query()["CurrentState"], h.query()["ProcessId"]\n'
                        'try:\n    h.control("STOP")\nexcept Exception, e:\n    print e.numbers["errno"]\n'
                        'h.remove()\nprint s.exists("Quorvane_Server")\nprint h.close(), h.close()\n')
        self.assertEqual(out, ['1 0', '1062', '0', '1 0'])
        self.assertFalse(os.path.exists(os.path.join(self.run.state, 'Quorvane_Server')))

    def test_a_handle_without_the_stop_right_cannot_stop(self):
        rc, out, err = self.run.script('''import axo.nt.scm
s = axo.nt.scm.create()
s.connect("", ["CREATE_SERVICE"])
s.create("Quorvane_Server", "Quorvane Server", '"%s"').start()
''' % QVSERVER)
        self.assertEqual(rc, 0, err)
        pid = self.run.status()[1]
        self.assertTrue(pid_alive(pid))
        out = self.step('r = s.open("Quorvane_Server", ["QUERY_STATUS", "PAUSE_CONTINUE"])\n'
                        'try:\n    r.control("STOP")\nexcept Exception, e:\n    print e.numbers["errno"]\n'
                        'print r.query()["CurrentState"]\n')
        self.assertEqual(out, ['5', '4'])
        self.assertTrue(pid_alive(pid))
        self.step('h.control("STOP")\n')
        self.assertTrue(wait_for(lambda: not pid_alive(pid), 10))


class DataProtection(unittest.TestCase):
    def setUp(self):
        self.run = Run()

    def tearDown(self):
        self.run.close()

    def test_python_cryptography_opens_the_protected_text(self):
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM
        rc, out, err = self.run.script('import axo.nt.crypt\nprint axo.nt.crypt.create().encrypt("s\xe9cret \u20ac")\n')
        self.assertEqual(rc, 0, err)
        blob = base64.b64decode(out[0], validate=True)
        with open(os.path.join(self.run.keys, 'user-%d.key' % os.geteuid()), 'rb') as f:
            key = f.read()
        self.assertEqual(blob[:6], b'QVDP\x01\x01')
        self.assertEqual(AESGCM(key).decrypt(blob[22:34], blob[34:], blob[:34]), 's\xe9cret \u20ac\0'.encode())

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which('setpriv'), 'needs root and setpriv to run as another uid')
    def test_another_uid_cannot_open_it(self):
        # The other user runs a copy in a folder it can reach: the build folder may lie under one
        # it cannot enter (/root is 0700). The owner's run writes the copy's resources beside it.
        bin_dir = os.path.join(self.run.dir, 'bin')
        os.makedirs(bin_dir)
        os.chmod(bin_dir, 0o755)
        exe = os.path.join(bin_dir, 'qvserver')
        shutil.copy2(QVSERVER, exe)
        rc, out, err = self.run.script('import axo.nt.crypt\nc = axo.nt.crypt.create()\n'
                                       'print c.encrypt("mine")\nprint c.encrypt("ours", machine=1)\n', exe=exe)
        self.assertEqual(rc, 0, err)
        mine, machine = out
        other = ['setpriv', '--reuid=%d' % NOBODY, '--regid=%d' % NOBODY, '--clear-groups']
        rc, out, err = self.run.script('import axo.nt.crypt\nc = axo.nt.crypt.create()\n'
                                       'print c.decrypt("%s", no_exception=1)\n'
                                       'print c.decrypt("%s", no_exception=1)\n'
                                       'try:\n    c.decrypt("%s")\nexcept Exception, e:\n    print str(e)\n'
                                       'print c.decrypt(c.encrypt("theirs"))\n' % (mine, machine, mine), prefix=other,
                                       exe=exe)
        self.assertEqual((rc, out), (0, ['None', 'None', 'CryptUnprotectData failed', 'theirs']), err)
        st = os.stat(os.path.join(self.run.keys, 'user-%d.key' % NOBODY))
        self.assertEqual((st.st_uid, st.st_mode & 0o777), (NOBODY, 0o600))
        # The owner still opens its own.
        rc, out, err = self.run.script('import axo.nt.crypt\nprint axo.nt.crypt.create().decrypt("%s")\n' % mine)
        self.assertEqual(out, ['mine'], err)


class SystemdBackEnd(unittest.TestCase):
    """qvserver started the way systemd starts a Type=notify unit: its unit in the unit folder,
    NOTIFY_SOCKET naming a datagram socket of this test. systemd's stop is a SIGTERM."""

    def setUp(self):
        self.run = Run()
        self.units = os.path.join(self.run.dir, 'units')
        os.makedirs(self.units)
        with open(os.path.join(self.units, 'Quorvane_Server.service'), 'w') as f:
            f.write('[Service]\nType=notify\nExecStart="%s"\n' % QVSERVER)
        self.notify_path = os.path.join(self.run.dir, 'notify.sock')
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.notify.bind(self.notify_path)
        self.notify.settimeout(30)
        self.proc = None

    def tearDown(self):
        qv_proc.stop(self.proc, signal.SIGKILL)
        self.notify.close()
        self.run.close()

    def datagram(self):
        return self.notify.recv(4096).decode()

    def control(self, code):
        return list(qv_proc.service_control(self.run.state, 'Quorvane_Server', code, timeout=10))

    def test_start_pause_continue_stop_as_notify_datagrams(self):
        env = dict(self.run.env, QV_SERVICE_BACKEND='systemd', QV_SYSTEMD_UNIT_DIR=self.units,
                   NOTIFY_SOCKET=self.notify_path)
        self.proc = subprocess.Popen([QVSERVER], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.assertEqual(self.datagram(), 'READY=1\nSTATUS=Running')
        self.assertEqual(self.control(2)[:2], [0, 7])
        self.assertEqual(self.datagram(), 'STATUS=Paused')
        self.assertEqual(self.control(3)[:2], [0, 4])
        self.assertEqual(self.datagram(), 'READY=1\nSTATUS=Running')
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.datagram(), 'STOPPING=1\nEXTEND_TIMEOUT_USEC=2000000')
        self.assertEqual(self.proc.wait(timeout=30), 0)

    def test_without_the_notify_socket_it_is_no_service(self):
        env = dict(self.run.env, QV_SERVICE_BACKEND='systemd', QV_SYSTEMD_UNIT_DIR=self.units)
        env.pop('NOTIFY_SOCKET', None)
        r = subprocess.run([QVSERVER], env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 1)
        self.assertIn('cannot be run from the command line', r.stderr)


if __name__ == '__main__':
    qv_unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=1)
