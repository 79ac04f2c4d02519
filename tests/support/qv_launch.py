#!/usr/bin/python3
"""tests/support/qv_launch.py ENTRY COMMAND [ARGS...] — how ctest runs every test entry (the
build's add_test puts it in front of each command).

- The entry gets a temporary folder of its own, TMPDIR=<machine's temporary folder>/qv-<pid>-XXXX,
  removed when it ends; one whose launcher has gone (killed outright) is removed by the next
  entry's launcher, with any process still carrying its name in QV_TEST_TMP.
- The launcher adopts every process the entry starts that outlives its parent (a child
  subreaper), so a server that left its session is still found: when the entry ends, what it left
  running is ended and reported, and a passing entry fails.
- The launcher ends with ctest (a parent-death signal), and on SIGTERM, SIGINT or SIGHUP (ctest's
  timeout, Ctrl-C, a caller's time limit) it ends the entry and everything it started before it
  goes; the entry's own process dies with the launcher even when the launcher is killed outright.
"""
import ctypes
import os
import shutil
import signal
import sys
import tempfile
import time

PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36
_libc = ctypes.CDLL(None, use_errno=True)
PREFIX = 'qv-'
# What the entry may take to end its own leftovers after its main process has gone (a server
# stopped by the last test on its way out).
GRACE_SECONDS = 5


def prctl(option, value):
    return _libc.prctl(ctypes.c_int(option), ctypes.c_ulong(value), ctypes.c_ulong(0), ctypes.c_ulong(0),
                       ctypes.c_ulong(0)) == 0


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command name, None when it is gone."""
    try:
        with open('/proc/%d/stat' % pid, 'rb') as f:
            return f.read().rsplit(b')', 1)[1].split()
    except (OSError, IndexError):
        return None


def alive(pid):
    fields = stat_fields(pid)
    return fields is not None and fields[0] not in (b'Z', b'X')


def descendants(root):
    """The live processes below `root` (the launcher adopts orphans, so that is all the entry
    started), children before their parents' parents."""
    children = {}
    for name in os.listdir('/proc'):
        if name.isdigit():
            fields = stat_fields(int(name))
            if fields is not None and fields[0] not in (b'Z', b'X'):
                children.setdefault(int(fields[1]), []).append(int(name))
    found, pending = [], [root]
    while pending:
        for child in children.get(pending.pop(), []):
            found.append(child)
            pending.append(child)
    return found


def command_line(pid):
    try:
        with open('/proc/%d/cmdline' % pid, 'rb') as f:
            return f.read(300).replace(b'\0', b' ').decode(errors='replace').strip()
    except OSError:
        return '?'


def reap():
    """Collects the ended children (the entry's and the adopted ones)."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def kill_all(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def mounts_below(folder):
    """Mount points at or below `folder` that this process sees (removing the folder must not
    reach into a mounted file system)."""
    found = []
    try:
        with open('/proc/self/mountinfo') as f:
            for line in f:
                point = line.split()[4].replace('\\040', ' ')
                if point == folder or point.startswith(folder + '/'):
                    found.append(point)
    except OSError:
        pass
    return found


def remove(folder):
    if mounts_below(folder):
        print('qv_launch: %s is left: a file system is mounted below it' % folder, file=sys.stderr)
        return
    shutil.rmtree(folder, ignore_errors=True)


def holders_of(marker):
    """Processes whose environment holds `marker`."""
    found = []
    for name in os.listdir('/proc'):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open('/proc/%s/environ' % name, 'rb') as f:
                if marker in f.read(1 << 20).split(b'\0'):
                    found.append(int(name))
        except OSError:
            continue
    return found


def sweep(base):
    """Removes the folders of entries whose launcher is gone, ending what still runs in them."""
    try:
        names = os.listdir(base)
    except OSError:
        return
    for name in names:
        parts = name.split('-')
        if len(parts) != 3 or parts[0] + '-' != PREFIX or not parts[1].isdigit():
            continue
        folder = os.path.join(base, name)
        if alive(int(parts[1])) or not os.path.isdir(folder) or os.path.islink(folder):
            continue
        kill_all(holders_of(('QV_TEST_TMP=' + folder).encode()))
        remove(folder)


def main(argv):
    if len(argv) < 3:
        print('usage: qv_launch.py ENTRY COMMAND [ARGS...]', file=sys.stderr)
        return 2
    entry, command = argv[1], argv[2:]
    parent = os.getppid()
    prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    if os.getppid() != parent:
        return 1  # ctest went before the death signal was set
    prctl(PR_SET_CHILD_SUBREAPER, 1)
    base = os.path.realpath(tempfile.gettempdir())
    sweep(base)
    folder = tempfile.mkdtemp(prefix='%s%d-' % (PREFIX, os.getpid()), dir=base)
    # As the machine's own: servers that run as other users (dovecot, smbd's, a test's other uid)
    # reach what the entry gives them there.
    os.chmod(folder, 0o1777)
    env = dict(os.environ, TMPDIR=folder, QV_TEST_TMP=folder)

    # The first stop signal interrupts the wait for the entry; later ones are only noted.
    state = {'sig': None, 'interrupt': True}

    class Stopped(Exception):
        pass

    def on_signal(sig, _frame):
        if state['sig'] is None:
            state['sig'] = sig
        if state['interrupt']:
            state['interrupt'] = False
            raise Stopped()

    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, on_signal)

    def end_everything():
        for _ in range(3):
            kill_all(descendants(os.getpid()))
            time.sleep(0.05)
            reap()

    def die_as(sig):
        import resource
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        signal.signal(sig, signal.SIG_DFL)
        os.kill(os.getpid(), sig)
        return 128 + sig

    pid = None
    try:
        try:
            pid = os.fork()
            if pid == 0:
                try:
                    prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
                    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
                        signal.signal(sig, signal.SIG_DFL)
                    os.execvpe(command[0], command, env)
                except BaseException as e:  # noqa: B036 - the child must never return into the launcher
                    print('qv_launch: %s: %s' % (command[0], e), file=sys.stderr)
                os._exit(127)
            _, status = os.waitpid(pid, 0)
            state['interrupt'] = False
        except Stopped:
            # Stopped from outside: the entry has a moment to end its servers itself, then
            # everything it started goes.
            if pid:
                try:
                    os.kill(pid, signal.SIGTERM)
                except OSError:
                    pass
                end = time.monotonic() + 2
                while time.monotonic() < end:
                    try:
                        if os.waitpid(pid, os.WNOHANG)[0] == pid:
                            break
                    except ChildProcessError:
                        break
                    time.sleep(0.05)
            end_everything()
            remove(folder)
            return die_as(state['sig'])

        # The entry ended: what it left running gets a moment, then is ended and reported.
        end = time.monotonic() + GRACE_SECONDS
        left = descendants(os.getpid())
        while left and time.monotonic() < end and state['sig'] is None:
            reap()
            time.sleep(0.05)
            left = descendants(os.getpid())
        if left:
            print('qv_launch: %s left %d process(es) running; ending them:' % (entry, len(left)), file=sys.stderr)
            for p in left:
                print('  %d %s' % (p, command_line(p)), file=sys.stderr)
        end_everything()
        remove(folder)
        if state['sig'] is not None:
            return die_as(state['sig'])
        if os.WIFSIGNALED(status):
            return die_as(os.WTERMSIG(status))
        code = os.WEXITSTATUS(status)
        return 1 if left and code in (0, 77) else code
    finally:
        state['interrupt'] = False
        if os.path.isdir(folder):
            end_everything()
            remove(folder)


if __name__ == '__main__':
    sys.exit(main(sys.argv))
