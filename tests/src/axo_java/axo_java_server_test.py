#!/usr/bin/python3
"""tests/src/axo_java/axo_java_server_test.py — the Java bridges inside qvserver: the program
writes qvaxo.jar beside itself at start (byte for byte the build's), and a script run by
`qvserver --custom` creates the VM from that jar and runs JavaScript on Rhino.

Usage: axo_java_server_test.py QVSERVER BUILT_JAR RHINO_JAR
"""
import filecmp
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # nothing written beside the sources
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'support'))
import qv_unittest  # noqa: E402

QVSERVER, BUILT_JAR, RHINO_JAR = (os.path.abspath(p) for p in sys.argv[1:4])
BESIDE = os.path.join(os.path.dirname(QVSERVER), 'qvaxo.jar')


class ServerJava(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='qvserver-java-')
        self.env = dict(os.environ, QV_WORKING_FOLDER=self.dir, QV_SERVICE_STATE=os.path.join(self.dir, 'services'),
                        QV_EDITION='server')

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def custom(self, body):
        script = os.path.join(self.dir, 'java_custom.py')
        with open(script, 'w') as f:
            f.write('class startup_custom:\n' + body)
        return subprocess.run([QVSERVER, '--custom', script], env=self.env, capture_output=True, text=True, timeout=120)

    def test_the_jar_is_written_beside_the_program_and_runs(self):
        if os.path.exists(BESIDE):
            os.remove(BESIDE)
        r = self.custom('''import axo.javavm
import axo.rhino
vm = axo.javavm.create([], ['-Djava.class.path=%s:%s', '-XX:-UsePerfData'])
js = axo.rhino.create()
js.compile('function f(a, b) { return a + b; }')
print js.call('f', 2, 3)
try:
    vm.service_dispatch('qv.axo.jni.Nope', 'x', [], {})
except RuntimeError, e:
    print 'missing class raised'
''' % (BESIDE, RHINO_JAR))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stdout.split('\n')[:2], ['5', 'missing class raised'], r.stdout + r.stderr)
        self.assertTrue(filecmp.cmp(BESIDE, BUILT_JAR, shallow=False))


if __name__ == '__main__':
    qv_unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=1)
