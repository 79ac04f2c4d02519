#!/usr/bin/python3
"""tests/agent/agent_root_scan_test.py — tfagent's one-shot scan of "/", end to end: the root of a
small file system made for the case, in a mount namespace of its own.

The new root is a folder of the case bound onto itself (a mount point, as "/" is). It holds a
small tree and, under "x" (the "dontscan" folder, passed over), the working folder and the
system's /usr, /etc, /dev and /proc bound in, so that the program runs there; the system's /bin, /lib, ...
are links into x, as on the machine (links are passed over too). tfagent runs chrooted in it,
scans "/" and uploads the scan to the fake primary (tests/agent/fake_primary.py) on 127.0.0.1;
the scan file as it arrived is read back with smfdump.

Usage: agent_root_scan_test.py TFAGENT FAKE_PRIMARY SMFDUMP
Exits 77 when the case was skipped (not root, or no mount namespace to be had), saying why.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

TFAGENT, FAKE_PRIMARY, SMFDUMP = (os.path.abspath(a) for a in sys.argv[1:4])
OK = 'HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n'
UNSHARE = '/usr/bin/unshare'
SKIP = 'qvtest: skipped RootScan.SlashOfItsOwnFileSystem: '

# Run by /bin/sh in the new mount namespace: $1 the new root, $2 the program; the rest of the
# arguments are the program's. Each step that fails names itself on standard error and exits 77.
SETUP = r'''
set -u
root=$1; program=$2; shift 2
step() { err=$("$@" 2>&1) || { echo "setting up the root: $* failed: $err" >&2; exit 77; }; }
step mount --make-rprivate /
step mount --bind "$root" "$root"
for d in usr etc dev proc; do
  mkdir -p "$root/x/$d"
  step mount --rbind "/$d" "$root/x/$d"
  ln -s "x/$d" "$root/$d"
done
for d in bin sbin lib lib32 lib64 libx32; do
  if [ -L "/$d" ]; then ln -s "$(readlink "/$d")" "$root/$d"; fi
done
touch "$root/x/tfagent"
step mount --bind "$program" "$root/x/tfagent"
exec chroot "$root" /x/tfagent "$@"
'''


def main():
    if os.geteuid() != 0:
        print(SKIP + 'a mount namespace and chroot need root')
        return 77
    if not os.path.exists(UNSHARE):
        print(SKIP + 'no %s here' % UNSHARE)
        return 77
    base = tempfile.mkdtemp(prefix='tfagent-root-')
    procs = []
    try:
        root = os.path.join(base, 'root')
        for folder in ('data/sub', 'x/work', 'tmp'):
            os.makedirs(os.path.join(root, folder))
        with open(os.path.join(root, 'top.txt'), 'w') as f:
            f.write('top')
        with open(os.path.join(root, 'data', 'a.txt'), 'w') as f:
            f.write('a' * 1000)
        with open(os.path.join(root, 'data', 'sub', 'b.txt'), 'w') as f:
            f.write('b' * 2000)
        with open(os.path.join(root, 'x', 'work', 'tfagent.cfg'), 'w') as f:
            f.write(repr({'dontscan': 'x'}))
        record = os.path.join(base, 'record')
        os.makedirs(record)
        replies = os.path.join(base, 'replies.json')
        with open(replies, 'w') as f:
            json.dump([OK + '*\n', OK + "(5, 'begin')\n", OK], f)
        port_file = os.path.join(base, 'port')
        primary = subprocess.Popen(['/usr/bin/python3', FAKE_PRIMARY, port_file, record, replies], start_new_session=True)
        procs.append(primary)
        end = time.monotonic() + 10
        while not os.path.exists(port_file) and time.monotonic() < end:
            time.sleep(0.02)
        with open(port_file) as f:
            port = int(f.read())
        env = dict(os.environ, QV_WORKING_FOLDER='/x/work', QV_SERVICE_STATE='/x/work/services', TMPDIR='/tmp')
        command = [UNSHARE, '--mount', '--propagation', 'private', '/bin/sh', '-c', SETUP, 'setup', root, TFAGENT,
                   '--standalone', '--quiet', '--socket', '0', '--primary', '127.0.0.1:%d' % port, '--ntfs',
                   '--singlefsi', '--scan', '/']
        t0 = time.monotonic()
        agent = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                 start_new_session=True)
        procs.append(agent)
        try:
            out, _ = agent.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(agent.pid, signal.SIGKILL)
            out, _ = agent.communicate()
            print('FAIL: tfagent did not end within 60 s: ' + out)
            return 1
        seconds = time.monotonic() - t0
        if agent.returncode == 77 and 'setting up the root' in out:
            print(SKIP + 'no file system root of its own for the case: ' + out.strip())
            return 77
        failures = []
        if agent.returncode != 0:
            failures.append('exit code %d' % agent.returncode)
        if 'a scan failed' in out or 'an upload failed' in out:
            failures.append('a failure was logged')
        left = [n for n in os.listdir(os.path.join(root, 'x', 'work')) if n.lower().endswith(('.fsi', '.part'))]
        if left:
            failures.append('scan files left: %r' % left)
        bodies = []
        for name in sorted(os.listdir(record)):
            with open(os.path.join(record, name), 'rb') as f:
                data = f.read()
            if data.startswith(b'PUT /incoming/transfer?'):
                bodies.append(data[data.index(b'\n\n') + 2:])
        if len(bodies) != 1:
            failures.append('%d transfers' % len(bodies))
        else:
            scan = os.path.join(base, 'scan.fsi')
            with open(scan, 'wb') as f:
                f.write(bodies[0])
            dump = subprocess.run([SMFDUMP, '--rows', '1000', scan], capture_output=True, text=True).stdout
            rows = {}
            table = None
            for line in dump.splitlines():
                m = re.match(r"table '([^']+)'", line)
                if m:
                    table = m.group(1)
                    rows[table] = []
                elif table and line.startswith('  row '):
                    rows[table].append(line.split(': ', 1)[1])
            image = dict(tuple(v.strip("'") for v in r.split(' | ', 1)) for r in rows.get('Image', []))
            if image.get('Root') != '/' or image.get('Resource') != 'ROOT':
                failures.append('not a scan of "/": %r' % image)
            if 'TStop' not in image or 'xType' in image:
                failures.append('the scan did not finish: %r' % image)
            # (The machine's own shares may give rows about their folders, which the root lacks.)
            ours = [r for r in rows.get('Error', []) if re.search(r"'/(data|tmp|top)", r) or r.startswith("'Path")
                    and not re.search(r"\| '/(var|srv|home)/", r)]
            if ours:
                failures.append('error rows: %r' % ours)
            files = sorted(r.split(' | ')[1].strip("'") for r in rows.get('File', []))
            if files != ['a.txt', 'b.txt', 'top.txt']:
                failures.append('File rows %r' % files)
            paths = sorted(r.split(' | ')[2].strip("'") for r in rows.get('Path', []))
            # Every folder below the root has its row, "x" and the links too (passed over).
            for name in ('data', 'sub', 'tmp', 'x', 'usr', 'etc'):
                if name not in paths:
                    failures.append('no Path row for %s: %r' % (name, paths))
            if not any(r.startswith('1 |') for r in rows.get('PathDACL', [])):
                failures.append('no permissions of the root: %r' % rows.get('PathDACL'))
        if failures:
            print('FAIL: ' + '; '.join(failures) + '\n' + out)
            return 1
        print('ok: "/" scanned and sent in %.1f s' % seconds)
        return 0
    finally:
        for p in procs:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
            p.wait()
        # The binds lived in the case's namespace only; never remove through one that is still seen.
        if not any(os.path.ismount(os.path.join(base, 'root', 'x', d)) for d in ('usr', 'etc', 'dev', 'proc')):
            shutil.rmtree(base, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
